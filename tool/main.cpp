/*
 * Runs platform startup before n88cutMain, whose status becomes the process's exit code.
 */
#include "n88cut.h"
#include "platform.h"

int main(int argc, char** argv) {
    platform::startProcess(argc, argv);
    return n88cutMain(argc, argv);
}

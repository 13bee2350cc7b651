#include "n88cut.h"

#ifdef __MINGW32__
// The MinGW runtime expands wildcards in the command line unless told not to; an image path
// reaches the tool as typed.
extern "C" {
int _dowildcard = 0;
}
#endif

int main(int argc, char** argv) { return n88cutMain(argc, argv); }

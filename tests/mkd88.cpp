// Writes the images the build and the benchmarks need:
//   mkd88 demo FILE                  a system disk with the signature, our own pattern data
//   mkd88 walk FILE BYTES DATASIZE   one track walked from end to end (see writeWalkImage)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "d88fixture.h"

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "demo") == 0) {
        return fixture::writeFile(argv[2], fixture::encode(fixture::systemDisk())) ? 0 : 1;
    }
    if (argc == 5 && std::strcmp(argv[1], "walk") == 0) {
        return fixture::writeWalkImage(argv[2], std::atoll(argv[3]), std::atoi(argv[4])) ? 0 : 1;
    }
    std::fprintf(stderr, "usage: mkd88 demo FILE | mkd88 walk FILE BYTES DATASIZE\n");
    return 2;
}

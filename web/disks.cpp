// How many disks the dropped file holds, as the reader indexes them: the page offers the choice of
// one where there are several.
#include <emscripten.h>

#include "d88image.h"

namespace {
D88Image Reader;
}

extern "C" EMSCRIPTEN_KEEPALIVE int n88cutDiskCount(const char* path) {
    const int count = Reader.open(path) ? Reader.imageCount() : 0;
    Reader.close();
    return count;
}

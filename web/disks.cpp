// How many disks the dropped file holds, as the reader indexes them: the page offers the choice of
// one where there are several. Read as the tool reads, through the page's reads of the File.
#include <emscripten.h>

#include <cstdio>

#include "d88image.h"
#include "platform.h"

namespace {

platform::FileId Id;

std::FILE* openFile(const char* path) { return platform::openImage(path, Id); }

std::int32_t readAt(std::FILE*, std::int64_t offset, unsigned char* dest, std::int32_t count) {
    return platform::readImageAt(Id, offset, dest, count);
}

D88Image Reader(openFile, readAt);

}  // namespace

extern "C" EMSCRIPTEN_KEEPALIVE int n88cutDiskCount(const char* path) {
    const int count = Reader.open(path) ? Reader.imageCount() : 0;
    Reader.close();
    return count;
}

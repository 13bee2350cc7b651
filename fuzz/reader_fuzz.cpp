// Opens any byte string as a D88 file and drives every reader operation over it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "d88image.h"

namespace {

// In the folder TMPDIR names (fuzz/run.sh gives each run its own), else /tmp.
const char* inputPath() {
    static char path[4096];
    // Static storage starts zeroed, so only the first call builds the template and lets mkstemp
    // fill in the Xs; later inputs overwrite that same file.
    if (path[0] == '\0') {
        const char* dir = std::getenv("TMPDIR");
        std::snprintf(path, sizeof path, "%s/n88cut-reader-fuzz-XXXXXX", dir != nullptr ? dir : "/tmp");
        if (mkstemp(path) < 0) std::abort();
    }
    return path;
}

void writeInput(const char* path, const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) std::abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);
}

// One reader serves all inputs, which also exercises reopening; its block array of 256 KiB stays
// off the stack.
D88Image image;
unsigned char dest[64 * 1024];

void driveTrack(std::int32_t track) {
    std::int32_t ids = image.readSectorIds(track, dest, 64);
    for (std::int32_t i = 0; i + 4 <= ids && i < 16; i += 4) {
        const std::int32_t c = dest[i], h = dest[i + 1], r = dest[i + 2], n = dest[i + 3];
        image.readSector(track, c, h, r, n, dest + 64, 512);
        // A limit of 0 still walks the track's records but copies nothing.
        image.readSector(track, c, h, r, n, dest + 64, 0);
        image.readSectors(track, c, h, r, n, dest, 3000);
    }
    image.readSector(track, track >> 1, track & 1, 1, 1, dest, 256);
    // 5120 bytes are 20 sectors of 256: with 16 a side, the run takes 4 from the next track.
    image.readSectors(track, track >> 1, track & 1, 1, 1, dest, 5120);
    // Size code 23 gives 128 << 23 = 2^30, the largest accepted; the piece is cut to the buffer's
    // 65536 bytes.
    image.readSectors(track, track >> 1, track & 1, 1, 23, dest, sizeof dest);
    // 24 would reach 2^31, so readRun returns 0 before shifting.
    image.readSectors(track, track >> 1, track & 1, 1, 24, dest, sizeof dest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* path = inputPath();
    writeInput(path, data, size);
    if (!image.open(path)) return 0;
    const std::int32_t count = image.imageCount();
    // Both -1 and count are out of range, so selectImage must refuse them.
    for (std::int32_t index = -1; index <= count && index < 3; ++index) {
        if (!image.selectImage(index)) continue;
        image.setSectorRange(1, index == 1 ? 16 : 26);
        for (std::int32_t track = -1; track <= TrackSlots; ++track) driveTrack(track);
    }
    image.close();
    return 0;
}

#include "n88cut.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "d88image.h"
#include "platform.h"

namespace {

// Each message as Shift_JIS bytes, which captured output carries exactly, and as UTF-8, which a
// person's terminal shows. At most one %s.
struct Text {
    const char* sjis;
    const char* utf8;
};
const Text Usage = {"Usage: %s [d88file]\n", "Usage: %s [d88file]\n"};
const Text Cutting = {"cutting ... %s\n", "cutting ... %s\n"};
const Text CannotOpen = {
    "\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xF0\x83\x49\x81\x5B\x83\x76\x83\x93\x82\xC5\x82\xAB\x82"
    "\xDC\x82\xB9\x82\xF1.\n",
    "ファイルをオープンできません.\n"};
const Text Not2HD = {
    "\x82\xB1\x82\xCC\x83\x66\x83\x42\x83\x58\x83\x4E\x83\x43\x83\x81\x81\x5B\x83\x57\x82\xCD"
    "2HD\x82\xC5\x82\xCD\x82\xC8\x82\xA2\x82\xE6\x82\xA4\x82\xC5\x82\xB7.\n",
    "このディスクイメージは2HDではないようです.\n"};
const Text NotSystemDisk = {
    "PC-8801MH\x82\xCCN88-BASIC\x82\xCC\x83\x56\x83\x58\x83\x65\x83\x80\x83\x66\x83\x42\x83\x58"
    "\x83\x4E\x82\xC5\x82\xCD\x82\xC8\x82\xA2\x82\xE6\x82\xA4\x82\xC5\x82\xB7.\n",
    "PC-8801MHのN88-BASICのシステムディスクではないようです.\n"};
const Text CannotRead = {
    "%s\x82\xCC\x83\x66\x81\x5B\x83\x5E\x82\xF0\x93\xC7\x82\xDD\x8D\x9E\x82\xDF\x82\xDC\x82\xB9"
    "\x82\xF1.\n",
    "%sのデータを読み込めません.\n"};
const Text CannotWrite = {"%s\x82\xF0\x8F\x91\x82\xAB\x8D\x9E\x82\xDF\x82\xDC\x82\xB9\x82\xF1.\n",
                          "%sを書き込めません.\n"};

// Room for the longest argument a command line can carry (Linux: 128 KiB) in the usage line.
constexpr std::size_t MessageRoom = 136 * 1024;
char FormattedSjis[MessageRoom];
char FormattedUtf8[MessageRoom];

std::size_t format(char* out, const char* text, const char* name) {
    int n = std::snprintf(out, MessageRoom, text, name);
    return n < 0 ? 0 : std::min(static_cast<std::size_t>(n), MessageRoom - 1);
}

void say(platform::Stream stream, const Text& text, const char* name = "") {
    std::size_t a = format(FormattedSjis, text.sjis, name);
    std::size_t b = format(FormattedUtf8, text.utf8, name);
    platform::writeMessage(stream, FormattedSjis, a, FormattedUtf8, b);
}

struct MusicArea {
    std::int32_t track;
    std::int32_t firstSector;
    std::int32_t length;
};

// MUS00, MUS01, MUS02 in order; all 256-byte sectors.
const MusicArea MusicAreas[] = {
    {132, 1, 5120},
    {131, 11, 1008},
    {131, 15, 2816},
    {0, 0, 0},
};

constexpr std::int32_t SystemTrack = 131;  // cylinder 65, head 1
constexpr std::int32_t SizeCode256 = 1;
constexpr std::int32_t SignatureOffset = 139;
const char Signature[] = "ERROR";

platform::FileId ImageId;  // which file the image is, so that no output replaces it

std::FILE* openImage(const char* path) { return platform::openImage(path, ImageId); }

D88Image Image(openImage);
unsigned char TransferBuffer[1025024];

int extract() {
    Image.readSector(SystemTrack, SystemTrack >> 1, SystemTrack & 1, 1, SizeCode256,
                     TransferBuffer, 256);
    if (std::memcmp(TransferBuffer + SignatureOffset, Signature, 5) != 0) {
        say(platform::Stream::Error, NotSystemDisk);
        return 1;
    }
    bool allWritten = cutFile("DRIVER", SystemTrack, SystemTrack >> 1, SystemTrack & 1, 1,
                              SizeCode256, 0, 2560);
    char name[260];
    for (int i = 0; MusicAreas[i].firstSector != 0; ++i) {
        const MusicArea& area = MusicAreas[i];
        std::snprintf(name, sizeof name, "MUS%02d", i);
        if (!cutFile(name, area.track, area.track >> 1, area.track & 1, area.firstSector,
                     SizeCode256, 0, area.length)) {
            allWritten = false;
        }
    }
    return allWritten ? 0 : 1;
}

}  // namespace

bool cutFile(const char* name, std::int32_t track, std::int32_t c, std::int32_t h, std::int32_t r,
             std::int32_t n, std::int32_t skip, std::int32_t length) {
    // A short run would leave stale bytes of an earlier transfer in the file.
    if (Image.readSectors(track, c, h, r, n, TransferBuffer, skip + length) < skip + length) {
        say(platform::Stream::Error, CannotRead, name);
        return false;
    }
    say(platform::Stream::Output, Cutting, name);  // written out before the file is
    // The image itself may go by this name (or be linked to it): replacing it would destroy it.
    if (!platform::replaceFile(name, TransferBuffer + skip, length, ImageId)) {
        say(platform::Stream::Error, CannotWrite, name);
        return false;
    }
    return true;
}

int n88cutMain(int argc, char** argv) {
    if (argc != 2) {
        say(platform::Stream::Error, Usage, argc > 0 && argv[0] ? argv[0] : "n88cut");
        return 1;
    }
    if (!Image.open(argv[1])) {
        say(platform::Stream::Error, CannotOpen);
        return 1;
    }
    Image.selectImage(0);  // a failed selection leaves the media type at -1, refused next
    Image.setSectorRange(1, 26);
    if (Image.mediaType() != MEDIA_2HD) {
        say(platform::Stream::Error, Not2HD);
        return 1;
    }
    return extract();
}

#include "n88cut.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "d88image.h"
#include "messages.h"
#include "platform.h"

namespace {

using messages::Text;

// Room for the longest argument a command line can carry (Linux: 128 KiB) in the usage line.
constexpr std::size_t MessageRoom = 136 * 1024;
char FormattedSjis[MessageRoom];
char FormattedUtf8[MessageRoom];

std::size_t format(char* out, const char* text, const char* name) {
    int n = std::snprintf(out, MessageRoom, text, name);
    return n < 0 ? 0 : std::min(static_cast<std::size_t>(n), MessageRoom - 1);
}

// The name goes into each form of the text in that form's encoding, so captured output is
// Shift_JIS throughout, the program's own path included.
void say(platform::Stream stream, const Text& text, const char* name = "") {
    std::size_t a = format(FormattedSjis, text.sjis, platform::sjisName(name));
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

ImageStreamWrapper Wrapper = nullptr;

std::FILE* openImage(const char* path) {
    std::FILE* f = platform::openImage(path, ImageId);
    return f != nullptr && Wrapper != nullptr ? Wrapper(f) : f;
}

// A test's wrapped stream sees every read, a seek and a read at a time.
std::int32_t readImageAt(std::FILE* f, std::int64_t offset, unsigned char* dest, std::int32_t count) {
    if (Wrapper == nullptr) return platform::readImageAt(ImageId, offset, dest, count);
    if (std::fseek(f, static_cast<long>(offset), SEEK_SET) != 0) return 0;
    const std::size_t got = std::fread(dest, 1, static_cast<std::size_t>(count), f);
    const bool failed = got < static_cast<std::size_t>(count) && std::ferror(f) != 0;
    std::clearerr(f);
    return failed ? -1 : static_cast<std::int32_t>(got);
}

D88Image Image(openImage, readImageAt);
unsigned char TransferBuffer[1025024];

int extract() {
    // Only bytes that arrived count: the rest of the buffer is what an earlier disk left there.
    const std::int32_t arrived = Image.readSector(SystemTrack, SystemTrack >> 1, SystemTrack & 1, 1,
                                                  SizeCode256, TransferBuffer, 256);
    if (arrived < SignatureOffset + 5 ||
        std::memcmp(TransferBuffer + SignatureOffset, Signature, 5) != 0) {
        say(platform::Stream::Error, messages::NotSystemDisk);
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

int cut(const char* path) {
    if (!Image.open(path)) {
        say(platform::Stream::Error, messages::CannotOpen);
        return 1;
    }
    Image.selectImage(0);  // a failed selection leaves the media type at -1, refused next
    Image.setSectorRange(1, 26);
    if (Image.mediaType() != MEDIA_2HD) {
        say(platform::Stream::Error, messages::Not2HD);
        return 1;
    }
    return extract();
}

// What the command line asks for. An option is a whole argument, alone: "./--help" is a file.
enum class Request { Cut, Help, Version, Usage };

Request request(int argc, char** argv) {
    if (argc != 2) return Request::Usage;
    if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) return Request::Help;
    if (std::strcmp(argv[1], "--version") == 0) return Request::Version;
    return Request::Cut;
}

// A window that closes when the program ends (a double-click, a drop) would take every line with
// it: say where the files went, or how to name an image, and keep it open until Enter.
void holdOwnWindow(Request asked) {
    if (!platform::ownsWindow()) return;
    if (asked == Request::Cut) say(platform::Stream::Output, messages::SavedIn, platform::currentFolder());
    if (asked == Request::Usage) say(platform::Stream::Output, messages::DropHint);
    say(platform::Stream::Output, messages::PressEnter);
    platform::waitForEnter();
}

}  // namespace

bool cutFile(const char* name, std::int32_t track, std::int32_t c, std::int32_t h, std::int32_t r,
             std::int32_t n, std::int32_t skip, std::int32_t length) {
    // A short run would leave stale bytes of an earlier transfer in the file; a file changed since
    // it was opened may have handed over bytes of another disk (as tar: "file changed as we read it").
    if (Image.readSectors(track, c, h, r, n, TransferBuffer, skip + length) < skip + length ||
        !platform::unchanged(ImageId)) {
        say(platform::Stream::Error, messages::CannotRead, name);
        return false;
    }
    say(platform::Stream::Output, messages::Cutting, name);  // written out before the file is
    // The image itself may go by this name (or be linked to it): replacing it would destroy it.
    if (!platform::replaceFile(name, TransferBuffer + skip, length, ImageId)) {
        say(platform::Stream::Error, messages::CannotWrite, name);
        return false;
    }
    return true;
}

void wrapImageStream(ImageStreamWrapper wrapper) { Wrapper = wrapper; }

int n88cutMain(int argc, char** argv) {
    const Request asked = request(argc, argv);
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "n88cut";
    int status = 0;
    switch (asked) {
    case Request::Usage:
        say(platform::Stream::Error, messages::Usage, program);
        status = 1;
        break;
    case Request::Help:
        say(platform::Stream::Output,
            platform::readsJapanese() ? messages::HelpJapanese : messages::HelpEnglish, program);
        break;
    case Request::Version:
        say(platform::Stream::Output, messages::Version);
        break;
    case Request::Cut:
        status = cut(argv[1]);
        break;
    }
    holdOwnWindow(asked);
    return status;
}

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

D88Image Image(openImage);
unsigned char TransferBuffer[1025024];
// The second read of everything in TransferBuffer, at the same places.
unsigned char CheckBuffer[sizeof TransferBuffer];

// Each output and where its bytes lie in both buffers: every area is in memory, read twice, before
// the first file is written.
struct Planned {
    char name[260];
    std::int32_t track, firstSector, length;
    std::int32_t at;
    bool agreed;  // read whole both times, the same bytes
};
constexpr int Outputs = 4;
constexpr std::int32_t SignatureSectorLength = 256;  // the signature's sector lies at offset 0

int plan(Planned (&out)[Outputs]) {
    out[0] = {"DRIVER", SystemTrack, 1, 2560, SignatureSectorLength, false};
    int count = 1;
    for (int i = 0; MusicAreas[i].firstSector != 0 && count < Outputs; ++i, ++count) {
        const MusicArea& area = MusicAreas[i];
        Planned& p = out[count];
        std::snprintf(p.name, sizeof p.name, "MUS%02d", i);
        p.track = area.track;
        p.firstSector = area.firstSector;
        p.length = area.length;
        p.at = out[count - 1].at + out[count - 1].length;
        p.agreed = false;
    }
    return count;
}

std::int32_t readSignatureSector(unsigned char* into) {
    return Image.readSector(SystemTrack, SystemTrack >> 1, SystemTrack & 1, 1, SizeCode256, into,
                            SignatureSectorLength);
}

// Only bytes that arrived count: the rest of the buffer is what an earlier disk left there.
bool carriesSignature(std::int32_t arrived) {
    return arrived >= SignatureOffset + 5 &&
           std::memcmp(TransferBuffer + SignatureOffset, Signature, 5) == 0;
}

bool readWhole(const Planned& p, unsigned char* buffer) {
    return Image.readSectors(p.track, p.track >> 1, p.track & 1, p.firstSector, SizeCode256,
                             buffer + p.at, p.length) == p.length;
}

// The same disk read again from its header on. An emulator writing through a shared mapping, or
// `dd conv=notrunc` on a FAT volume whose times never move, changes the bytes without the times:
// bytes that two reads agree on come from one disk.
bool sameAgain(std::int32_t signatureArrived) {
    return Image.selectImage(Image.selectedImage()) && Image.mediaType() == MEDIA_2HD &&
           readSignatureSector(CheckBuffer) == signatureArrived &&
           std::memcmp(CheckBuffer, TransferBuffer, static_cast<std::size_t>(signatureArrived)) == 0;
}

bool agree(const Planned& p) {
    return readWhole(p, CheckBuffer) && std::memcmp(CheckBuffer + p.at, TransferBuffer + p.at,
                                                    static_cast<std::size_t>(p.length)) == 0;
}

int Saved = 0;    // files this run put in the folder
int Refused = 0;  // files the folder, or a name in it, did not take

// Writes one output from bytes two reads agreed on; says why not otherwise.
bool writeOut(const char* name, bool agreed, const unsigned char* data, std::int32_t length) {
    if (!agreed) {
        say(platform::Stream::Error, messages::CannotRead, name);
        return false;
    }
    say(platform::Stream::Output, messages::Cutting, name);  // written out before the file is
    // The image itself may go by this name (or be linked to it): replacing it would destroy it.
    if (!platform::replaceFile(name, data, length, ImageId)) {
        say(platform::Stream::Error, messages::CannotWrite, name);
        ++Refused;
        return false;
    }
    ++Saved;
    return true;
}

int extract() {
    const std::int32_t arrived = readSignatureSector(TransferBuffer);
    if (!carriesSignature(arrived)) {
        say(platform::Stream::Error, messages::NotSystemDisk);
        return 1;
    }
    Planned outputs[Outputs];
    const int count = plan(outputs);
    for (int i = 0; i < count; ++i) outputs[i].agreed = readWhole(outputs[i], TransferBuffer);
    const bool same = sameAgain(arrived);
    for (int i = 0; i < count; ++i) {
        outputs[i].agreed = outputs[i].agreed && same && agree(outputs[i]);
    }
    // A file rewritten since it was opened (as tar: "file changed as we read it").
    const bool unchanged = platform::unchanged(ImageId);
    bool allWritten = true;
    bool written[Outputs] = {};
    for (int i = 0; i < count; ++i) {
        const Planned& p = outputs[i];
        written[i] = writeOut(p.name, p.agreed && unchanged, TransferBuffer + p.at, p.length);
        allWritten = allWritten && written[i];
    }
    // The renames last only once the folder is on the disk: until then a power cut may undo them.
    if (!platform::syncFolder()) {
        for (int i = 0; i < count; ++i) {
            if (written[i]) say(platform::Stream::Error, messages::CannotWrite, outputs[i].name);
        }
        allWritten = false;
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
    // No Windows file name holds '?': there /? is how a user asks any program for help.
    if (platform::onWindows() && (std::strcmp(argv[1], "/?") == 0 || std::strcmp(argv[1], "-?") == 0)) {
        return Request::Help;
    }
    if (std::strcmp(argv[1], "--version") == 0) return Request::Version;
    return Request::Cut;
}

void sayInWindow(const messages::Window& text, const char* name = "") {
    say(platform::Stream::Output, platform::readsJapanese() ? text.japanese : text.english, name);
}

// A window that closes when the program ends (a double-click, a drop) would take every line with
// it: say where the files went, or that none did, or how to name an image, and keep it open until
// Enter. After a run that saved nothing, a folder line would point at files an earlier run left.
void holdOwnWindow(Request asked, int argc) {
    if (!platform::ownsWindow()) return;
    if (asked == Request::Cut) {
        if (Saved > 0) {
            sayInWindow(messages::SavedIn, platform::currentFolder());
        } else {
            sayInWindow(messages::NothingSaved);
        }
        if (Refused > 0) sayInWindow(messages::ChooseFolder);
    }
    if (asked == Request::Usage) sayInWindow(argc > 2 ? messages::OneAtATime : messages::DropHint);
    sayInWindow(messages::PressEnter);
    platform::waitForEnter();
}

}  // namespace

bool cutFile(const char* name, std::int32_t track, std::int32_t c, std::int32_t h, std::int32_t r,
             std::int32_t n, std::int32_t skip, std::int32_t length) {
    // A short run would leave stale bytes of an earlier transfer in the file.
    const std::int32_t want = skip + length;
    const bool agreed =
        Image.readSectors(track, c, h, r, n, TransferBuffer, want) == want &&
        Image.readSectors(track, c, h, r, n, CheckBuffer, want) == want &&
        std::memcmp(TransferBuffer, CheckBuffer, static_cast<std::size_t>(want)) == 0 &&
        platform::unchanged(ImageId);
    const bool written = writeOut(name, agreed, TransferBuffer + skip, length);
    if (platform::syncFolder() || !written) return written;
    say(platform::Stream::Error, messages::CannotWrite, name);
    return false;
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
        if (platform::onWindows()) {
            say(platform::Stream::Output,
                platform::readsJapanese() ? messages::HelpJapaneseWindows : messages::HelpEnglishWindows,
                program);
        } else {
            say(platform::Stream::Output,
                platform::readsJapanese() ? messages::HelpJapanese : messages::HelpEnglish, program);
        }
        break;
    case Request::Version:
        say(platform::Stream::Output, messages::Version);
        break;
    case Request::Cut:
        status = cut(argv[1]);
        break;
    }
    holdOwnWindow(asked, argc);
    return status;
}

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
    int n = std::snprintf(out, MessageRoom, text, name, name, name);  // a %s may come again
    return n < 0 ? 0 : std::min(static_cast<std::size_t>(n), MessageRoom - 1);
}

// A line of standard output that did not arrive: a listing, which is all a --list run gives, then
// fails. Progress lines of a cut are a courtesy, and a cut's status ignores this.
bool OutputLost = false;

void emit(platform::Stream stream, std::size_t sjisLength, std::size_t utf8Length) {
    const bool written = platform::writeMessage(stream, FormattedSjis, sjisLength, FormattedUtf8, utf8Length);
    if (!written && stream == platform::Stream::Output) OutputLost = true;
}

// The name goes into each form of the text in that form's encoding, so captured output is
// Shift_JIS throughout, the program's own path included.
void say(platform::Stream stream, const Text& text, const char* name = "") {
    std::size_t a = format(FormattedSjis, text.sjis, platform::sjisName(name));
    std::size_t b = format(FormattedUtf8, text.utf8, name);
    emit(stream, a, b);
}

// A control character as '?', so that a name cannot break a line or drive a terminal: C0 and DEL
// in any form, and in UTF-8 also C1 (U+0080 to U+009F; U+009B acts as ESC [). Bytes 0x80 to 0x9F
// alone are left: Shift_JIS starts characters with them.
void maskControls(char* text, bool utf8) {
    char* to = text;
    for (const char* at = text; *at != '\0'; ++at) {
        const unsigned char c = static_cast<unsigned char>(at[0]), next = static_cast<unsigned char>(at[1]);
        if (utf8 && c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            *to++ = '?';
            ++at;
        } else {
            *to++ = c < 0x20 || c == 0x7F ? '?' : *at;
        }
    }
    *to = '\0';
}

// A file's name in a message: the bytes given where the output is captured; where a person reads,
// converted (or the bytes given, where the terminal is not UTF-8) with control characters masked.
void sayFileName(platform::Stream stream, const Text& text, const char* path) {
    static char shown[16 * 1024], bytes[16 * 1024];
    std::snprintf(shown, sizeof shown, "%s", platform::fileNameForPerson(path));
    maskControls(shown, true);
    const char* given = platform::sjisName(path);
    if (platform::personReads(stream)) {
        std::snprintf(bytes, sizeof bytes, "%s", given);
        maskControls(bytes, false);
        given = bytes;
    }
    std::size_t a = format(FormattedSjis, text.sjis, given);
    std::size_t b = format(FormattedUtf8, text.utf8, shown);
    emit(stream, a, b);
}
void sayFileName(const Text& text, const char* path) { sayFileName(platform::Stream::Output, text, path); }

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

// Only bytes that arrived count: the rest of the buffer is what an earlier disk left there.
bool carriesSignature(std::int32_t arrived) {
    return arrived >= SignatureOffset + 5 &&
           std::memcmp(TransferBuffer + SignatureOffset, Signature, 5) == 0;
}

// Everything a run writes, read once into `buffer` as one reader operation: the signature's bytes
// at its start, then each area at its place, those of one track together. A track is walked once a
// pass, so a crafted chain of records before its sectors costs one walk, not one an area. `whole`
// tells which areas came whole; the result is the bytes of the signature's sector that arrived, as
// far as the signature goes (the sector may end right after it).
std::int32_t readPass(const Planned (&outputs)[Outputs], int count, unsigned char* buffer,
                      bool (&whole)[Outputs]) {
    constexpr std::int32_t SignatureEnd = SignatureOffset + 5;
    D88Image::Run runs[Outputs + 1];
    int of[Outputs + 1];  // the output each run reads; -1 for the signature
    runs[0] = {SystemTrack, SystemTrack >> 1, SystemTrack & 1, 1, SizeCode256, buffer,
               SignatureEnd, 0};
    of[0] = -1;
    int n = 1;
    for (bool systemTrack : {true, false}) {
        for (int i = 0; i < count; ++i) {
            const Planned& p = outputs[i];
            if ((p.track == SystemTrack) != systemTrack) continue;
            runs[n] = {p.track,     p.track >> 1,  p.track & 1, p.firstSector,
                       SizeCode256, buffer + p.at, p.length,    0};
            of[n++] = i;
        }
    }
    Image.readRuns(runs, n);
    for (int k = 1; k < n; ++k) whole[of[k]] = runs[k].read == runs[k].length;
    return runs[0].read;
}

// What the selected disk's header says, to compare the second read's with the first's.
struct HeaderSeen {
    char name[NameBytes + 1];
    std::int32_t protect, media, size, tracks[TrackSlots];
};
HeaderSeen FirstHeader, SecondHeader;

void noteHeader(HeaderSeen& h) {
    std::snprintf(h.name, sizeof h.name, "%s", Image.diskName());
    h.protect = Image.writeProtect();
    h.media = Image.mediaType();
    h.size = Image.diskSize();
    for (int t = 0; t < TrackSlots; ++t) h.tracks[t] = Image.trackOffset(t);
}

bool sameHeader(const HeaderSeen& a, const HeaderSeen& b) {
    return std::strcmp(a.name, b.name) == 0 && a.protect == b.protect && a.media == b.media &&
           a.size == b.size && std::equal(a.tracks, a.tracks + TrackSlots, b.tracks);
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
    const platform::Outcome outcome = platform::replaceFile(name, data, length, ImageId);
    if (outcome == platform::Outcome::Written) {
        ++Saved;
        return true;
    }
    say(platform::Stream::Error,
        outcome == platform::Outcome::Damaged     ? messages::Damaged
        : outcome == platform::Outcome::LeftEmpty ? messages::LeftEmpty
        : outcome == platform::Outcome::NotSynced ? messages::NotSynced
                                                  : messages::CannotWrite,
        name);
    ++(outcome == platform::Outcome::NotSynced ? Saved : Refused);  // there, though at risk
    return false;
}

int extract() {
    Planned outputs[Outputs];
    const int count = plan(outputs);
    bool first[Outputs] = {}, second[Outputs] = {};
    noteHeader(FirstHeader);
    const std::int32_t arrived = readPass(outputs, count, TransferBuffer, first);
    if (!carriesSignature(arrived)) {
        say(platform::Stream::Error, messages::NotSystemDisk);
        return 1;
    }
    // The same disk read again from its header on. An emulator writing through a shared mapping,
    // or `dd conv=notrunc` on a FAT volume whose times never move, changes the bytes without the
    // times: bytes that two reads agree on come from one disk.
    const bool reselected = Image.selectImage(Image.selectedImage());
    noteHeader(SecondHeader);
    const bool same = reselected && sameHeader(FirstHeader, SecondHeader) &&
                      readPass(outputs, count, CheckBuffer, second) == arrived &&
                      std::memcmp(CheckBuffer, TransferBuffer, static_cast<std::size_t>(arrived)) == 0;
    for (int i = 0; i < count; ++i) {
        const Planned& p = outputs[i];
        outputs[i].agreed = same && first[i] && second[i] &&
                            std::memcmp(CheckBuffer + p.at, TransferBuffer + p.at,
                                        static_cast<std::size_t>(p.length)) == 0;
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
            if (written[i]) say(platform::Stream::Error, messages::NotSynced, outputs[i].name);
        }
        allWritten = false;
    }
    return allWritten ? 0 : 1;
}

char Number[16];

const char* numberText(std::int64_t n) {
    std::snprintf(Number, sizeof Number, "%lld", static_cast<long long>(n));
    return Number;
}

// Whether disk `disk` is one the tool cuts: 2HD, with the signature where it is looked for. It
// becomes the selected disk.
bool cuttable(std::int32_t disk) {
    unsigned char sector[256];
    return Image.selectImage(disk) && Image.mediaType() == MEDIA_2HD &&
           Image.readSector(SystemTrack, SystemTrack >> 1, SystemTrack & 1, 1, SizeCode256, sector,
                            256) >= SignatureOffset + 5 &&
           std::memcmp(sector + SignatureOffset, Signature, 5) == 0;
}

// The first disk of the open file the tool would cut, but `skip`; -1 where there is none.
std::int32_t firstCuttable(std::int32_t skip = -1) {
    for (std::int32_t disk = 0; disk < Image.imageCount(); ++disk) {
        if (disk != skip && cuttable(disk)) return disk;
    }
    return -1;
}

std::int32_t OtherDisk = -1;  // a disk of the refused file that would be cut, for the window

// After a refusal, a person is told of a disk of the same file that would pass; captured output
// stays as it always was. A disk that passed and failed later (a write) needs no other.
void hintOtherDisk(std::int32_t refused) {
    if (!platform::personReads(platform::Stream::Error) && !platform::ownsWindow()) return;
    if (cuttable(refused)) return;
    const std::int32_t disk = firstCuttable(refused);
    if (disk < 0) return;
    OtherDisk = disk;
    if (platform::personReads(platform::Stream::Error)) {
        say(platform::Stream::Error, messages::OtherDiskHint, numberText(disk));
    }
}

const char* mediaText(std::int32_t media) {
    if (media < 0) return "?";  // the header could no longer be read
    switch (media) {
    case MEDIA_2D: return "2D";
    case MEDIA_2DD: return "2DD";
    case MEDIA_2HD: return "2HD";
    }
    static char other[8];
    std::snprintf(other, sizeof other, "0x%02X", static_cast<unsigned>(media & 0xFF));
    return other;
}

const char* protectText(std::int32_t protect) {
    if (protect < 0) return "?";
    if (protect == 0) return "writable";
    if (protect == WRITE_PROTECTED) return "write-protected";
    static char other[24];
    std::snprintf(other, sizeof other, "write-protect 0x%02X", static_cast<unsigned>(protect & 0xFF));
    return other;
}

// One line of the listing. The name is bytes from the file: a control byte would break the line
// (or drive the terminal), so it shows as '?'; Shift_JIS never uses them inside a character.
void sayDisk(std::int32_t disk, bool system) {
    char name[NameBytes + 1];
    std::snprintf(name, sizeof name, "%s", Image.diskName());
    for (char* p = name; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) *p = '?';
    }
    char line[160];
    std::snprintf(line, sizeof line, "%d  %s  %s  %lld bytes  %s  \"%%s\"\n", static_cast<int>(disk),
                  mediaText(Image.mediaType()), protectText(Image.writeProtect()),
                  static_cast<long long>(static_cast<std::uint32_t>(Image.diskSize())),
                  system ? "system disk" : "not a system disk");
    const std::size_t a = format(FormattedSjis, line, name);
    const std::size_t b = format(FormattedUtf8, line, platform::nameFromSjis(name));
    emit(platform::Stream::Output, a, b);
}

// --list: what each disk of the file is, and where the disks end when more of the file follows.
// With --system, only the disks the tool would cut, a line each for a script: the disk's number,
// a tab and the file's name, which runs to the end of the line whatever it holds. False, with a
// message, when the file holds no disk; with --system the message follows the file's name.
bool listFile(const char* path, bool systemOnly) {
    const bool opened = Image.open(path);
    if (!opened || Image.imageCount() == 0) {
        // A script reads only the disk lines: its log must still tell which file failed.
        if (systemOnly) sayFileName(platform::Stream::Error, messages::ascii("%s:\n"), path);
        say(platform::Stream::Error, opened ? messages::NoDisks : messages::CannotOpen);
        return false;
    }
    std::int64_t end = 0;
    bool known = true;  // every header read again: where the disks end is known
    for (std::int32_t disk = 0; disk < Image.imageCount(); ++disk) {
        const bool system = cuttable(disk);
        known = known && Image.selectedImage() == disk;
        if (!systemOnly) {
            sayDisk(disk, system);
        } else if (system) {
            char line[32];
            std::snprintf(line, sizeof line, "%d\t%%s\n", static_cast<int>(disk));
            sayFileName(messages::ascii(line), path);
        }
        end = static_cast<std::int64_t>(Image.imageOffset(disk)) +
              static_cast<std::uint32_t>(Image.diskSize());
    }
    // A file cut short since it was indexed would be said to go on past a disk it no longer holds.
    if (ImageId.size > end && known && !systemOnly) {
        char line[160];
        std::snprintf(line, sizeof line, "indexing stopped at byte %lld%s: %lld bytes there are not a disk\n",
                      static_cast<long long>(end),
                      Image.imageCount() == MaxImages ? ", after 64 disks, the most a file is read for" : "",
                      static_cast<long long>(ImageId.size - end));
        say(platform::Stream::Output, messages::ascii(line));
    }
    return true;
}

// Every file in the order given, one open at a time. Where several may be named, each file's lines
// follow its name, as ls does with folders. 0 only if every file held a disk and every line arrived.
int list(char* const* arguments, int count, bool systemOnly) {
    const bool named = !systemOnly && (count > 1 || (count == 1 && platform::isPattern(arguments[0])));
    bool every = true;
    int listed = 0;
    for (int i = 0; i < count; ++i) {
        for (const char* path = platform::firstMatch(arguments[i]); path != nullptr;
             path = platform::nextMatch()) {
            if (named) sayFileName(messages::ascii(listed++ > 0 ? "\n%s:\n" : "%s:\n"), path);
            every = listFile(path, systemOnly) && every;
        }
    }
    Image.close();
    return every && !OutputLost ? 0 : 1;
}

// Disk 0, which the tool took before it had options, is refused exactly as it was: an empty file
// is "not 2HD". Only a later disk can be missing.
int cut(const char* path, std::int32_t disk) {
    if (!Image.open(path)) {
        say(platform::Stream::Error, messages::CannotOpen);
        return 1;
    }
    if (disk > 0 && disk >= Image.imageCount()) {
        say(platform::Stream::Error, messages::NoSuchDisk, numberText(disk));
        hintOtherDisk(disk);
        return 1;
    }
    Image.selectImage(disk);  // a failed selection leaves the media type at -1, refused next
    Image.setSectorRange(1, 26);
    if (Image.mediaType() != MEDIA_2HD) {
        say(platform::Stream::Error, messages::Not2HD);
        hintOtherDisk(disk);
        return 1;
    }
    const int status = extract();
    if (status != 0) hintOtherDisk(disk);
    if (status == 0 && Image.imageCount() > 1 && platform::personReads(platform::Stream::Error)) {
        say(platform::Stream::Error, messages::MoreDisks, numberText(Image.imageCount()));
    }
    return status;
}

// What the command line asks for. An option is a whole argument, alone: "./--help" is a file.
enum class Request { Cut, Help, Version, Usage, List, OptionUsage, BadDiskNumber };

struct Command {
    Request request;
    const char* image;
    std::int32_t disk;
    bool diskNamed;  // by --disk: advice to add one more would be refused
    char* const* files = nullptr;  // --list's
    int fileCount = 0;
    bool systemOnly = false;  // --list --system
};

bool is(const char* argument, const char* option) { return std::strcmp(argument, option) == 0; }

// The options that take an image; none of them is ever an image's name itself.
bool imageOption(const char* argument) {
    return is(argument, "--disk") || is(argument, "--list") || is(argument, "-l") || is(argument, "--system");
}

bool listOption(const char* argument) { return is(argument, "--list") || is(argument, "-l"); }

// What a person meant as an option: a leading '-', or on Windows '/' and a letter (no Windows file
// name starts with '/'). Alone it is still taken as an image: a file may be called "-x".
bool optionLike(const char* argument) {
    const char c = argument[0] == '/' ? argument[1] : '\0';
    return argument[0] == '-' || (platform::onWindows() && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')));
}

// No Windows file name holds '?' or starts with '/': there /? is how a user asks any program for
// help, and /h, /help, /v, /version are what many Windows programs take.
bool asksForHelp(const char* argument) {
    if (is(argument, "-h") || is(argument, "--help")) return true;
    for (const char* option : {"/?", "-?", "/h", "/help"}) {
        if (platform::onWindows() && is(argument, option)) return true;
    }
    return false;
}

bool asksForVersion(const char* argument) {
    return is(argument, "--version") || (platform::onWindows() && (is(argument, "/v") || is(argument, "/version")));
}

// Any option the tool takes, in any place.
bool knownOption(const char* argument) {
    for (const char* option : {"--disk", "--list", "-l", "--system"}) {
        if (is(argument, option)) return true;
    }
    return asksForHelp(argument) || asksForVersion(argument);
}

// 0 to 63 in decimal digits; -1 for anything else (a sign, a letter, nothing, a larger number).
std::int32_t diskNumber(const char* text) {
    std::int32_t n = 0;
    std::size_t digits = 0;
    for (; text[digits] != '\0'; ++digits) {
        if (text[digits] < '0' || text[digits] > '9' || digits == 8) return -1;
        n = n * 10 + (text[digits] - '0');
    }
    return digits > 0 && n < MaxImages ? n : -1;
}

// IMAGE, --disk N IMAGE, --list [--system] IMAGE... (or -l), --help, --version. A command line
// that names one of the image options anywhere else is refused as a whole, so no option is ever
// opened as an image.
Command command(int argc, char** argv) {
    bool options = false, optionLikes = false;
    for (int i = 1; i < argc; ++i) {
        options = options || imageOption(argv[i]);
        optionLikes = optionLikes || optionLike(argv[i]);
    }
    if (!options) {
        // The plain usage line would hide the options from one who tried to write one.
        if (argc != 2) return {optionLikes ? Request::OptionUsage : Request::Usage, nullptr, 0, false};
        if (asksForHelp(argv[1])) return {Request::Help, nullptr, 0, false};
        if (asksForVersion(argv[1])) return {Request::Version, nullptr, 0, false};
        return {Request::Cut, argv[1], 0, false};
    }
    if (is(argv[1], "--disk")) {
        const std::int32_t disk = argc > 2 ? diskNumber(argv[2]) : -1;
        if (disk < 0) return {Request::BadDiskNumber, nullptr, 0, false};
        if (argc != 4 || imageOption(argv[3])) return {Request::OptionUsage, nullptr, 0, false};
        return {Request::Cut, argv[3], disk, true};
    }
    // --list [--system] FILE..., the two options in either order.
    int first = 1;
    bool listed = false, systemOnly = false;
    for (; first < argc && first <= 2; ++first) {
        if (listOption(argv[first]) && !listed) {
            listed = true;
        } else if (is(argv[first], "--system") && !systemOnly) {
            systemOnly = true;
        } else {
            break;
        }
    }
    if (!listed || first == argc) return {Request::OptionUsage, nullptr, 0, false};
    for (int i = first; i < argc; ++i) {
        if (imageOption(argv[i])) return {Request::OptionUsage, nullptr, 0, false};
    }
    return {Request::List, nullptr, 0, false, argv + first, argc - first, systemOnly};
}

void sayInWindow(const messages::Window& text, const char* name = "") {
    say(platform::Stream::Output, platform::readsJapanese() ? text.japanese : text.english, name);
}

// Several files dropped at once, none cut: which hold a system disk (the first of each) and how
// to cut that one file alone. Each is opened and closed in turn; one that cannot be (a folder
// dropped among them) holds none.
void adviseOnDroppedFiles(char* const* files, int count, bool diskNamed) {
    bool any = false, shortcut = false;
    for (int i = 0; i < count; ++i) {
        const std::int32_t found = Image.open(files[i]) ? firstCuttable() : -1;
        Image.close();
        if (found < 0) continue;
        if (!any) sayInWindow(messages::DroppedSystemDisks);
        any = true;
        sayFileName(messages::ascii("  %s\n"), files[i]);
        sayInWindow(found == 0 ? messages::DropOnProgram : messages::DropOnShortcut, numberText(found));
        shortcut = shortcut || found > 0;
    }
    if (!any) sayInWindow(messages::NoneDropped);
    // One who dropped on a --disk shortcut has made one.
    if (shortcut && !diskNamed) sayInWindow(messages::MakeDiskShortcut);
}

// A window that closes when the program ends (a double-click, a drop) would take every line with
// it: say where the files went, or that none did, or how to name an image, and keep it open until
// Enter. After a run that saved nothing, a folder line would point at files an earlier run left.
// After a refused command line: the argument the tool did not understand, or that one image at a
// time is dropped on the program (or on a shortcut to it, whose options come first) and which of
// those dropped would be cut alone.
void adviseOnCommandLine(int argc, char** argv) {
    int first = 1;  // where the images begin
    const bool diskNamed = argc > 2 && is(argv[1], "--disk") && diskNumber(argv[2]) >= 0;
    if (diskNamed) first = 3;
    while (first < argc && first <= 2 && (listOption(argv[first]) || is(argv[first], "--system"))) ++first;
    int images = 0;
    for (int i = 1; i < argc; ++i) {
        if (optionLike(argv[i]) && !knownOption(argv[i])) {
            sayInWindow(messages::UnknownOption, argv[i]);
            return;
        }
        if (i >= first && knownOption(argv[i])) return;  // out of place: the usage line shows where
        if (i >= first) ++images;
    }
    if (images == 0) sayInWindow(messages::DropHint);
    if (images < 2) return;
    sayInWindow(messages::OneAtATime);
    adviseOnDroppedFiles(argv + first, argc - first, diskNamed);
}

void holdOwnWindow(const Command& asked, int argc, char** argv) {
    if (!platform::ownsWindow()) return;
    if (asked.request == Request::Cut) {
        if (OtherDisk >= 0) {
            sayInWindow(!asked.diskNamed  ? messages::ShortcutHint
                        : OtherDisk == 0 ? messages::DiskZeroHint
                                         : messages::DiskNumberHint,
                        numberText(OtherDisk));
        }
        if (Saved > 0) {
            sayInWindow(messages::SavedIn, platform::currentFolder());
        } else {
            sayInWindow(messages::NothingSaved);
        }
        if (Refused > 0) sayInWindow(messages::ChooseFolder);
    }
    if (asked.request == Request::Usage || asked.request == Request::OptionUsage) adviseOnCommandLine(argc, argv);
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
    say(platform::Stream::Error, messages::NotSynced, name);
    return false;
}

void wrapImageStream(ImageStreamWrapper wrapper) { Wrapper = wrapper; }

int n88cutMain(int argc, char** argv) {
    const Command asked = command(argc, argv);
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "n88cut";
    int status = 0;
    switch (asked.request) {
    case Request::Usage:
        say(platform::Stream::Error, messages::Usage, program);
        status = 1;
        break;
    case Request::OptionUsage:
        say(platform::Stream::Error, messages::OptionUsage, program);
        status = 1;
        break;
    case Request::BadDiskNumber:
        say(platform::Stream::Error, messages::BadDiskNumber);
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
    case Request::List:
        status = list(asked.files, asked.fileCount, asked.systemOnly);
        break;
    case Request::Cut:
        status = cut(asked.image, asked.disk);
        break;
    }
    holdOwnWindow(asked, argc, argv);
    return status;
}

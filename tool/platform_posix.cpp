// POSIX systems: Linux and macOS, the process, the console and the image; platform_posix_files.cpp
// writes the files. Where the two systems differ (file times), the difference stays in these files.
#include <fcntl.h>
#include <iconv.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "platform.h"
#include "platform_posix.h"

// 32-bit glibc systems keep a 32-bit off_t unless asked: every file of 2 GiB or more would then fail
// to stat or open, and an output of that size would look absent.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace platform {

using posix::describe;
using posix::nanoseconds;
using posix::retried;
using posix::sameStamp;
using posix::writeAll;

namespace {

#if defined(__APPLE__)
const timespec& modifiedAt(const struct stat& st) { return st.st_mtimespec; }
const timespec& changedAt(const struct stat& st) { return st.st_ctimespec; }
#else
const timespec& modifiedAt(const struct stat& st) { return st.st_mtim; }
const timespec& changedAt(const struct stat& st) { return st.st_ctim; }
#endif

}  // namespace

namespace posix {

bool writeAll(int fd, const void* bytes, std::size_t length) {
    const char* data = static_cast<const char*>(bytes);
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

void describe(const struct stat& st, FileId& id) {
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.index[0] = static_cast<std::uint64_t>(st.st_ino);
    id.index[1] = 0;
    id.size = static_cast<std::int64_t>(st.st_size);
    id.modified = nanoseconds(modifiedAt(st));
    id.changed = nanoseconds(changedAt(st));
}

bool sameStamp(const struct stat& st, const FileId& id) {
    return static_cast<std::int64_t>(st.st_size) == id.size &&
           nanoseconds(modifiedAt(st)) == id.modified && nanoseconds(changedAt(st)) == id.changed;
}

}  // namespace posix

namespace {

// A signal that ends the run waits while a file is half made, and takes effect once every
// temporary file is renamed or removed and no file is left half written: blocked for that moment,
// then delivered as it came. Every signal whose default ends the process and that comes from
// outside (kill, a terminal, a timer, a CPU limit); a fault of the program itself cannot wait.
// Dispositions are left alone, so one the caller ignores (nohup) stays ignored.
const int EndingSignals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
                             SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGTRAP,
#if defined(__linux__)
                             SIGPWR,  SIGSTKFLT,
#endif
};
sigset_t BeforeWindow;

const sigset_t& endingSignals() {
    static sigset_t ending;
    static bool made = false;
    if (!made) {
        sigemptyset(&ending);
        for (int sig : EndingSignals) sigaddset(&ending, sig);
#if defined(SIGRTMIN)
        for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&ending, sig);
#endif
        made = true;
    }
    return ending;
}

}  // namespace

namespace posix {

void openWindow() { sigprocmask(SIG_BLOCK, &endingSignals(), &BeforeWindow); }
void closeWindow() { sigprocmask(SIG_SETMASK, &BeforeWindow, nullptr); }

}  // namespace posix

void startProcess(int&, char**&) {
    // Under `ulimit -f` the write past the limit then fails with EFBIG and is reported.
    signal(SIGXFSZ, SIG_IGN);
    // Progress lines are a courtesy: a reader that has gone must not stop the cutting.
    signal(SIGPIPE, SIG_IGN);
}

std::FILE* openImage(const char* path, FileId& id) {
    struct stat st;
    // Opening a FIFO blocks and opening a device can act (a tape rewinds, /dev/ptmx makes a pty).
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // The path may have been swapped for something else between the two calls.
    std::FILE* f = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "rb") : nullptr;
    if (f == nullptr) {
        close(fd);
        return nullptr;
    }
    describe(st, id);
    id.handle = fd;
    return f;
}

std::int32_t readImageAt(const FileId& image, std::int64_t offset, unsigned char* dest,
                         std::int32_t count) {
    std::int32_t done = 0;
    while (done < count) {
        const ssize_t n = pread(static_cast<int>(image.handle), dest + done,
                                static_cast<std::size_t>(count - done), static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::int32_t>(n);
    }
    return done;
}

bool unchanged(const FileId& image) {
    struct stat st;
    return fstat(static_cast<int>(image.handle), &st) == 0 && sameStamp(st, image);
}

namespace {

// The locale the environment names for one category, as setlocale would find it: the first of
// the variables that is set and not empty.
const char* localeFor(std::initializer_list<const char*> variables) {
    for (const char* name : variables) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return "";
}

// Whether the character set of the locale is UTF-8. Its codeset follows the '.' ("ja_JP.UTF-8",
// "C.utf8") and ends at an '@' modifier; macOS terminals and ssh hand on a bare codeset ("UTF-8").
bool localeIsUtf8() {
    const char* locale = localeFor({"LC_ALL", "LC_CTYPE", "LANG"});
    const char* dot = std::strchr(locale, '.');
    const char* codeset = dot != nullptr ? dot + 1 : locale;
    char letters[8] = {};
    std::size_t n = 0;
    for (const char* p = codeset; *p != '\0' && *p != '@'; ++p) {
        if (*p == '-') continue;
        if (n == 4) return false;
        letters[n++] = static_cast<char>(*p | 0x20);  // ASCII lower case
    }
    return n == 4 && std::memcmp(letters, "utf8", 4) == 0;
}

}  // namespace

bool writeMessage(Stream stream, const char* sjis, std::size_t sjisLength, const char* utf8,
                  std::size_t utf8Length) {
    const int fd = stream == Stream::Output ? STDOUT_FILENO : STDERR_FILENO;
    const bool differ = sjisLength != utf8Length || std::memcmp(sjis, utf8, sjisLength) != 0;
    if (differ && isatty(fd) && localeIsUtf8()) return writeAll(fd, utf8, utf8Length);
    return writeAll(fd, sjis, sjisLength);
}

const char* sjisName(const char* name) { return name; }

bool personReads(Stream stream) {
    return isatty(stream == Stream::Output ? STDOUT_FILENO : STDERR_FILENO) != 0;
}

namespace {

// One character of a name without a converter: ASCII and the half-width katakana (one byte each,
// U+FF61 on) as they are, a two-byte character as '?'. Returns the bytes it took.
std::size_t spellWithoutConverter(const unsigned char* in, std::size_t left, char*& out) {
    const unsigned c = in[0];
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
        return 1;
    }
    if (c >= 0xA1 && c <= 0xDF) {
        const unsigned u = 0xFF61 + (c - 0xA1);
        *out++ = static_cast<char>(0xE0 | (u >> 12));
        *out++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (u & 0x3F));
        return 1;
    }
    *out++ = '?';
    const bool lead = (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
    return lead && left > 1 ? 2 : 1;
}

// Shift_JIS to UTF-8 into `out`, '?' for a byte that starts no character.
void fromSjis(const char* sjis, char* out, std::size_t size) {
    char* at = out;
    // Code page 932, as the PC-8801's disk tools wrote names. A static build under an emulator
    // may find no converter module: the name is then spelt as far as it can be without one.
    const iconv_t none = reinterpret_cast<iconv_t>(-1);
    const iconv_t cd = iconv_open("UTF-8", "CP932");
    char* in = const_cast<char*>(sjis);
    std::size_t left = std::strlen(sjis);
    while (left > 0) {
        std::size_t room = static_cast<std::size_t>(out + size - 4 - at);
        if (cd != none && iconv(cd, &in, &left, &at, &room) != static_cast<std::size_t>(-1)) break;
        if (left == 0 || (cd != none && errno == E2BIG)) break;
        if (out + size - 4 - at < 4) break;
        // A byte that starts no character, half a character at the end, or no converter.
        const std::size_t took = spellWithoutConverter(reinterpret_cast<unsigned char*>(in), left, at);
        in += took;
        left -= took;
    }
    if (cd != none) iconv_close(cd);
    *at = '\0';
}

bool isUtf8(const unsigned char* s) {
    while (*s != 0) {
        const unsigned c = *s;
        const int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 && c >= 0xC2 ? 1 : (c & 0xF0) == 0xE0 ? 2
                       : (c & 0xF8) == 0xF0 && c <= 0xF4 ? 3 : -1;
        if (more < 0) return false;
        for (int i = 1; i <= more; ++i) {
            if ((s[i] & 0xC0) != 0x80) return false;
        }
        // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8 either.
        if ((c == 0xE0 && s[1] < 0xA0) || (c == 0xED && s[1] > 0x9F) || (c == 0xF0 && s[1] < 0x90) ||
            (c == 0xF4 && s[1] > 0x8F)) {
            return false;
        }
        s += more + 1;
    }
    return true;
}

}  // namespace

const char* nameFromSjis(const char* sjis) {
    static char utf8[256];  // 16 bytes of name, 3 bytes of UTF-8 each at most
    fromSjis(sjis, utf8, sizeof utf8);
    return utf8;
}

const char* fileNameForPerson(const char* name) {
    static char utf8[16 * 1024];  // a path past 4 KiB opens nowhere; its name is cut short
    if (isUtf8(reinterpret_cast<const unsigned char*>(name))) return name;
    fromSjis(name, utf8, sizeof utf8);
    return utf8;
}

// The shell has matched any pattern already.
const char* firstMatch(const char* argument) { return argument; }
const char* nextMatch() { return nullptr; }
bool isPattern(const char*) { return false; }

bool readsJapanese() {
    // "ja", "ja_JP.UTF-8", "ja_JP@..."; the terminating zero is among the characters searched.
    const char* locale = localeFor({"LC_ALL", "LC_MESSAGES", "LANG"});
    return std::strncmp(locale, "ja", 2) == 0 && std::strchr("_.@", locale[2]) != nullptr;
}

bool onWindows() { return false; }

// A terminal stays open after its programs end: no window is ever held, and the two below,
// asked only of a window held, have nothing to do.
bool ownsWindow() { return false; }
const char* currentFolder() { return ""; }
void waitForEnter() {}

}  // namespace platform

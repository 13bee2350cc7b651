// POSIX systems: Linux and macOS. Where the two differ (file times, extended attributes and ACLs),
// the difference stays in this file.
#include <fcntl.h>
#include <iconv.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <copyfile.h>
#include <sys/random.h>
#else
#include <sys/xattr.h>
#endif

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform.h"

// 32-bit glibc systems keep a 32-bit off_t unless asked: every file of 2 GiB or more would then fail
// to stat or open, and an output of that size would look absent.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace platform {

namespace {

#if defined(__APPLE__)
const timespec& modifiedAt(const struct stat& st) { return st.st_mtimespec; }
const timespec& changedAt(const struct stat& st) { return st.st_ctimespec; }
#else
const timespec& modifiedAt(const struct stat& st) { return st.st_mtim; }
const timespec& changedAt(const struct stat& st) { return st.st_ctim; }
#endif

std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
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

// A signal that ends the run waits while a file is half made, and takes effect once every
// temporary file is renamed or removed and no file is left half written. Caught, not blocked, so
// that a normal run pays nothing per file.
volatile std::sig_atomic_t InWindow = 0;
volatile std::sig_atomic_t Deferred = 0;

void onSignal(int sig) {
    if (InWindow) {
        Deferred = sig;
        return;
    }
    signal(sig, SIG_DFL);
    raise(sig);  // delivered as the handler returns: the run ends as it would have
}

void catchSignals() {
    static bool caught = false;
    if (caught) return;
    caught = true;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction act {}, before {};
        act.sa_handler = onSignal;
        sigemptyset(&act.sa_mask);
        act.sa_flags = SA_RESTART;
        // One the caller ignores (nohup, a background job) stays ignored.
        if (sigaction(sig, &act, &before) == 0 && before.sa_handler == SIG_IGN) {
            sigaction(sig, &before, nullptr);
        }
    }
}

void openWindow() {
    catchSignals();
    InWindow = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void closeWindow() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    InWindow = 0;
    const int sig = Deferred;
    if (sig != 0) {
        signal(sig, SIG_DFL);
        raise(sig);
    }
}

// Random numbers for temporary names, fetched a pool at a time: names nobody can guess or use up
// beforehand, for one system call per 32 names.
bool random64(std::uint64_t& value) {
    static std::uint64_t pool[32];
    static int left = 0;
    if (left == 0) {
        if (getentropy(pool, sizeof pool) != 0) return false;
        left = 32;
    }
    value = pool[--left];
    return true;
}

// A new file of our own beside `name`, under a random name; -1 when none can be made.
int createTemporary(const char* name, mode_t mode, char* temp, std::size_t size) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint64_t r = 0;
        if (!random64(r)) return -1;
        std::snprintf(temp, size, ".%s.n88cut%016llx", name, static_cast<unsigned long long>(r));
        int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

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

// Our own file with its owner's write bit: writable without asking the system each time.
bool ownWritable(const struct stat& st) {
    static uid_t euid = static_cast<uid_t>(-1);  // asked when first needed: most runs replace nothing
    if (euid == static_cast<uid_t>(-1)) euid = geteuid();
    return st.st_uid == euid && (st.st_mode & S_IWUSR) != 0;
}

// Whether `name` may be the image: the same file by device and number or, where a filesystem's
// numbers cannot be trusted (a FAT volume through FUSE numbers each spelling of a name apart, so
// do SMB mounts without server inode numbers), a file on the same device with the image's size
// and times. A link is followed. When it cannot be told, it may be.
bool mayBeImage(const char* name, const struct stat& itself, const FileId& image) {
    struct stat target = itself;
    if (S_ISLNK(itself.st_mode) && stat(name, &target) != 0) {
        return errno != ENOENT && errno != ENOTDIR && errno != ELOOP;  // else no file is there
    }
    return static_cast<std::uint64_t>(target.st_dev) == image.device &&
           (static_cast<std::uint64_t>(target.st_ino) == image.index[0] || sameStamp(target, image));
}

#if defined(__APPLE__)
// macOS keeps ACLs apart from extended attributes; copyfile carries both, by name.
bool copyAttributes(const char* from, const char* to, int) {
    return copyfile(from, to, nullptr, COPYFILE_ACL | COPYFILE_XATTR | COPYFILE_NOFOLLOW) == 0;
}
#else
// Linux keeps the ACL among the extended attributes ("system.posix_acl_access").
bool copyAttributes(const char* from, const char*, int to) {
    static char names[64 * 1024], value[64 * 1024], present[64 * 1024];
    const ssize_t n = llistxattr(from, names, sizeof names);
    if (n < 0) return errno == ENOTSUP;  // a filesystem without them
    bool acl = false;
    for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        const char* attribute = names + at;
        acl = acl || std::strcmp(attribute, "system.posix_acl_access") == 0;
        const ssize_t v = lgetxattr(from, attribute, value, sizeof value);
        if (v < 0) return false;
        // Already so (an SELinux label, an ACL the folder gave): setting it might not be allowed.
        const ssize_t p = fgetxattr(to, attribute, present, sizeof present);
        if (p == v && std::memcmp(present, value, static_cast<std::size_t>(v)) == 0) continue;
        if (fsetxattr(to, attribute, value, static_cast<std::size_t>(v), 0) != 0) return false;
    }
    // The folder's default ACL gave the new file one that the old file did not have.
    return acl || fremovexattr(to, "system.posix_acl_access") == 0 || errno == ENODATA ||
           errno == ENOTSUP;
}
#endif

// The new file takes what the old one had: owner and group, ACL and extended attributes, and
// permission bits (set-user-ID and the like excepted, as a write drops them). False where it cannot
// (another user's file for a user who is not root, a group the user is not in, attributes the user
// may not read or set, a filesystem without owners).
bool carryOver(const char* name, const char* temp, int fd, const struct stat& old) {
    return fchown(fd, old.st_uid, old.st_gid) == 0 && copyAttributes(name, temp, fd) &&
           fchmod(fd, old.st_mode & 0777) == 0;
}

// Where no new file can be what the old one was, the old file itself is written, as "wb" wrote it:
// whole, or reported. Never through a link, and never a file that another name also holds.
bool writeInPlace(const char* name, const unsigned char* data, std::int32_t length,
                  const struct stat& old) {
    if (old.st_nlink > 1) return false;
    const int fd = open(name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat now;
    bool ok = fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == old.st_dev &&
              now.st_ino == old.st_ino && writeAll(fd, data, static_cast<std::size_t>(length)) &&
              ftruncate(fd, length) == 0;
    return close(fd) == 0 && ok;
}

// A new file, written whole and renamed over `name`; with an old regular file, one that carries
// what the old had, or else the old file written in place.
bool writeFile(const char* name, const unsigned char* data, std::int32_t length,
               const struct stat* old) {
    char temp[300];
    // The kernel applies the umask (or the folder's default ACL) to a new file, as "wb" had it; a
    // replacement starts no wider than the old file.
    const int fd = createTemporary(name, old != nullptr ? old->st_mode & 0777 : 0666, temp, sizeof temp);
    if (fd < 0) return old != nullptr && writeInPlace(name, data, length, *old);
    bool ok = writeAll(fd, data, static_cast<std::size_t>(length));
    const bool carried = ok && (old == nullptr || carryOver(name, temp, fd, *old));
    ok = close(fd) == 0 && ok;  // NFS and quotas report a failed write only here
    if (ok && carried && rename(temp, name) == 0) return true;
    unlink(temp);  // by name, but only a file: unlink never removes a folder
    return ok && !carried && writeInPlace(name, data, length, *old);
}

}  // namespace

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

bool replaceFile(const char* name, const unsigned char* data, std::int32_t length,
                 const FileId& image) {
    struct stat old;
    openWindow();
    bool ok = false;
    if (lstat(name, &old) != 0) {
        ok = errno == ENOENT && writeFile(name, data, length, nullptr);  // else in doubt: kept
    } else if (S_ISDIR(old.st_mode) || mayBeImage(name, old, image)) {
        ok = false;
    } else if (!S_ISREG(old.st_mode)) {
        ok = writeFile(name, data, length, nullptr);  // a link or FIFO: replaced, never written through
    } else {
        // A file that "wb" could not have opened stays the user's.
        ok = (ownWritable(old) || faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) == 0) &&
             writeFile(name, data, length, &old);
    }
    closeWindow();
    return ok;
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

void writeMessage(Stream stream, const char* sjis, std::size_t sjisLength, const char* utf8,
                  std::size_t utf8Length) {
    const int fd = stream == Stream::Output ? STDOUT_FILENO : STDERR_FILENO;
    const bool differ = sjisLength != utf8Length || std::memcmp(sjis, utf8, sjisLength) != 0;
    // A failed write (a reader gone, a full disk) passes: the files are the job.
    if (differ && isatty(fd) && localeIsUtf8()) {
        writeAll(fd, utf8, utf8Length);
    } else {
        writeAll(fd, sjis, sjisLength);
    }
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

}  // namespace

const char* nameFromSjis(const char* sjis) {
    static char utf8[256];  // 16 bytes of name, 3 bytes of UTF-8 each at most
    char* out = utf8;
    // Code page 932, as the PC-8801's disk tools wrote names. A static build under an emulator
    // may find no converter module: the name is then spelt as far as it can be without one.
    const iconv_t none = reinterpret_cast<iconv_t>(-1);
    const iconv_t cd = iconv_open("UTF-8", "CP932");
    char* in = const_cast<char*>(sjis);
    std::size_t left = std::strlen(sjis);
    while (left > 0) {
        std::size_t room = static_cast<std::size_t>(utf8 + sizeof utf8 - 4 - out);
        if (cd != none && iconv(cd, &in, &left, &out, &room) != static_cast<std::size_t>(-1)) break;
        if (left == 0 || (cd != none && errno == E2BIG)) break;
        // A byte that starts no character, half a character at the end, or no converter.
        const std::size_t took = spellWithoutConverter(reinterpret_cast<unsigned char*>(in), left, out);
        in += took;
        left -= took;
    }
    if (cd != none) iconv_close(cd);
    *out = '\0';
    return utf8;
}

bool readsJapanese() {
    // "ja", "ja_JP.UTF-8", "ja_JP@..."; the terminating zero is among the characters searched.
    const char* locale = localeFor({"LC_ALL", "LC_MESSAGES", "LANG"});
    return std::strncmp(locale, "ja", 2) == 0 && std::strchr("_.@", locale[2]) != nullptr;
}

// A terminal stays open after its programs end: no window is ever held, and the two below,
// asked only of a window held, have nothing to do.
bool ownsWindow() { return false; }
const char* currentFolder() { return ""; }
void waitForEnter() {}

}  // namespace platform

// Loaded into the tool with LD_PRELOAD by the tests, to make happen at one exact point what a real
// system does rarely: a signal inside the temporary file's window, a failing close, a short write,
// a FIFO put where the image was. N88CUT_INJECT names an action, or several separated by commas:
//   park-write        the first write to a temporary file (a name holding ".n88cut") waits for a
//                     signal, or for N88CUT_INJECT_FLAG to be removed, after writing that file's
//                     path there to say it waits
//   hup-write         the first write to a temporary file raises SIGHUP, then goes on
//   fail-close        closing a temporary file fails with EIO (after it is really closed)
//   short-write       every write to a temporary file writes at most half of what it is given
//   append-write      just before the first write to an output written in place (a regular file,
//                     not a temporary one, nor standard output or error), another writer appends
//                     100 bytes to it
//   fifo:PATH         just before PATH is first opened, it becomes a FIFO
//   log-sync          each fsync, syncfs and rename is logged to N88CUT_INJECT_FLAG, one line
//                     each: "fsync PATH" (the file's or folder's path), "syncfs PATH", "rename FROM TO"
//   fail-fsync        fsync of a temporary file fails with EIO
//   fail-truncate     the first ftruncate of an output written in place fails with EIO
//   fail-sync-in-place      the first fsync of an output written in place fails with EIO
//   fail-every-sync-in-place  every fsync of an output written in place fails with EIO
//   fail-folder-sync  fsync of a folder fails with EIO
//   fail-create:ERR   creating a temporary file fails with ERR (ENOSPC, EDQUOT, EIO, ENOMEM,
//                     EACCES, EPERM; EINTR every other time)
//   fail-fchown:ERR   fchown of a temporary file fails likewise (ENOTSUP too)
//   fail-llistxattr:ERR, fail-lgetxattr:ERR, fail-fsetxattr:ERR, fail-fremovexattr:ERR
//                     that call fails likewise
//   fail-close-in-place  closing an output written in place fails with EIO (after it is closed)
//   fail-pread        every pread fails with EIO
//   no-fallocate      fallocate fails with EOPNOTSUPP, as on filesystems that cannot reserve
//   no-getrandom      getentropy and getrandom fail with ENOSYS, as under a seccomp sandbox
//   log-reads         each positioned read is logged to N88CUT_INJECT_FLAG as "pread OFFSET", each
//                     read of a stream as "fread"
// Every name the C library has for open is defined here, so none may be renamed to another.
// Loaded into Wine, it sees the Windows program's writes, flushes and closes (Wine's server opens
// the files and hands their descriptors over).
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
// The fortified headers define pread and fread inline, which clang will not see defined again.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool Temporary[4096];  // by descriptor: a file whose name holds ".n88cut"
bool Parked = false;
bool Swapped = false;

const char* actions() {
    const char* a = std::getenv("N88CUT_INJECT");
    return a != nullptr ? a : "";
}

// Where the action `prefix` ends (at a comma or the end; at `after` for "NAME:ERR"), or null.
const char* find(const char* prefix, char after = '\0') {
    const std::size_t n = std::strlen(prefix);
    for (const char* a = actions(); *a != '\0'; a = std::strchr(a, ',') ? std::strchr(a, ',') + 1 : "") {
        if (std::strncmp(a, prefix, n) != 0) continue;
        if (after != '\0' ? a[n] == after : (a[n] == '\0' || a[n] == ',')) return a + n;
    }
    return nullptr;
}
bool is(const char* name) { return find(name) != nullptr; }

// The error that "NAME:ERR" names, or 0 when no action is NAME.
int failure(const char* name) {
    const char* e = find(name, ':');
    if (e == nullptr) return 0;
    ++e;
    const std::size_t length = std::strcspn(e, ",");
    const struct { const char* name; int value; } errors[] = {
        {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EIO", EIO},     {"ENOMEM", ENOMEM},  {"EINTR", EINTR},
        {"EACCES", EACCES}, {"EPERM", EPERM},   {"ENOSYS", ENOSYS}, {"ENOTSUP", ENOTSUP},
    };
    for (const auto& error : errors) {
        if (std::strlen(error.name) == length && std::strncmp(e, error.name, length) == 0) return error.value;
    }
    return 0;
}

// Whether this call fails with `error`: always, but EINTR only every other time, as a signal
// interrupts a call and its retry goes through.
bool failsNow(int error) {
    static int calls = 0;
    return error != 0 && (error != EINTR || calls++ % 2 == 0);
}

void logLine(const char* format, const char* a, const char* b = "") {
    const char* flag = std::getenv("N88CUT_INJECT_FLAG");
    if (flag == nullptr) return;
    char line[8192];
    const int n = std::snprintf(line, sizeof line, format, a, b);
    const int out = open(flag, O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) return;
    if (n > 0 && write(out, line, static_cast<size_t>(n)) < 0) {
        // the test then finds the line missing
    }
    close(out);
}

void logOffset(const char* format, long long offset) {
    char number[24];
    std::snprintf(number, sizeof number, "%lld", offset);
    logLine(format, number);
}

// Whether a signal has come that the process holds back.
bool signalPending() {
    sigset_t pending;
    sigpending(&pending);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&pending, sig) == 1) return true;
    }
    return false;
}

// The path an open descriptor has now.
const char* pathOf(int fd) {
    static char name[4096];
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, name, sizeof name - 1);
    name[n > 0 ? n : 0] = '\0';
    return name;
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void beforeOpen(const char* path) {
    const char* fifo = find("fifo", ':');  // its path runs to the end: the last action
    if (!Swapped && fifo != nullptr && std::strcmp(path, fifo + 1) == 0) {
        Swapped = true;
        unlink(path);
        mkfifo(path, 0644);
    }
}

int afterOpen(const char* path, int fd) {
    if (fd >= 0 && fd < 4096) Temporary[fd] = std::strstr(path, ".n88cut") != nullptr;
    return fd;
}

// A descriptor opened elsewhere (Wine's server) is told by the path it has.
bool temporary(int fd) {
    return fd >= 0 && fd < 4096 && (Temporary[fd] || std::strstr(pathOf(fd), ".n88cut") != nullptr);
}

// An output written in place: a regular file the tool writes that is not a temporary one, nor
// standard output or error.
bool inPlace(int fd) {
    struct stat st;
    return fd > 2 && !temporary(fd) && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

int FailedOnce = 0;  // which of the one-time failures has happened

}  // namespace

extern "C" {

#define N88CUT_OPEN(name, ...)                                                                   \
    int name(__VA_ARGS__, int flags, ...) {                                                       \
        va_list args;                                                                             \
        va_start(args, flags);                                                                    \
        const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, mode_t) : 0;      \
        va_end(args);                                                                             \
        beforeOpen(path);                                                                         \
        if ((flags & O_CREAT) != 0 && std::strstr(path, ".n88cut") != nullptr &&                  \
            failsNow(failure("fail-create"))) {                                                   \
            errno = failure("fail-create");                                                       \
            return -1;                                                                            \
        }                                                                                         \
        return afterOpen(path, N88CUT_CALL_##name);                                               \
    }
#define N88CUT_CALL_open real<int (*)(const char*, int, mode_t)>("open")(path, flags, mode)
#define N88CUT_CALL_open64 real<int (*)(const char*, int, mode_t)>("open64")(path, flags, mode)
#define N88CUT_CALL_openat real<int (*)(int, const char*, int, mode_t)>("openat")(dir, path, flags, mode)
#define N88CUT_CALL_openat64 \
    real<int (*)(int, const char*, int, mode_t)>("openat64")(dir, path, flags, mode)
N88CUT_OPEN(open, const char* path)
N88CUT_OPEN(open64, const char* path)
N88CUT_OPEN(openat, int dir, const char* path)
N88CUT_OPEN(openat64, int dir, const char* path)

// What _FORTIFY_SOURCE calls for an open whose flags the compiler cannot see.
int __open_2(const char* path, int flags) {
    beforeOpen(path);
    return afterOpen(path, real<int (*)(const char*, int)>("__open_2")(path, flags));
}
int __open64_2(const char* path, int flags) {
    beforeOpen(path);
    return afterOpen(path, real<int (*)(const char*, int)>("__open64_2")(path, flags));
}

ssize_t write(int fd, const void* data, size_t length) {
    auto realWrite = real<ssize_t (*)(int, const void*, size_t)>("write");
    if (temporary(fd) && is("park-write") && !Parked) {
        Parked = true;
        // Signals wait until the flag is written: one that came between the flag and the wait
        // would be taken and leave the wait to the hang guard.
        sigset_t all, before;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &before);
        const char* flag = std::getenv("N88CUT_INJECT_FLAG");
        if (flag != nullptr) {  // the file says which temporary file the run waits in
            char link[64], name[4096], written[4200];
            std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            const ssize_t n = readlink(link, name, sizeof name);
            // Made under another name and renamed: the test reads the flag as soon as it exists,
            // and once found it empty, under load.
            std::snprintf(written, sizeof written, "%s.part", flag);
            const int out = real<int (*)(const char*, int, mode_t)>("open")(written, O_CREAT | O_WRONLY | O_TRUNC, 0644);
            if (n > 0) realWrite(out, name, static_cast<size_t>(n));
            real<int (*)(int)>("close")(out);
            real<int (*)(const char*, const char*)>("rename")(written, flag);
        }
        // Until a signal comes: one the tool neither blocks nor catches ends it here; one it holds
        // back is pending, and one it catches cuts the sleep short. Either way, or once the flag
        // is removed (Wine takes signals for itself), the write goes on.
        sigprocmask(SIG_SETMASK, &before, nullptr);
        for (int i = 0; i < 3000 && !signalPending() && (flag == nullptr || access(flag, F_OK) == 0); ++i) {
            if (usleep(10000) != 0 && errno == EINTR) break;
        }
    }
    if (temporary(fd) && is("hup-write") && !Parked) {
        Parked = true;
        raise(SIGHUP);
    }
    if (temporary(fd) && is("short-write") && length > 1) length /= 2;
    struct stat st;
    if (is("append-write") && !Parked && fd > 2 && !temporary(fd) && fstat(fd, &st) == 0 &&
        S_ISREG(st.st_mode)) {
        Parked = true;
        const int other = real<int (*)(const char*, int, mode_t)>("open")(pathOf(fd), O_WRONLY | O_APPEND, 0);
        const char tail[100] = {'X'};
        if (other >= 0 && realWrite(other, tail, sizeof tail) < 0) {
            // the test then finds no tail to cut
        }
        real<int (*)(int)>("close")(other);
    }
    return realWrite(fd, data, length);
}

int close(int fd) {
    const bool fail = (temporary(fd) && is("fail-close")) || (inPlace(fd) && is("fail-close-in-place"));
    if (fd >= 0 && fd < 4096) Temporary[fd] = false;
    const int result = real<int (*)(int)>("close")(fd);
    if (fail) {
        errno = EIO;
        return -1;
    }
    return result;
}

int fsync(int fd) {
    struct stat st;
    const bool folder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    if (is("log-sync")) logLine("fsync %s\n", pathOf(fd));
    if ((temporary(fd) && is("fail-fsync")) || (folder && is("fail-folder-sync")) ||
        (inPlace(fd) && (is("fail-every-sync-in-place") || (is("fail-sync-in-place") && FailedOnce++ == 0)))) {
        errno = EIO;
        return -1;
    }
    return real<int (*)(int)>("fsync")(fd);
}

#define N88CUT_TRUNCATE(name, offset)                                        \
    int name(int fd, offset length) {                                       \
        if (inPlace(fd) && is("fail-truncate") && FailedOnce++ == 0) {      \
            errno = EIO;                                                    \
            return -1;                                                      \
        }                                                                   \
        return real<int (*)(int, offset)>(#name)(fd, length);               \
    }
N88CUT_TRUNCATE(ftruncate, off_t)
N88CUT_TRUNCATE(ftruncate64, off64_t)

int syncfs(int fd) {
    if (is("log-sync")) logLine("syncfs %s\n", pathOf(fd));
    return real<int (*)(int)>("syncfs")(fd);
}

int rename(const char* from, const char* to) {
    if (is("log-sync")) logLine("rename %s %s\n", from, to);
    return real<int (*)(const char*, const char*)>("rename")(from, to);
}

int fchown(int fd, uid_t owner, gid_t group) {
    if (temporary(fd) && failsNow(failure("fail-fchown"))) {
        errno = failure("fail-fchown");
        return -1;
    }
    return real<int (*)(int, uid_t, gid_t)>("fchown")(fd, owner, group);
}

// Positioned reads, and what _FORTIFY_SOURCE calls for them.
bool readFails(long long offset) {
    if (is("log-reads")) logOffset("pread %s\n", offset);
    if (!is("fail-pread")) return false;
    errno = EIO;
    return true;
}
ssize_t pread(int fd, void* buffer, size_t length, off_t offset) {
    if (readFails(offset)) return -1;
    return real<ssize_t (*)(int, void*, size_t, off_t)>("pread")(fd, buffer, length, offset);
}
ssize_t pread64(int fd, void* buffer, size_t length, off64_t offset) {
    if (readFails(offset)) return -1;
    return real<ssize_t (*)(int, void*, size_t, off64_t)>("pread64")(fd, buffer, length, offset);
}
ssize_t __pread64_chk(int fd, void* buffer, size_t length, off64_t offset, size_t room) {
    if (readFails(offset)) return -1;
    return real<ssize_t (*)(int, void*, size_t, off64_t, size_t)>("__pread64_chk")(fd, buffer, length, offset, room);
}

size_t fread(void* buffer, size_t size, size_t count, FILE* stream) {
    if (is("log-reads")) logLine("fread%s\n", "");
    return real<size_t (*)(void*, size_t, size_t, FILE*)>("fread")(buffer, size, count, stream);
}

#define N88CUT_FALLOCATE(name, offset)                                                 \
    int name(int fd, int mode, offset at, offset length) {                            \
        if (is("no-fallocate")) {                                                     \
            errno = EOPNOTSUPP;                                                       \
            return -1;                                                                \
        }                                                                             \
        return real<int (*)(int, int, offset, offset)>(#name)(fd, mode, at, length); \
    }
N88CUT_FALLOCATE(fallocate, off_t)
N88CUT_FALLOCATE(fallocate64, off64_t)

// The attribute calls the tool makes, each failing with its own "fail-NAME:ERR".
#define N88CUT_FAILS(call)                        \
    if (failsNow(failure("fail-" #call))) {      \
        errno = failure("fail-" #call);          \
        return -1;                                \
    }
ssize_t llistxattr(const char* path, char* list, size_t size) {
    N88CUT_FAILS(llistxattr)
    return real<ssize_t (*)(const char*, char*, size_t)>("llistxattr")(path, list, size);
}
ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) {
    N88CUT_FAILS(lgetxattr)
    return real<ssize_t (*)(const char*, const char*, void*, size_t)>("lgetxattr")(path, name, value, size);
}
int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    N88CUT_FAILS(fsetxattr)
    return real<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr")(fd, name, value, size, flags);
}
int fremovexattr(int fd, const char* name) {
    N88CUT_FAILS(fremovexattr)
    return real<int (*)(int, const char*)>("fremovexattr")(fd, name);
}

int getentropy(void* buffer, size_t length) {
    if (is("no-getrandom")) {
        errno = ENOSYS;
        return -1;
    }
    return real<int (*)(void*, size_t)>("getentropy")(buffer, length);
}

ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
    if (is("no-getrandom")) {
        errno = ENOSYS;
        return -1;
    }
    return real<ssize_t (*)(void*, size_t, unsigned int)>("getrandom")(buffer, length, flags);
}

}  // extern "C"

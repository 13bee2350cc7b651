#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform.h"

namespace platform {

namespace {

// The bits a new file must not have. Held here and applied by replaceFile, with the process's own
// mask cleared, so a replaced file takes the old one's bits exactly, with no second call.
mode_t Mask = 0;
uid_t Euid = static_cast<uid_t>(-1);  // unknown until startProcess

}  // namespace

void startProcess(int&, char**&) {
    // Under `ulimit -f` the write past the limit then fails with EFBIG and is reported.
    signal(SIGXFSZ, SIG_IGN);
    Mask = umask(0);
    Euid = geteuid();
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
    id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return f;
}

namespace {

// A new file of our own beside `name`, under a name no output has; -1 when none can be made.
int createTemporary(const char* name, mode_t mode, char* temp, std::size_t size) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::snprintf(temp, size, ".%s.n88cut%d", name, attempt);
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
    return Euid != static_cast<uid_t>(-1) && st.st_uid == Euid && (st.st_mode & S_IWUSR) != 0;
}

bool sameFile(const struct stat& st, const FileId& id) {
    return static_cast<std::uint64_t>(st.st_dev) == id.device &&
           static_cast<std::uint64_t>(st.st_ino) == id.index;
}

// Whether `name` is the file `id`: itself, another hard link to it, or a symbolic link to it.
bool refersTo(const char* name, const struct stat& itself, const FileId& id) {
    struct stat target;
    return S_ISLNK(itself.st_mode) ? stat(name, &target) == 0 && sameFile(target, id)
                                   : sameFile(itself, id);
}

}  // namespace

bool replaceFile(const char* name, const unsigned char* data, std::int32_t length,
                 const FileId& keep) {
    struct stat old;
    const bool exists = lstat(name, &old) == 0;
    const bool oldFile = exists && S_ISREG(old.st_mode);
    if (exists && (S_ISDIR(old.st_mode) || refersTo(name, old, keep))) return false;
    // A file that "wb" could not have opened stays the user's.
    if (oldFile && !ownWritable(old) && faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) != 0) {
        return false;
    }
    // The new file takes the old one's permission bits, as "wb" kept them; else the umask's.
    const mode_t mode = oldFile ? old.st_mode & 0777 : 0666 & ~Mask;
    char temp[300];
    int fd = createTemporary(name, mode, temp, sizeof temp);
    if (fd < 0) return false;
    bool ok = writeAll(fd, data, static_cast<std::size_t>(length));
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp, name) == 0;
    if (!ok) unlink(temp);  // by name, but only a file: unlink never removes a folder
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
    if (differ && isatty(fd) && localeIsUtf8()) {
        writeAll(fd, utf8, utf8Length);
    } else {
        writeAll(fd, sjis, sjisLength);
    }
}

const char* sjisName(const char* name) { return name; }

bool readsJapanese() {
    // "ja", "ja_JP.UTF-8", "ja_JP@..."; the terminating zero is among the characters searched.
    const char* locale = localeFor({"LC_ALL", "LC_MESSAGES", "LANG"});
    return std::strncmp(locale, "ja", 2) == 0 && std::strchr("_.@", locale[2]) != nullptr;
}

// A terminal stays open after its programs end.
bool ownsWindow() { return false; }

const char* currentFolder() {
    static char folder[4096];
    return getcwd(folder, sizeof folder) != nullptr ? folder : "";
}

void waitForEnter() {
    char c = 0;
    while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {}
}

}  // namespace platform

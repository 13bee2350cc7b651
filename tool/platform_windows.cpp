// Windows: every path goes through the UTF-16 ("W") functions, so a name outside the ANSI code
// page opens that file and no look-alike.
#define _CRT_RAND_S  // rand_s: random numbers from the system, for temporary names
#include <windows.h>  // before the other Windows headers, which need its types

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform.h"

// The runtime would expand wildcards in the narrow command line; the tool takes the path as typed.
extern "C" {
int _dowildcard = 0;
}

namespace platform {

namespace {

constexpr int MaxPath = 32768;  // the longest path Windows has, in UTF-16 units

// UTF-8 to UTF-16 into `out`; false for a path that is not valid UTF-8 or too long.
bool widen(const char* path, wchar_t* out) {
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, out, MaxPath) > 0;
}

wchar_t WidePath[MaxPath];
wchar_t WideTemp[MaxPath];

// The command line holds at most 32767 UTF-16 units; each becomes at most 3 UTF-8 bytes.
char ArgumentBytes[3 * MaxPath + MaxPath];
char* Arguments[MaxPath / 2 + 2];
const char NotUnicode[] = "\xFF";

}  // namespace

void startProcess(int& argc, char**& argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return;  // keep the runtime's own arguments
    char* at = ArgumentBytes;
    const char* end = ArgumentBytes + sizeof ArgumentBytes;
    int i = 0;
    for (; i < count && i < MaxPath / 2; ++i) {
        int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide[i], -1, at,
                                    static_cast<int>(end - at), nullptr, nullptr);
        if (n <= 0 && GetLastError() == ERROR_NO_UNICODE_TRANSLATION) {
            // A lone surrogate (legal in an NTFS name) would become U+FFFD and name another file.
            // A byte that is never UTF-8 instead: no file opens by it.
            n = 2;
            std::memcpy(at, NotUnicode, 2);
        }
        if (n <= 0) break;
        Arguments[i] = at;
        at += n;
    }
    LocalFree(wide);
    Arguments[i] = nullptr;
    argc = i;
    argv = Arguments;
}

namespace {

// Which file a handle is: the volume and the 128-bit file ID where the file system has them (NTFS,
// ReFS), else the volume serial and the 64-bit index; and its size, times and attributes.
bool describe(HANDLE h, FileId& id, DWORD& attributes, DWORD& links) {
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info) ||
        !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
        return false;
    }
    FILE_ID_INFO wide;
    if (GetFileInformationByHandleEx(h, FileIdInfo, &wide, sizeof wide)) {
        id.device = wide.VolumeSerialNumber;
        std::memcpy(id.index, wide.FileId.Identifier, sizeof id.index);
    } else {
        id.device = info.dwVolumeSerialNumber;
        id.index[0] = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        id.index[1] = 0;
    }
    id.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                        info.nFileSizeLow);
    id.modified = basic.LastWriteTime.QuadPart;
    id.changed = basic.ChangeTime.QuadPart;
    attributes = info.dwFileAttributes;
    links = info.nNumberOfLinks;
    return true;
}

bool sameStamp(const FileId& a, const FileId& b) {
    return a.size == b.size && a.modified == b.modified && a.changed == b.changed;
}

}  // namespace

std::FILE* openImage(const char* path, FileId& id) {
    if (!widen(path, WidePath)) return nullptr;
    DWORD attributes = GetFileAttributesW(WidePath);
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return nullptr;
    }
    // An emulator may hold the image open for writing: share that, and notice what it does.
    HANDLE h = CreateFileW(WidePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    // What opened may not be what was checked: only a file on a disk is an image.
    DWORD links = 0;
    int fd = -1;
    if (GetFileType(h) == FILE_TYPE_DISK && describe(h, id, attributes, links) &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    }
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, "rb");
    if (f == nullptr) {
        _close(fd);
        return nullptr;
    }
    id.handle = reinterpret_cast<std::intptr_t>(h);
    return f;
}

std::int32_t readImageAt(const FileId& image, std::int64_t offset, unsigned char* dest,
                         std::int32_t count) {
    std::int32_t done = 0;
    while (done < count) {
        OVERLAPPED at{};  // on a handle opened for synchronous reads: the offset to read from
        at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset + done));
        at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset + done) >> 32);
        DWORD n = 0;
        if (!ReadFile(reinterpret_cast<HANDLE>(image.handle), dest + done,
                      static_cast<DWORD>(count - done), &n, &at)) {
            return GetLastError() == ERROR_HANDLE_EOF ? done : -1;
        }
        if (n == 0) break;
        done += static_cast<std::int32_t>(n);
    }
    return done;
}

bool unchanged(const FileId& image) {
    FileId now;
    DWORD attributes = 0, links = 0;
    return describe(reinterpret_cast<HANDLE>(image.handle), now, attributes, links) &&
           sameStamp(now, image);
}

namespace {

// A signal that ends the run (Ctrl-C, Ctrl-Break, the window closed) waits while a file is half
// made. The system calls the handler on a thread of its own; the process ends when it returns.
SRWLOCK WindowLock = SRWLOCK_INIT;
volatile LONG InWindow = 0;
bool Interrupted = false;

BOOL WINAPI onConsoleEvent(DWORD) {
    AcquireSRWLockExclusive(&WindowLock);
    Interrupted = true;
    ReleaseSRWLockExclusive(&WindowLock);
    while (InterlockedCompareExchange(&InWindow, 0, 0) != 0) Sleep(1);
    return FALSE;  // the default handler ends the process
}

void openWindow() {
    static bool caught = false;
    if (!caught) caught = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
    AcquireSRWLockExclusive(&WindowLock);
    const bool ending = Interrupted;
    if (!ending) InterlockedExchange(&InWindow, 1);
    ReleaseSRWLockExclusive(&WindowLock);
    if (ending) Sleep(INFINITE);  // the handler is ending the process: start no new file
}

void closeWindow() { InterlockedExchange(&InWindow, 0); }

// A temporary name nobody can guess or use up beforehand.
HANDLE createTemporary(const char* name) {
    char temp[300];
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned int high = 0, low = 0;
        if (rand_s(&high) != 0 || rand_s(&low) != 0) return INVALID_HANDLE_VALUE;
        std::snprintf(temp, sizeof temp, ".%s.n88cut%08x%08x", name, high, low);
        if (!widen(temp, WideTemp)) return INVALID_HANDLE_VALUE;
        HANDLE h = CreateFileW(WideTemp, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return h;
    }
    return INVALID_HANDLE_VALUE;
}

// The file's bytes reach the disk, not just the cache, before it takes the old file's place.
bool syncToDisk(HANDLE h) { return FlushFileBuffers(h) != 0; }

bool writeAll(HANDLE h, const unsigned char* data, std::int32_t length) {
    while (length > 0) {
        DWORD n = 0;
        if (!WriteFile(h, data, static_cast<DWORD>(length), &n, nullptr) || n == 0) return false;
        data += n;
        length -= static_cast<std::int32_t>(n);
    }
    return true;
}

// What the output name holds now, a link followed: which file, its attributes and links.
struct Existing {
    DWORD attributes;  // of the name itself; or invalid,
    bool absent;       // with nothing of that name
    bool dangling;     // a link to nothing
    bool known;        // the file could be told; else in doubt
    bool plain;        // a file under this very name, not reached through a link
    DWORD links;
    FileId id;
};

wchar_t FullPath[MaxPath];
wchar_t FullTemp[MaxPath];
wchar_t FinalPath[MaxPath];

// Whether `path` names the file `h` itself rather than a link to it. Windows marks its links as
// reparse points; Wine shows a Unix symbolic link as the file it points to, and only the path the
// system resolves it to tells them apart. A name in another case counts as another name: safe.
bool reachedDirectly(HANDLE h, const wchar_t* path) {
    const DWORD n = GetFinalPathNameByHandleW(h, FinalPath, MaxPath, FILE_NAME_NORMALIZED);
    if (n == 0 || n >= MaxPath || GetFullPathNameW(path, MaxPath, FullPath, nullptr) == 0) return false;
    const wchar_t* final = FinalPath;
    if (std::wcsncmp(final, L"\\\\?\\UNC\\", 8) == 0) {
        return FullPath[0] == L'\\' && std::wcscmp(final + 7, FullPath + 1) == 0;  // \\server\share
    }
    if (std::wcsncmp(final, L"\\\\?\\", 4) == 0) final += 4;
    return std::wcscmp(final, FullPath) == 0;
}

Existing inspect(const wchar_t* path) {
    Existing e{};
    e.attributes = GetFileAttributesW(path);
    if (e.attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        e.absent = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        return e;
    }
    // No access asked: only the file's identity is read, whatever its sharing mode.
    HANDLE h = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const DWORD error = GetLastError();
    DWORD followed = 0;
    e.known = describe(h, e.id, followed, e.links);
    e.plain = e.known && (e.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && reachedDirectly(h, path);
    e.dangling = h == INVALID_HANDLE_VALUE &&
                 (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return e;
}

// Whether the name may be the image: the same file ID on the same volume with the image's size
// (Wine gives every Unix file system one volume serial, so a file elsewhere may share the ID); the
// same ID, size and times on any volume; or, where IDs cannot be trusted, the same volume, size and
// times.
bool mayBeImage(const Existing& e, const FileId& image) {
    if (e.dangling) return false;
    if (!e.known) return true;
    const bool sameId = std::memcmp(e.id.index, image.index, sizeof image.index) == 0;
    const bool sameVolume = e.id.device == image.device;
    // The image's ID with its size and times is the image on any volume (Wine shows an overlay's
    // merged view of it under another one).
    return (sameVolume && sameId && e.id.size == image.size) ||
           ((sameVolume || sameId) && sameStamp(e.id, image));
}

// Where no new file can be what the old one was, the old file itself is written, as "wb" wrote it:
// whole, or reported. Never through a link, and never a file that another name also holds.
// Room for `length` bytes, taken before the old bytes are written over, so that a full disk
// refuses the write instead of cutting it short.
bool reserve(HANDLE h, std::int64_t size, std::int32_t length) {
    if (length <= size) return true;
    FILE_ALLOCATION_INFO room{};
    room.AllocationSize.QuadPart = length;
    return SetFileInformationByHandle(h, FileAllocationInfo, &room, sizeof room) != 0;
}

bool writeInPlace(const wchar_t* path, const unsigned char* data, std::int32_t length,
                  const Existing& old) {
    if (!old.plain || old.links != 1) return false;
    HANDLE h = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    FileId now;
    DWORD attributes = 0, links = 0;
    // A step that would change nothing is not taken (SetEndOfFile on a file of that size).
    bool ok = describe(h, now, attributes, links) &&
              std::memcmp(now.index, old.id.index, sizeof now.index) == 0 && links == 1 &&
              reserve(h, now.size, length) && writeAll(h, data, length) &&
              (now.size == length || SetEndOfFile(h) != 0) && syncToDisk(h);
    if (h != INVALID_HANDLE_VALUE) ok = CloseHandle(h) != 0 && ok;
    return ok;
}

// The attributes a replacement takes over from the old file (ReplaceFileW does too, where the
// file system lets it; Wine's does not).
constexpr DWORD Carried = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

bool takeAttributes(HANDLE h, DWORD attributes) {
    FILE_BASIC_INFO basic{};  // times of 0 stay as they are
    basic.FileAttributes = (attributes & Carried) != 0 ? attributes & Carried : FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) != 0;
}

// A rename that is on the disk when it returns.
bool moveOver(const wchar_t* from, const wchar_t* to) {
    return MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// ReplaceFileW has no write-through: the file under its new name is flushed after it.
bool syncName(const wchar_t* path) {
    HANDLE h = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = syncToDisk(h);
    return CloseHandle(h) != 0 && ok;
}

// The new file, complete in WideTemp, takes the old one's place: ReplaceFileW keeps the old file's
// attributes, ACL and streams. Where it cannot remove the old file, the old file is written in place.
bool putInPlaceOf(const Existing& old, const unsigned char* data, std::int32_t length) {
    if (GetFullPathNameW(WidePath, MaxPath, FullPath, nullptr) == 0 ||
        GetFullPathNameW(WideTemp, MaxPath, FullTemp, nullptr) == 0) {
        return false;
    }
    if (ReplaceFileW(FullPath, FullTemp, nullptr, 0, nullptr, nullptr)) return syncName(WidePath);
    const DWORD error = GetLastError();
    // The old file is gone already; the new one is still under its temporary name.
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT || error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        return moveOver(WideTemp, WidePath);
    }
    DeleteFileW(WideTemp);
    // Only where the old file may not be removed is it written in place; any other failure keeps it.
    return (error == ERROR_ACCESS_DENIED || error == ERROR_UNABLE_TO_REMOVE_REPLACED) &&
           writeInPlace(WidePath, data, length, old);
}

}  // namespace

Outcome replaceFile(const char* name, const unsigned char* data, std::int32_t length,
                    const FileId& image) {
    if (!widen(name, WidePath)) return Outcome::Kept;
    const Existing old = inspect(WidePath);
    if (old.attributes == INVALID_FILE_ATTRIBUTES) {
        if (!old.absent) return Outcome::Kept;  // in doubt: kept
    } else if ((old.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0 ||
               mayBeImage(old, image)) {
        return Outcome::Kept;  // a folder is never touched; a read-only file would have refused "wb" too
    }
    // A link is replaced, never written through; a plain old file is replaced keeping what it had.
    const bool plain = old.attributes != INVALID_FILE_ATTRIBUTES && old.plain;
    openWindow();
    bool ok = false;
    HANDLE h = createTemporary(name);
    if (h == INVALID_HANDLE_VALUE) {
        // A folder that refuses new files; a full disk or any other failure keeps the old file.
        ok = plain && GetLastError() == ERROR_ACCESS_DENIED && writeInPlace(WidePath, data, length, old);
    } else {
        ok = writeAll(h, data, length) && (!plain || takeAttributes(h, old.attributes)) && syncToDisk(h);
        ok = CloseHandle(h) != 0 && ok;
        if (ok) {
            // Plain rename refuses an existing target here.
            ok = plain ? putInPlaceOf(old, data, length) : moveOver(WideTemp, WidePath);
        }
        if (!ok) DeleteFileW(WideTemp);
    }
    closeWindow();
    return ok ? Outcome::Written : Outcome::Kept;
}

// Each rename above was written through.
bool syncFolder() { return true; }

namespace {

// A message's bytes with each line feed as CR LF, and the same as UTF-16 for the console.
char Lines[2 * (3 * MaxPath + 1024)];
wchar_t ConsoleText[2 * (3 * MaxPath + 1024)];

std::size_t withCrLf(const char* text, std::size_t length) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < length && n + 2 <= sizeof Lines; ++i) {
        if (text[i] == '\n') Lines[n++] = '\r';
        Lines[n++] = text[i];
    }
    return n;
}

}  // namespace

void writeMessage(Stream stream, const char* sjis, std::size_t sjisLength, const char* utf8,
                  std::size_t utf8Length) {
    HANDLE h = GetStdHandle(stream == Stream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD mode = 0, written = 0;
    if (GetConsoleMode(h, &mode)) {
        // The console shows UTF-16 on any code page; bytes would pass through the ANSI one.
        std::size_t n = withCrLf(utf8, utf8Length);
        int units = MultiByteToWideChar(CP_UTF8, 0, Lines, static_cast<int>(n), ConsoleText,
                                        static_cast<int>(sizeof ConsoleText / sizeof ConsoleText[0]));
        if (units > 0) WriteConsoleW(h, ConsoleText, static_cast<DWORD>(units), &written, nullptr);
        return;
    }
    std::size_t n = withCrLf(sjis, sjisLength);
    WriteFile(h, Lines, static_cast<DWORD>(n), &written, nullptr);
}

namespace {

// A character outside the BMP is two UTF-16 units, which would become two '?': one '?' for it
// instead, as 932 has none of them.
void onePerCharacter(wchar_t* text) {
    wchar_t* to = text;
    for (const wchar_t* at = text; *at != 0; ++at) {
        if (IS_HIGH_SURROGATE(at[0]) && IS_LOW_SURROGATE(at[1])) {
            *to++ = L'?';
            ++at;
        } else {
            *to++ = *at;
        }
    }
    *to = 0;
}

}  // namespace

const char* sjisName(const char* name) {
    static wchar_t wide[MaxPath];
    static char bytes[2 * MaxPath];
    if (MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, MaxPath) <= 0) return "?";
    onePerCharacter(wide);
    // WC_NO_BEST_FIT_CHARS: a character 932 lacks becomes '?', never a look-alike ("A" for "Ä").
    if (WideCharToMultiByte(932, WC_NO_BEST_FIT_CHARS, wide, -1, bytes, sizeof bytes, "?", nullptr) <= 0) {
        return "?";
    }
    return bytes;
}

bool personReads(Stream stream) {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(stream == Stream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE),
                          &mode) != 0;
}

const char* nameFromSjis(const char* sjis) {
    static wchar_t wide[64];
    static char utf8[256];
    // Code page 932 has a character for every byte it leaves alone; the rest becomes '?'.
    const int units = MultiByteToWideChar(932, 0, sjis, -1, wide, 64);
    if (units <= 0 || WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8, sizeof utf8, nullptr, nullptr) <= 0) {
        return "?";
    }
    return utf8;
}

bool readsJapanese() { return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_JAPANESE; }

// A console nobody sees (CREATE_NO_WINDOW from a program's front end, a hidden window from a
// script or the Task Scheduler) is no window to hold: waiting there would hang the caller. Whether
// the window is visible is not asked: Windows Terminal's pseudo-console window never is.
bool consoleShown() {
    STARTUPINFOW start{};
    start.cb = sizeof start;
    GetStartupInfoW(&start);
    const bool hidden = (start.dwFlags & STARTF_USESHOWWINDOW) != 0 && start.wShowWindow == SW_HIDE;
    return GetConsoleWindow() != nullptr && !hidden;
}

bool onWindows() { return true; }

bool ownsWindow() {
    DWORD processes[2], mode;
    return GetConsoleProcessList(processes, 2) == 1 && consoleShown() &&
           GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) &&
           GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode);
}

const char* currentFolder() {
    static wchar_t wide[MaxPath];
    static char folder[3 * MaxPath];
    DWORD n = GetCurrentDirectoryW(MaxPath, wide);
    if (n == 0 || n >= MaxPath ||
        WideCharToMultiByte(CP_UTF8, 0, wide, -1, folder, sizeof folder, nullptr, nullptr) <= 0) {
        return "";
    }
    return folder;
}

void waitForEnter() {
    wchar_t typed[64];
    DWORD n = 0;
    while (ReadConsoleW(GetStdHandle(STD_INPUT_HANDLE), typed, 64, &n, nullptr) && n > 0) {
        for (DWORD i = 0; i < n; ++i) {
            if (typed[i] == L'\r' || typed[i] == L'\n') return;
        }
    }
}

}  // namespace platform

// Windows: the process, the console and the image; platform_windows_files.cpp writes the files.
// Every path goes through the UTF-16 ("W") functions, so a name outside the ANSI code page opens
// that file and no look-alike.
#include <windows.h>  // before the other Windows headers, which need its types

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform.h"
#include "platform_windows.h"

// The runtime would expand wildcards in the narrow command line; the tool takes the path as typed.
extern "C" {
int _dowildcard = 0;
}

namespace platform {

namespace windows {

bool widen(const char* path, wchar_t* out) {
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, out, MaxPath) > 0;
}

// The volume and the 128-bit file ID where the file system has them (NTFS, ReFS), else the volume
// serial and the 64-bit index.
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

}  // namespace windows

using windows::MaxPath;
using windows::describe;
using windows::sameStamp;
using windows::widen;

namespace {

wchar_t ImagePath[MaxPath];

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

std::FILE* openImage(const char* path, FileId& id) {
    if (!widen(path, ImagePath)) return nullptr;
    DWORD attributes = GetFileAttributesW(ImagePath);
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return nullptr;
    }
    // An emulator may hold the image open for writing: share that, and notice what it does.
    HANDLE h = CreateFileW(ImagePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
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

bool writeMessage(Stream stream, const char* sjis, std::size_t sjisLength, const char* utf8,
                  std::size_t utf8Length) {
    HANDLE h = GetStdHandle(stream == Stream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD mode = 0, written = 0;
    if (GetConsoleMode(h, &mode)) {
        // The console shows UTF-16 on any code page; bytes would pass through the ANSI one.
        std::size_t n = withCrLf(utf8, utf8Length);
        int units = MultiByteToWideChar(CP_UTF8, 0, Lines, static_cast<int>(n), ConsoleText,
                                        static_cast<int>(sizeof ConsoleText / sizeof ConsoleText[0]));
        return units > 0 && WriteConsoleW(h, ConsoleText, static_cast<DWORD>(units), &written, nullptr) &&
               written == static_cast<DWORD>(units);
    }
    std::size_t n = withCrLf(sjis, sjisLength);
    return WriteFile(h, Lines, static_cast<DWORD>(n), &written, nullptr) && written == n;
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

// Arguments arrive as UTF-8 from the UTF-16 command line.
const char* fileNameForPerson(const char* name) { return name; }

namespace {

HANDLE Search = INVALID_HANDLE_VALUE;
WIN32_FIND_DATAW Found;
wchar_t Pattern[MaxPath];
const wchar_t* NamePattern;  // the pattern after its folder
char Match[3 * MaxPath + 4];
std::size_t FolderBytes;  // the pattern's folder, before the matched names

bool sameLetter(wchar_t a, wchar_t b) { return CompareStringOrdinal(&a, 1, &b, 1, TRUE) == CSTR_EQUAL; }

// Whether a long name matches the pattern itself: '*' any run, '?' one character, and a final
// ".*" also a name without an extension, as "*.*" takes every name.
bool nameMatches(const wchar_t* pattern, const wchar_t* name) {
    const wchar_t* star = nullptr;
    const wchar_t* resume = nullptr;
    while (*name != 0) {
        if (*pattern == L'*') {
            star = pattern++;
            resume = name;
        } else if (*pattern != 0 && (*pattern == L'?' || sameLetter(*pattern, *name))) {
            ++pattern;
            ++name;
        } else if (star != nullptr) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    if (pattern[0] == L'.' && pattern[1] == L'*') pattern += 2;
    while (*pattern == L'*') ++pattern;
    return *pattern == 0;
}

// The next file of the search, skipping folders; null, the search closed, after the last. A search
// matches short 8.3 names too, so "*.d88" finds "old.d88bak" by "OLD~1.D88": a file with a short
// name counts only when its own name matches.
const char* matched(bool first) {
    while (first || FindNextFileW(Search, &Found) != 0) {
        first = false;
        if ((Found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        if (Found.cAlternateFileName[0] != 0 && !nameMatches(NamePattern, Found.cFileName)) continue;
        char* at = Match + FolderBytes;
        const int room = static_cast<int>(Match + sizeof Match - at);
        if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, Found.cFileName, -1, at, room, nullptr,
                                nullptr) > 0) {
            return Match;
        }
        // A name with a lone surrogate: no UTF-8 names it, and no other file must be opened.
    }
    FindClose(Search);
    Search = INVALID_HANDLE_VALUE;
    return nullptr;
}

}  // namespace

bool isPattern(const char* argument) { return std::strpbrk(argument, "*?") != nullptr; }

// As Windows programs do for cmd.exe, which leaves wildcards to them: the names a folder's search
// finds, in its order (by name on NTFS), with the pattern's folder before each.
const char* firstMatch(const char* argument) {
    if (Search != INVALID_HANDLE_VALUE) FindClose(Search);
    Search = INVALID_HANDLE_VALUE;
    const std::size_t length = std::strlen(argument);
    if (!isPattern(argument) || length >= sizeof Match - 4 || !widen(argument, Pattern)) return argument;
    // The standard information holds the short name, which tells how the file matched.
    Search = FindFirstFileExW(Pattern, FindExInfoStandard, &Found, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
    if (Search == INVALID_HANDLE_VALUE) return argument;
    FolderBytes = length;
    while (FolderBytes > 0 && std::strchr("\\/:", argument[FolderBytes - 1]) == nullptr) --FolderBytes;
    NamePattern = Pattern + std::wcslen(Pattern);
    while (NamePattern > Pattern && std::wcschr(L"\\/:", NamePattern[-1]) == nullptr) --NamePattern;
    std::memcpy(Match, argument, FolderBytes);
    const char* path = matched(true);
    return path != nullptr ? path : argument;  // folders only: said as the pattern
}

const char* nextMatch() { return Search != INVALID_HANDLE_VALUE ? matched(false) : nullptr; }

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

// Windows: every path goes through the UTF-16 ("W") functions, so a name outside the ANSI code
// page opens that file and no look-alike.
#include <windows.h>  // before the other Windows headers, which need its types

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>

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

bool identity(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) {
    return h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info) != 0;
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

std::FILE* openImage(const char* path, FileId& id) {
    if (!widen(path, WidePath)) return nullptr;
    DWORD attributes = GetFileAttributesW(WidePath);
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return nullptr;
    }
    HANDLE h = CreateFileW(WidePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    // What opened may not be what was checked: only a file on a disk is an image.
    BY_HANDLE_FILE_INFORMATION info;
    int fd = -1;
    if (GetFileType(h) == FILE_TYPE_DISK && identity(h, info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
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
    id = {info.dwVolumeSerialNumber,
          (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    return f;
}

namespace {

bool isSameFile(const FileId& id, const char* name) {
    if (!widen(name, WidePath)) return false;
    // No access asked: only the file's identity is read, whatever its sharing mode.
    HANDLE h = CreateFileW(WidePath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION info;
    bool same = identity(h, info) && info.dwVolumeSerialNumber == id.device &&
                ((static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow) == id.index;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return same;
}

HANDLE createTemporary(const char* name) {
    char temp[300];
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::snprintf(temp, sizeof temp, ".%s.n88cut%d", name, attempt);
        if (!widen(temp, WideTemp)) return INVALID_HANDLE_VALUE;
        HANDLE h = CreateFileW(WideTemp, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return h;
    }
    return INVALID_HANDLE_VALUE;
}

bool writeAll(HANDLE h, const unsigned char* data, std::int32_t length) {
    while (length > 0) {
        DWORD n = 0;
        if (!WriteFile(h, data, static_cast<DWORD>(length), &n, nullptr) || n == 0) return false;
        data += n;
        length -= static_cast<std::int32_t>(n);
    }
    return true;
}

}  // namespace

bool replaceFile(const char* name, const unsigned char* data, std::int32_t length,
                 const FileId& keep) {
    if (isSameFile(keep, name) || !widen(name, WidePath)) return false;
    DWORD attributes = GetFileAttributesW(WidePath);
    // A folder is never touched; a read-only file would have refused "wb" too.
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
        return false;
    }
    HANDLE h = createTemporary(name);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = writeAll(h, data, length);
    ok = CloseHandle(h) != 0 && ok;
    // Plain rename refuses an existing target here.
    ok = ok && MoveFileExW(WideTemp, WidePath, MOVEFILE_REPLACE_EXISTING) != 0;
    if (!ok) DeleteFileW(WideTemp);
    return ok;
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

const char* sjisName(const char* name) {
    static wchar_t wide[MaxPath];
    static char bytes[2 * MaxPath];
    // WC_NO_BEST_FIT_CHARS: a character 932 lacks becomes '?', never a look-alike ("A" for "Ä").
    if (MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, MaxPath) <= 0 ||
        WideCharToMultiByte(932, WC_NO_BEST_FIT_CHARS, wide, -1, bytes, sizeof bytes, "?", nullptr) <= 0) {
        return "?";
    }
    return bytes;
}

bool readsJapanese() { return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_JAPANESE; }

bool ownsWindow() {
    DWORD processes[2], mode;
    return GetConsoleProcessList(processes, 2) == 1 &&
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

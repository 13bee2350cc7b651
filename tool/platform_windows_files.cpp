// Windows: writing the four files. Every path goes through the UTF-16 ("W") functions.
#define _CRT_RAND_S  // rand_s: random numbers from the system, for temporary names
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform.h"
#include "platform_windows.h"

namespace platform {

using windows::MaxPath;
using windows::describe;
using windows::sameStamp;
using windows::widen;

namespace {

wchar_t WidePath[MaxPath];
wchar_t WideTemp[MaxPath];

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

// Room for `length` bytes, taken before the old bytes are written over, so that a full disk
// refuses the write instead of cutting it short.
bool reserve(HANDLE h, std::int64_t size, std::int32_t length) {
    if (length <= size) return true;
    FILE_ALLOCATION_INFO room{};
    room.AllocationSize.QuadPart = length;
    return SetFileInformationByHandle(h, FileAllocationInfo, &room, sizeof room) != 0;
}

bool setLength(HANDLE h, std::int64_t length) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = length;
    return SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end) != 0;
}

// The old bytes of a file written in place, to put back if the write fails part-way. Outputs are
// at most 5,120 bytes; an old file longer than this is kept, not written in place.
unsigned char OldBytes[64 * 1024];

// How many of the first `length` bytes of a file a transfer moved: `step(done, count, at, n)`
// moves what it can of the `count` bytes at offset `done`, up to a failure or the end of the file.
template <typename Step>
std::int64_t moved(std::int64_t length, Step step) {
    std::int64_t done = 0;
    while (done < length) {
        OVERLAPPED at{};  // on a handle opened for synchronous transfers: the offset
        at.Offset = static_cast<DWORD>(done);
        DWORD n = 0;
        if (!step(done, static_cast<DWORD>(length - done), &at, &n) || n == 0) break;
        done += n;
    }
    return done;
}

// After a write in place failed part-way (a size limit, a full disk, an I/O error): the old bytes
// it may have changed, [0, touched), back where they were, the file at its old length again, and
// on the disk.
bool putBack(HANDLE h, std::int64_t size, std::int64_t touched) {
    const auto back = [&](std::int64_t done, DWORD count, OVERLAPPED* at, DWORD* n) {
        return WriteFile(h, OldBytes + done, count, n, at) != 0;
    };
    LARGE_INTEGER now{};
    return moved(touched, back) == touched && GetFileSizeEx(h, &now) &&
           (now.QuadPart == size || setLength(h, size)) && syncToDisk(h);
}

// Where no new file can be what the old one was, the old file itself is written, as "wb" wrote it:
// whole, or with its old bytes put back, or said to be neither. Never through a link, never a file
// that another name also holds, and never one whose old bytes could not be kept first.
Outcome writeInPlace(const wchar_t* path, const unsigned char* data, std::int32_t length,
                     const Existing& old) {
    if (!old.plain || old.links != 1) return Outcome::Kept;
    // Shared with readers alone: nobody else writes it meanwhile.
    HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Outcome::Kept;
    FileId now;
    DWORD attributes = 0, links = 0;
    const auto keep = [&](std::int64_t done, DWORD count, OVERLAPPED* at, DWORD* n) {
        return ReadFile(h, OldBytes + done, count, n, at) != 0;
    };
    const bool ready = describe(h, now, attributes, links) &&
                       std::memcmp(now.index, old.id.index, sizeof now.index) == 0 && links == 1 &&
                       now.size <= static_cast<std::int64_t>(sizeof OldBytes) &&
                       moved(now.size, keep) == now.size && reserve(h, now.size, length);
    if (!ready) {
        CloseHandle(h);
        return Outcome::Kept;
    }
    // From the first byte written on, a failure puts the old bytes back.
    const std::int64_t written = moved(length, [&](std::int64_t done, DWORD count, OVERLAPPED* at, DWORD* n) {
        return WriteFile(h, data + done, count, n, at) != 0;
    });
    // A step that would change nothing is not taken (cutting a file to the length it has).
    if (written == length && (now.size == length || setLength(h, length)) && syncToDisk(h)) {
        return CloseHandle(h) != 0 ? Outcome::Written : Outcome::Damaged;
    }
    // Once cut to the new length, every old byte may be missing.
    const std::int64_t touched = written == length ? now.size : std::min<std::int64_t>(written, now.size);
    const bool restored = putBack(h, now.size, touched);
    return CloseHandle(h) != 0 && restored ? Outcome::Kept : Outcome::Damaged;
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
// attributes, ACL and streams. Where it may not remove the old file, the old file is written in
// place; any other failure (another program holding it open, say) keeps it.
Outcome putInPlaceOf(const Existing& old, const unsigned char* data, std::int32_t length) {
    if (GetFullPathNameW(WidePath, MaxPath, FullPath, nullptr) == 0 ||
        GetFullPathNameW(WideTemp, MaxPath, FullTemp, nullptr) == 0) {
        return Outcome::Kept;
    }
    if (ReplaceFileW(FullPath, FullTemp, nullptr, 0, nullptr, nullptr)) {
        return syncName(WidePath) ? Outcome::Written : Outcome::NotSynced;
    }
    const DWORD error = GetLastError();
    // The old file is gone already; the new one is still under its temporary name.
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT || error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        if (moveOver(WideTemp, WidePath)) return Outcome::Written;
        DeleteFileW(WideTemp);
        return Outcome::Damaged;
    }
    DeleteFileW(WideTemp);
    return error == ERROR_ACCESS_DENIED || error == ERROR_UNABLE_TO_REMOVE_REPLACED
               ? writeInPlace(WidePath, data, length, old)
               : Outcome::Kept;
}

// The current folder, locked from the first file a run writes until syncFolder: two runs into one
// folder take turns, so that it ends with one run's four files, never a mix of two disks. No
// handle to the folder can lock it: every process whose current folder it is (this one, the
// cmd.exe that started it) holds it open sharing only reads and writes, and Explorer watches it
// so. A mutex named by the folder's volume and file ID does, on this machine; where none can be
// had, runs go on as they did.
HANDLE Folder = nullptr;

void lockFolder() {
    if (Folder != nullptr) return;
    HANDLE h = CreateFileW(L".", FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    FileId id{};
    DWORD attributes = 0, links = 0;
    const bool known = describe(h, id, attributes, links);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (!known) return;
    // Every session's runs, where the system lets us name one for all (an app container does not).
    for (const char* scope : {"Global", "Local"}) {
        char name[96];
        wchar_t wide[96];
        std::snprintf(name, sizeof name, "%s\\n88cut-%016llx-%016llx%016llx", scope,
                      static_cast<unsigned long long>(id.device), static_cast<unsigned long long>(id.index[1]),
                      static_cast<unsigned long long>(id.index[0]));
        if (MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, 96) > 0) Folder = CreateMutexW(nullptr, FALSE, wide);
        if (Folder != nullptr) break;
    }
    // A run that ended holding it (killed) leaves it abandoned: ours then.
    if (Folder != nullptr && WaitForSingleObject(Folder, INFINITE) == WAIT_FAILED) {
        CloseHandle(Folder);
        Folder = nullptr;
    }
}

}  // namespace

Outcome replaceFile(const char* name, const unsigned char* data, std::int32_t length,
                    const FileId& image) {
    if (!widen(name, WidePath)) return Outcome::Kept;
    lockFolder();  // before the window: a run waiting for its turn can still be stopped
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
    Outcome outcome = Outcome::Kept;
    HANDLE h = createTemporary(name);
    if (h == INVALID_HANDLE_VALUE) {
        // A folder that refuses new files; a full disk or any other failure keeps the old file.
        if (plain && GetLastError() == ERROR_ACCESS_DENIED) outcome = writeInPlace(WidePath, data, length, old);
    } else {
        bool ok = writeAll(h, data, length) && (!plain || takeAttributes(h, old.attributes)) && syncToDisk(h);
        ok = CloseHandle(h) != 0 && ok;
        if (!ok) {
            DeleteFileW(WideTemp);
        } else if (plain) {
            outcome = putInPlaceOf(old, data, length);
        } else if (moveOver(WideTemp, WidePath)) {  // plain rename refuses an existing target here
            outcome = Outcome::Written;
        } else {
            DeleteFileW(WideTemp);
        }
    }
    closeWindow();
    return outcome;
}

// Each rename above was written through; the folder is another run's from here.
bool syncFolder() {
    if (Folder != nullptr) {
        ReleaseMutex(Folder);
        CloseHandle(Folder);
        Folder = nullptr;
    }
    return true;
}

}  // namespace platform

// What the tool needs of the operating system, one small function each. platform_posix.cpp and
// platform_windows.cpp implement them; a build compiles exactly one. Paths are UTF-8.
#ifndef N88CUT_PLATFORM_H
#define N88CUT_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace platform {

// Readies the process: the arguments as UTF-8 (on Windows from the UTF-16 command line), a
// file-size limit that fails a write instead of killing the process, and the creation mask
// taken over by replaceFile.
void startProcess(int& argc, char**& argv);

// Which file is which: the device (volume) and the file's number on it.
struct FileId {
    std::uint64_t device;
    std::uint64_t index;
};

// Opens the image for binary reading and tells which file it is. Only a regular file is opened:
// a FIFO, socket, device or folder fails at once, without blocking and without the side effects
// of opening it.
std::FILE* openImage(const char* path, FileId& id);

// Replaces `name` in the current folder with `length` bytes: written whole to a new file beside it,
// then renamed over it, so the old file stays unless the new one is complete. A link or FIFO of
// that name is replaced, never written through. False, with nothing changed, when `name` is the
// file `keep` (under any name or link), a folder, a file the user may not write, or on any failure.
bool replaceFile(const char* name, const unsigned char* data, std::int32_t length,
                 const FileId& keep);

enum class Stream { Output, Error };

// Writes one message in one piece, so that a log shared by both streams keeps the order. Captured
// (a file, a pipe) it is the Shift_JIS bytes exactly; read by a person (a terminal whose locale
// is UTF-8, a Windows console) it is the same text in a form the screen shows.
void writeMessage(Stream stream, const char* sjis, std::size_t sjisLength, const char* utf8,
                  std::size_t utf8Length);

// A name (the program's own path, say) as it goes into a Shift_JIS message: on Windows its
// characters in code page 932, '?' for any that it lacks; elsewhere the bytes as given.
const char* sjisName(const char* name);

// Whether the user reads Japanese: the locale's language (POSIX), the user's display language
// (Windows).
bool readsJapanese();

// Whether the program has a console window of its own that closes when it ends: on Windows, the
// only process on its console, with its input and output there (a double-click, a file dropped
// on it). Never from a terminal, a pipe, a file or a script.
bool ownsWindow();
// The current folder as the user writes it, UTF-8; empty when it cannot be told.
const char* currentFolder();
// Returns once the user has pressed Enter in that window.
void waitForEnter();

}  // namespace platform

#endif

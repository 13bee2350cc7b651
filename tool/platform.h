// What the tool needs of the operating system, one small function each. platform_posix.cpp and
// platform_windows.cpp implement them; a build compiles exactly one. Paths are UTF-8.
#ifndef N88CUT_PLATFORM_H
#define N88CUT_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace platform {

// Readies the process: the arguments as UTF-8 (on Windows from the UTF-16 command line), a
// file-size limit and a closed pipe that fail a write instead of ending the process.
void startProcess(int& argc, char**& argv);

// Which file is which, and how it stood when it was opened.
struct FileId {
    std::uint64_t device;    // the device (Windows: the volume)
    std::uint64_t index[2];  // the file's number on it (Windows: 128 bits)
    std::int64_t size;
    std::int64_t modified;   // last write, nanoseconds (Windows: 100 ns units)
    std::int64_t changed;    // last change of content or metadata, likewise
    std::intptr_t handle;    // the open image's descriptor (Windows: handle)
};

// Opens the image for binary reading and tells which file it is. Only a regular file is opened:
// a FIFO, socket, device or folder fails at once, without blocking and without the side effects
// of opening it.
std::FILE* openImage(const char* path, FileId& id);

// Reads `count` bytes of the open image from `offset` in one system call where a stream takes two
// (a seek and a read): the bytes that arrived, fewer at the end of the file, or -1 on an error.
std::int32_t readImageAt(const FileId& image, std::int64_t offset, unsigned char* dest,
                         std::int32_t count);

// Whether the open image still has the size and times it had when it was opened. A file rewritten
// in place (an emulator saving the disk) may have handed over bytes of two disks since.
bool unchanged(const FileId& image);

// Replaces `name` in the current folder with `length` bytes: written whole to a new file beside it,
// which takes what an old file of that name had (owner, group, ACL, extended attributes and, last,
// permission bits; Windows: attributes, ACL, streams), reaches the disk, then is renamed over it,
// so the old file stays unless the new one is complete. Where the folder refuses new files, or a
// new file cannot carry what the old one had, an old file the user may write is written in place
// instead, its room reserved first. A link or FIFO of that name is replaced, never written through.
// A signal that ends the run waits until no file is half made. Kept, with nothing changed, when
// `name` may be the image (under any name, link, spelling or view), is a folder or a file the user
// may not write, or on any failure; Damaged only where a write in place failed part-way and the
// old bytes could not be put back either; LeftEmpty where a new name failed in a folder that keeps
// every name (chattr +a), so that an empty file of that name stays; NotSynced where the new file
// took the name but could not be flushed after (Windows), so a power cut may still undo it.
enum class Outcome { Written, Kept, Damaged, LeftEmpty, NotSynced };
Outcome replaceFile(const char* name, const unsigned char* data, std::int32_t length,
                    const FileId& image);

// After the last replaceFile of a run: the renames reach the disk too. False if they may not have.
bool syncFolder();

enum class Stream { Output, Error };

// Writes one message in one piece, so that a log shared by both streams keeps the order. Captured
// (a file, a pipe) it is the Shift_JIS bytes exactly; read by a person (a terminal whose locale
// is UTF-8, a Windows console) it is the same text in a form the screen shows. False when it did
// not all arrive (a full disk, a reader gone).
bool writeMessage(Stream stream, const char* sjis, std::size_t sjisLength, const char* utf8,
                  std::size_t utf8Length);

// A name (the program's own path, say) as it goes into a Shift_JIS message: on Windows its
// characters in code page 932, '?' for any that it lacks; elsewhere the bytes as given.
const char* sjisName(const char* name);

// Whether a person reads the stream: a terminal, a console. Never a file or a pipe.
bool personReads(Stream stream);

// A disk's name from its image, Shift_JIS bytes, as it goes into the UTF-8 form of a message:
// converted, with '?' for a byte that is not part of a character.
const char* nameFromSjis(const char* sjis);

// A file's name as it goes into the UTF-8 form of a message: as given where it is UTF-8; a POSIX
// name of other bytes (a Shift_JIS name unpacked from an old archive) converted from code page 932.
const char* fileNameForPerson(const char* name);

// The files an argument names, one at a time, so that a pattern of thousands holds no list: the
// argument itself, or on Windows, where cmd.exe leaves "*.d88" to the program, each file that a
// pattern with '*' or '?' matches (the pattern itself when none does, to be said it cannot open).
// Null after the last.
const char* firstMatch(const char* argument);
const char* nextMatch();
// Whether the argument is such a pattern, which may name any number of files.
bool isPattern(const char* argument);

// Whether the user reads Japanese: the locale's language (POSIX), the user's display language
// (Windows).
bool readsJapanese();

// Whether this is Windows, whose users ask for help with /? and whose texts speak of folders and
// exit codes.
bool onWindows();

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

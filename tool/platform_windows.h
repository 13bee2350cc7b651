// What the two Windows files share: the one that writes files and the one for the process, the
// console and the image.
#ifndef N88CUT_PLATFORM_WINDOWS_H
#define N88CUT_PLATFORM_WINDOWS_H

#include <windows.h>

#include "platform.h"

namespace platform {
namespace windows {

constexpr int MaxPath = 32768;  // the longest path Windows has, in UTF-16 units

// UTF-8 to UTF-16 into `out`, MaxPath units; false for a path that is not valid UTF-8 or too long.
bool widen(const char* path, wchar_t* out);

// Which file a handle is, its size and times as a FileId holds them, its attributes and links.
bool describe(HANDLE h, FileId& id, DWORD& attributes, DWORD& links);
// Whether two files have one size and the same times.
bool sameStamp(const FileId& a, const FileId& b);

}  // namespace windows
}  // namespace platform

#endif

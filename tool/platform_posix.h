// What the two POSIX files share: the one that writes files and the one for the process, the
// console and the image.
#ifndef N88CUT_PLATFORM_POSIX_H
#define N88CUT_PLATFORM_POSIX_H

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "platform.h"

namespace platform {
namespace posix {

inline std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Writes all of `length` bytes, going on after a signal: false on any failure.
bool writeAll(int fd, const void* bytes, std::size_t length);

// The image's identity and stamp (size, modification and change times) as a FileId holds them.
void describe(const struct stat& st, FileId& id);
// Whether a file has the image's size and times.
bool sameStamp(const struct stat& st, const FileId& id);

// From openWindow to closeWindow a signal that ends the run waits: no file is left half made.
void openWindow();
void closeWindow();

// Retries a call that a signal interrupted.
template <typename Call>
auto retried(Call call) -> decltype(call()) {
    decltype(call()) result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

}  // namespace posix
}  // namespace platform

#endif

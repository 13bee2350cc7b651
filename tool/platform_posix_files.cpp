// POSIX systems: writing the four files. Where Linux and macOS differ (extended attributes and
// ACLs, reserving room, folder flags), the difference stays in this file.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <copyfile.h>
#include <sys/random.h>
#else
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform.h"
#include "platform_posix.h"

// 32-bit glibc systems keep a 32-bit off_t unless asked: every file of 2 GiB or more would then fail
// to stat or open, and an output of that size would look absent.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace platform {

using posix::closeWindow;
using posix::nanoseconds;
using posix::openWindow;
using posix::retried;
using posix::sameStamp;
using posix::writeAll;

namespace {

// Random bytes from the system; where a sandbox denies getrandom (ENOSYS under seccomp), from its
// device, and where that is missing too, from the clock: O_EXCL keeps any name safe, and an
// unguessable one only keeps others from taking it first.
void fillRandom(std::uint64_t (&pool)[32]) {
    if (getentropy(pool, sizeof pool) == 0) return;
    const int fd = retried([] { return open("/dev/urandom", O_RDONLY | O_NOCTTY | O_CLOEXEC); });
    if (fd >= 0) {
        const ssize_t n = retried([&] { return read(fd, pool, sizeof pool); });
        close(fd);
        if (n == static_cast<ssize_t>(sizeof pool)) return;
    }
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t x = static_cast<std::uint64_t>(nanoseconds(now)) ^
                      (static_cast<std::uint64_t>(getpid()) << 32);
    for (std::uint64_t& v : pool) {  // splitmix64
        x += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        v = z ^ (z >> 31);
    }
}

// Random numbers for temporary names, fetched a pool at a time: names nobody can guess or use up
// beforehand, for one system call per 32 names.
std::uint64_t random64() {
    static std::uint64_t pool[32];
    static int left = 0;
    if (left == 0) {
        fillRandom(pool);
        left = 32;
    }
    return pool[--left];
}

// A new file of our own beside `name`, under a random name; -1 with errno when none can be made.
int createTemporary(const char* name, mode_t mode, char* temp, std::size_t size) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::snprintf(temp, size, ".%s.n88cut%016llx", name,
                      static_cast<unsigned long long>(random64()));
        const int fd = retried(
            [&] { return open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode); });
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// The file's data and what describes it reach the disk, not just the cache: else a power cut
// after exit 0 can leave it empty (the 2009 ext4 and XFS zero-length files).
bool syncToDisk(int fd) {
#if defined(__APPLE__)
    if (fcntl(fd, F_FULLFSYNC) == 0) return true;  // fsync alone leaves it in the drive's cache
#endif
    return retried([&] { return fsync(fd); }) == 0;
}

// Our own file with its owner's write bit: writable without asking the system each time.
bool ownWritable(const struct stat& st) {
    static uid_t euid = static_cast<uid_t>(-1);  // asked when first needed: most runs replace nothing
    if (euid == static_cast<uid_t>(-1)) euid = geteuid();
    return st.st_uid == euid && (st.st_mode & S_IWUSR) != 0;
}

// Whether `name` may be the image: the same file by device and number, or a file with the image's
// size, modification and change times on any device. Nobody sets a change time, and views of one
// file do not agree on the rest: overlayfs shows its upper layer's files under a device of its own,
// and with xino=on its lower layer's under numbers of its own too; a FAT volume through FUSE
// numbers each spelling of a name apart, and so do SMB mounts without server inode numbers. At
// worst an old output of the image's size and times is kept. A link is followed. When it cannot
// be told, it may be.
bool mayBeImage(const char* name, const struct stat& itself, const FileId& image) {
    struct stat target = itself;
    if (S_ISLNK(itself.st_mode) && stat(name, &target) != 0) {
        return errno != ENOENT && errno != ENOTDIR && errno != ELOOP;  // else no file is there
    }
    const bool sameDevice = static_cast<std::uint64_t>(target.st_dev) == image.device;
    const bool sameNumber = static_cast<std::uint64_t>(target.st_ino) == image.index[0];
    return (sameDevice && sameNumber) || sameStamp(target, image);
}

// How far a new file got in becoming what the old one was.
enum class Carried { Yes, NotAllowed, Failed };

// The system's answer when the new file may not be what the old one was (a user who may not give
// files away, a filesystem without owners or attributes), rather than a failure.
Carried refusal(int error) {
    const bool notAllowed = error == EPERM || error == EACCES || error == ENOTSUP || error == ENOSYS
#if EOPNOTSUPP != ENOTSUP
                            || error == EOPNOTSUPP
#endif
        ;
    return notAllowed ? Carried::NotAllowed : Carried::Failed;
}

#if defined(__APPLE__)
// macOS keeps ACLs apart from extended attributes; copyfile carries both, by name.
Carried copyAttributes(const char* from, const char* to, int) {
    return copyfile(from, to, nullptr, COPYFILE_ACL | COPYFILE_XATTR | COPYFILE_NOFOLLOW) == 0
               ? Carried::Yes
               : refusal(errno);
}
#else
// A capability set on the old file (setcap) was given to its old bytes: a write drops it, as it
// drops set-user-ID.
bool carriesOver(const char* attribute) {
    return std::strcmp(attribute, "security.capability") != 0;
}

// Linux keeps the ACL among the extended attributes ("system.posix_acl_access").
Carried copyAttributes(const char* from, const char*, int to) {
    static char names[64 * 1024], value[64 * 1024], present[64 * 1024];
    const ssize_t n = llistxattr(from, names, sizeof names);
    if (n < 0) return errno == ENOTSUP ? Carried::Yes : refusal(errno);  // ENOTSUP: none here
    bool acl = false;
    for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        const char* attribute = names + at;
        if (!carriesOver(attribute)) continue;
        acl = acl || std::strcmp(attribute, "system.posix_acl_access") == 0;
        const ssize_t v = lgetxattr(from, attribute, value, sizeof value);
        if (v < 0) return refusal(errno);
        // Already so (an SELinux label, an ACL the folder gave): setting it might not be allowed.
        const ssize_t p = fgetxattr(to, attribute, present, sizeof present);
        if (p == v && std::memcmp(present, value, static_cast<std::size_t>(v)) == 0) continue;
        if (fsetxattr(to, attribute, value, static_cast<std::size_t>(v), 0) != 0) return refusal(errno);
    }
    // The folder's default ACL gave the new file one that the old file did not have.
    if (acl || fremovexattr(to, "system.posix_acl_access") == 0 || errno == ENODATA ||
        errno == ENOTSUP) {
        return Carried::Yes;
    }
    return refusal(errno);
}
#endif

// The new file takes what the old one had: owner and group, ACL and extended attributes, and last
// the permission bits (set-user-ID and the like excepted, as a write drops them), so that nobody
// the old file kept out could open it meanwhile. A step that would change nothing is not taken:
// a FAT volume through FUSE fails even a chown to the owner a file already has.
Carried carryOver(const char* name, const char* temp, int fd, const struct stat& old) {
    struct stat now;
    if (fstat(fd, &now) != 0) return Carried::Failed;
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        retried([&] { return fchown(fd, old.st_uid, old.st_gid); }) != 0) {
        return refusal(errno);
    }
    const Carried attributes = copyAttributes(name, temp, fd);
    if (attributes != Carried::Yes) return attributes;
    if ((now.st_mode & 07777) != (old.st_mode & 0777) && fchmod(fd, old.st_mode & 0777) != 0) {
        return refusal(errno);
    }
    return Carried::Yes;
}

// Room for `length` bytes in an open file, taken before its old bytes are written over, so that a
// full disk refuses the write instead of cutting it short. A file as long as the new bytes may
// still lack it: a sparse one (what `cp --sparse`, `truncate` or a download tool leave) has holes
// that take blocks when written. Only Linux can reserve it without changing the file; elsewhere,
// or on a filesystem that cannot, the new bytes must fit in what the file is long.
bool reserve(int fd, std::int64_t size, std::int32_t length) {
#if defined(__linux__)
    if (retried([&] { return fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length); }) == 0) return true;
    return (errno == EOPNOTSUPP || errno == ENOSYS) && length <= size;
#else
    (void)fd;
    return length <= size;
#endif
}

// The old bytes of a file written in place, to put back if the write fails part-way. Outputs are
// at most 5,120 bytes; an old file longer than this is kept, not written in place.
unsigned char OldBytes[64 * 1024];

// How many of `length` bytes a call that moves some of them moved: `step(done)` moves what it
// can of the rest, and is called again after a signal, up to a failure or the end of a file.
template <typename Step>
std::int64_t moved(std::int64_t length, Step step) {
    std::int64_t done = 0;
    while (done < length) {
        const ssize_t n = step(done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

// After a write in place failed part-way (a size limit, a full disk, an I/O error): the old bytes
// it may have changed, [0, touched), back where they were, the file at its old length again, and
// on the disk. Only what changed is written: under a size limit nothing past it can be.
bool putBack(int fd, std::int64_t size, std::int64_t touched) {
    const auto back = [&](std::int64_t done) {
        return pwrite(fd, OldBytes + done, static_cast<std::size_t>(touched - done), done);
    };
    struct stat now;
    return moved(touched, back) == touched && fstat(fd, &now) == 0 &&
           (now.st_size == size || retried([&] { return ftruncate(fd, size); }) == 0) && syncToDisk(fd);
}

// Where no new file can be what the old one was, the old file itself is written, as "wb" wrote it:
// whole, or with its old bytes put back, or said to be neither. Never through a link, never a file
// that another name also holds, and never one whose old bytes could not be kept first.
Outcome writeInPlace(const char* name, const unsigned char* data, std::int32_t length,
                     const struct stat& old) {
    if (old.st_nlink > 1) return Outcome::Kept;
    const int fd =
        retried([&] { return open(name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
    if (fd < 0) return Outcome::Kept;
    struct stat now;
    const auto keep = [&](std::int64_t done) {
        return pread(fd, OldBytes + done, static_cast<std::size_t>(now.st_size - done), done);
    };
    const bool ready = fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == old.st_dev &&
                       now.st_ino == old.st_ino && now.st_nlink == 1 &&
                       now.st_size <= static_cast<off_t>(sizeof OldBytes) &&
                       moved(now.st_size, keep) == now.st_size && reserve(fd, now.st_size, length);
    if (!ready) {
        close(fd);
        return Outcome::Kept;
    }
    // From the first byte written on, a failure puts the old bytes back.
    const std::int64_t written = moved(length, [&](std::int64_t done) {
        return write(fd, data + done, static_cast<std::size_t>(length - done));
    });
    // Cut whatever was added meanwhile.
    if (written == length && retried([&] { return ftruncate(fd, length); }) == 0 && syncToDisk(fd)) {
        // NFS and quotas report a failed write only at close, when nothing can be put back.
        return close(fd) == 0 ? Outcome::Written : Outcome::Damaged;
    }
    // Once cut to the new length, every old byte may be missing.
    const std::int64_t touched = written == length ? now.st_size : std::min<std::int64_t>(written, now.st_size);
    const bool restored = putBack(fd, now.st_size, touched);
    return close(fd) == 0 && restored ? Outcome::Kept : Outcome::Damaged;
}

// Whether the folder's filesystem has room for `length` more bytes, as far as it says.
bool roomFor(std::int32_t length) {
    struct statvfs fs;
    if (statvfs(".", &fs) != 0 || fs.f_frsize == 0) return true;  // the write finds out
    const std::uint64_t blocks = geteuid() == 0 ? fs.f_bfree : fs.f_bavail;  // root may use its reserve
    return (static_cast<std::uint64_t>(length) + fs.f_frsize - 1) / fs.f_frsize <= blocks;
}

// A new name in a folder that keeps every name it has (chattr +a): nothing there can be renamed or
// removed, so the file is made under its own name, and only where its bytes fit: a name made and
// not written stays there, empty.
Outcome writeNew(const char* name, const unsigned char* data, std::int32_t length) {
    if (!roomFor(length)) return Outcome::Kept;
    const int fd =
        retried([&] { return open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666); });
    if (fd < 0) return Outcome::Kept;
    const bool ok = reserve(fd, 0, length) && writeAll(fd, data, static_cast<std::size_t>(length)) &&
                    syncToDisk(fd);
    const bool emptied = !ok && retried([&] { return ftruncate(fd, 0); }) == 0;
    // NFS and quotas report a failed write only at close: what the file then holds is unknown.
    if (close(fd) != 0 || (!ok && !emptied)) return Outcome::Damaged;
    return ok ? Outcome::Written : Outcome::LeftEmpty;
}

// A new file, written whole and renamed over `name`; with an old regular file, one that carries
// what the old had. The old file is written in place only where the folder refuses new files or a
// new file cannot be what the old was; any other failure (a full disk, an I/O error) keeps it.
Outcome writeFile(const char* name, const unsigned char* data, std::int32_t length,
                  const struct stat* old) {
    char temp[300];
    // A replacement starts readable by its maker alone and is opened up once it is the old file's;
    // a new name takes the umask (or the folder's default ACL), as "wb" had it.
    const int fd = createTemporary(name, old != nullptr ? 0600 : 0666, temp, sizeof temp);
    if (fd < 0) {
        return old != nullptr && (errno == EACCES || errno == EPERM) ? writeInPlace(name, data, length, *old)
                                                                      : Outcome::Kept;
    }
    Carried carried =
        writeAll(fd, data, static_cast<std::size_t>(length)) ? Carried::Yes : Carried::Failed;
    if (carried == Carried::Yes && old != nullptr) carried = carryOver(name, temp, fd, *old);
    if (carried == Carried::Yes && !syncToDisk(fd)) carried = Carried::Failed;
    if (close(fd) != 0) carried = Carried::Failed;  // NFS and quotas report a failed write only here
    if (carried == Carried::Yes && rename(temp, name) == 0) return Outcome::Written;
    unlink(temp);  // by name, but only a file: unlink never removes a folder
    return carried == Carried::NotAllowed ? writeInPlace(name, data, length, *old) : Outcome::Kept;
}

// The current folder, open from the first file a run writes until syncFolder, and locked for that
// time: two runs into one folder take turns, so that it ends with one run's four files, never a
// mix of two disks. Where it cannot be locked (NFS without locks), runs go on as they did.
int Folder = -1;
bool FolderKeepsNames = false;
char LastWritten[64];  // the last file written since syncFolder, "" for none

// Whether the current folder keeps every name it has (chattr +a), asked of its name where the
// system lets us: a drop box (0333) cannot be opened, and would get temporary files that nothing
// could remove.
bool folderKeepsNames() {
#if defined(__linux__)
    struct statx sx;
    if (statx(AT_FDCWD, ".", 0, STATX_TYPE, &sx) == 0 && (sx.stx_attributes_mask & STATX_ATTR_APPEND) != 0) {
        return (sx.stx_attributes & STATX_ATTR_APPEND) != 0;
    }
    int flags = 0;  // kernels before 4.11, filesystems that do not say
    return Folder >= 0 && ioctl(Folder, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
#else
    struct stat st;
    return stat(".", &st) == 0 && (st.st_flags & (UF_APPEND | SF_APPEND)) != 0;
#endif
}

void openFolder() {
    if (Folder >= 0) return;
    Folder = retried([] { return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (Folder >= 0) retried([] { return flock(Folder, LOCK_EX); });
    FolderKeepsNames = folderKeepsNames();
}

Outcome writeOrReplace(const char* name, const unsigned char* data, std::int32_t length,
                       const struct stat* old) {
    if (!FolderKeepsNames) return writeFile(name, data, length, old);
    if (old != nullptr) return writeInPlace(name, data, length, *old);
    return writeNew(name, data, length);
}

}  // namespace

Outcome replaceFile(const char* name, const unsigned char* data, std::int32_t length,
                    const FileId& image) {
    struct stat old;
    openFolder();  // before the window: a run waiting for its turn can still be stopped
    openWindow();
    Outcome outcome = Outcome::Kept;
    if (lstat(name, &old) != 0) {
        if (errno == ENOENT) outcome = writeOrReplace(name, data, length, nullptr);  // else in doubt: kept
    } else if (S_ISDIR(old.st_mode) || mayBeImage(name, old, image)) {
        outcome = Outcome::Kept;
    } else if (!S_ISREG(old.st_mode)) {
        // A link or FIFO: replaced, never written through.
        if (!FolderKeepsNames) outcome = writeFile(name, data, length, nullptr);
    } else if (ownWritable(old) || faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) == 0) {
        // A file that "wb" could not have opened stays the user's.
        outcome = writeOrReplace(name, data, length, &old);
    }
    closeWindow();
    if (outcome == Outcome::Written) std::snprintf(LastWritten, sizeof LastWritten, "%s", name);
    return outcome;
}

// A folder that may not be read (a drop box, 0333) cannot be opened to be synced. Linux syncs the
// filesystem that holds it through a file written there; elsewhere it is said not to be synced.
bool syncThroughFile(const char* name) {
#if defined(__linux__)
    int fd = retried([&] { return open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
    if (fd < 0) fd = retried([&] { return open(name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
    const bool ok = fd >= 0 && syncfs(fd) == 0;
    if (fd >= 0) close(fd);
    return ok;
#else
    (void)name;
    return false;
#endif
}

bool syncFolder() {
    const bool wrote = LastWritten[0] != '\0';
    bool ok = !wrote;  // nothing written, nothing to sync
    if (Folder >= 0) {
        // Some filesystems have no way to sync a folder (EINVAL): their renames last as long as
        // they can.
        ok = retried([] { return fsync(Folder); }) == 0 || errno == EINVAL || errno == ENOTSUP;
        close(Folder);
        Folder = -1;
    } else if (wrote) {
        ok = syncThroughFile(LastWritten);
    }
    LastWritten[0] = '\0';
    return ok;
}

}  // namespace platform

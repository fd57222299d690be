// The two lookups below /work, and the choice between them.
#include "run/beneath.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "run/failure.h"

namespace ostrel::runner {
namespace {

constexpr std::uint64_t beneath =
    RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;

Fd with_errno(int error) {
    errno = error;
    return Fd();
}

// Where a descriptor is: its type, and its mount (the mount's id where the
// kernel tells it, Linux 5.8; else the file system's device).
struct Place {
    mode_t mode = 0;
    std::uint64_t mount = 0;
    bool by_id = false;
};

bool place_of(int fd, Place& place) {
    struct statx sx {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MNT_ID, &sx) == 0) {
        place.mode = sx.stx_mode;
        place.by_id = (sx.stx_mask & STATX_MNT_ID) != 0;
        place.mount = place.by_id ? sx.stx_mnt_id : makedev(sx.stx_dev_major, sx.stx_dev_minor);
        return true;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return false;
    place.mode = st.st_mode;
    place.by_id = false;
    place.mount = st.st_dev;
    return true;
}

bool same_mount(Place const& a, Place const& b) {
    return a.by_id == b.by_id && a.mount == b.mount;
}

Fd open_openat2(int dir, std::string const& path, std::uint64_t flags, std::uint64_t mode) {
    open_how how{};
    how.flags = flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;  // openat2 refuses a mode it would not use
    how.resolve = beneath;
    for (;;) {
        long const fd = syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != EINTR)
            return Fd(static_cast<int>(fd));
    }
}

int openat_retrying(int dir, char const* name, int flags, mode_t mode) {
    for (;;) {
        int const fd = openat(dir, name, flags, mode);
        if (fd >= 0 || errno != EINTR)
            return fd;
    }
}

// One component at a time from `dir`: every directory opened with
// O_NOFOLLOW | O_DIRECTORY from the one held before, its mount compared
// with `dir`'s, never "..", so that a link or a directory swapped for one
// at any moment is refused where the walk meets it, not followed.
Fd open_stepwise(int dir, std::string const& path, std::uint64_t flags, std::uint64_t mode) {
    if (path.empty())
        return with_errno(ENOENT);
    if (path.front() == '/')
        return with_errno(EXDEV);
    Place root;
    if (!place_of(dir, root))
        return Fd();
    Fd held;
    int at = dir;
    std::size_t start = 0;
    for (;;) {
        std::size_t const slash = path.find('/', start);
        std::string const part = path.substr(start, slash == std::string::npos ? slash : slash - start);
        std::size_t next = slash == std::string::npos ? path.size() : path.find_first_not_of('/', slash);
        bool const last = next == std::string::npos || next >= path.size();
        bool const trailing = last && slash != std::string::npos;  // "a/": a directory
        if (part == "..")
            return with_errno(EXDEV);
        if (last) {
            int const f =
                static_cast<int>(flags) | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | (trailing ? O_DIRECTORY : 0);
            Fd fd(openat_retrying(at, part.c_str(), f, static_cast<mode_t>(mode)));
            if (fd.get() < 0)
                return fd;
            Place place;
            if (!place_of(fd.get(), place)) {
                int const error = errno;
                return with_errno(error);
            }
            if (!same_mount(place, root)) {
                fd.reset();
                return with_errno(EXDEV);
            }
            return fd;
        }
        Fd sub(openat_retrying(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
        if (sub.get() < 0) {
            int error = errno;
            // O_DIRECTORY turns a link into ENOTDIR; the kernel's own
            // lookup calls it what it is.
            struct stat st {};
            if (error == ENOTDIR && fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                error = ELOOP;
            return with_errno(error);
        }
        Place place;
        if (!place_of(sub.get(), place)) {
            int const error = errno;
            sub.reset();
            return with_errno(error);
        }
        if (!S_ISDIR(place.mode)) {
            sub.reset();
            return with_errno(ENOTDIR);
        }
        if (!same_mount(place, root)) {
            sub.reset();
            return with_errno(EXDEV);
        }
        held = std::move(sub);
        at = held.get();
        start = next;
    }
}

// The kernel's release, as major * 1000 + minor; 0 when unknown.
int kernel_release() {
    utsname u{};
    int major = 0, minor = 0;
    if (uname(&u) != 0 || std::sscanf(u.release, "%d.%d", &major, &minor) != 2)
        return 0;
    return major * 1000 + minor;
}

// Whether a seccomp filter is on this process.
bool filtered() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Seccomp:"))
            return line.find('2') != std::string::npos;
    return false;
}

}  // namespace

LookupChoice choose_lookup() {
    // As the runner calls it, but for the flags: O_PATH takes no others.
    Fd const root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = beneath;
    Fd const fd(static_cast<int>(syscall(SYS_openat2, root.get(), ".", &how, sizeof how)));
    if (fd.get() >= 0)
        return {Lookup::openat2, ""};
    int const error = errno;
    char const* const name = error == ENOSYS ? "ENOSYS" : error == EPERM ? "EPERM" : nullptr;
    int const release = kernel_release();
    if (error == ENOSYS && release > 0 && release < 5006)
        return {Lookup::stepwise, "the kernel has no openat2 (Linux 5.6 or later)"};
    if (name != nullptr && filtered())
        return {Lookup::stepwise, std::string("a seccomp filter on this process refuses openat2 (") + name +
                                      (error == ENOSYS ? "; systemd's RestrictSUIDSGID= is one)" : ")")};
    return {Lookup::stepwise, step_failed("openat2", error)};
}

std::string describe(LookupChoice const& choice) {
    if (choice.lookup == Lookup::openat2)
        return "files move below /work with openat2";
    return "files move below /work one component at a time: " + choice.why;
}

Fd open_beneath(Lookup lookup, int dir, std::string const& path, std::uint64_t flags, std::uint64_t mode) {
    return lookup == Lookup::openat2 ? open_openat2(dir, path, flags, mode)
                                     : open_stepwise(dir, path, flags, mode);
}

}  // namespace ostrel::runner

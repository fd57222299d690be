// Starts a candidate of the run-overhead figures under a given identity:
//   start_as [--cgroup DIR] [--unmount PATH] UID|- PROGRAM [ARG...]
// bench/run.py starts every candidate through it, root or not, so that each
// one is started the same way: Python's subprocess uses vfork only when it
// changes no ids, and falls back to fork, whose copy of the driver's memory
// would be timed as part of the candidate. With --cgroup it first moves
// itself into the cgroup DIR, whose CPU count then holds every process of
// the candidate, whoever reaps them (a sandbox's init is reaped by nobody
// that getrusage would charge). With --unmount it enters a private mount
// namespace without PATH (crun refuses this host's hybrid cgroup layout
// otherwise) in the same process, so that crun has no more execs in front
// of it than any other candidate.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

int main(int argc, char** argv) {
    int at = 1;
    if (argc > 2 && std::strcmp(argv[1], "--cgroup") == 0) {
        std::string const procs = std::string(argv[2]) + "/cgroup.procs";
        std::string const pid = std::to_string(getpid());
        int const fd = open(procs.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 || write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
            std::perror("start_as: joining the cgroup");
            return 126;
        }
        close(fd);
        at = 3;
    }
    if (argc > at + 1 && std::strcmp(argv[at], "--unmount") == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            std::perror("start_as: a private mount namespace");
            return 126;
        }
        umount2(argv[at + 1], MNT_DETACH);  // absent on hosts without the hybrid layout
        at += 2;
    }
    if (argc < at + 2) {
        std::fputs("usage: start_as [--cgroup DIR] [--unmount PATH] UID|- PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    if (std::strcmp(argv[at], "-") != 0) {
        auto const id = static_cast<uid_t>(std::strtoul(argv[at], nullptr, 10));
        if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) {
            std::perror("start_as: setting the identity");
            return 126;
        }
    }
    execv(argv[at + 1], argv + at + 1);
    std::perror("start_as: execv");
    return 127;
}

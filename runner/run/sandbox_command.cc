#include "run/sandbox_command.h"

#include <cerrno>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "policy/sandbox.h"
#include "run/failure.h"

namespace ostrel::runner {

std::string sandbox_command(FilterImage const& filter, std::vector<std::string> const& command,
                            std::vector<std::string> const& extra_args, std::vector<std::string>& argv_out,
                            Fd& seccomp_fd, SandboxEntry const& entry) {
    Fd fd(memfd_create("ostrel-run-seccomp", 0));
    if (fd.get() < 0)
        return step_failed("memfd_create");
    for (std::size_t done = 0; done < filter.program.size();) {
        ssize_t const n = write(fd.get(), filter.program.data() + done, filter.program.size() - done);
        if (n < 0 && errno != EINTR)
            return step_failed("exporting the BPF program");
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    if (lseek(fd.get(), 0, SEEK_SET) != 0)
        return step_failed("lseek");
    struct stat st;
    bool const mask_config_dir = lstat(config_dir, &st) == 0;
    argv_out = bwrap_argv(command, extra_args, fd.get(), mask_config_dir, entry);
    seccomp_fd = std::move(fd);
    return "";
}

std::string enter_helper() {
    char self[4096];
    ssize_t const n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : "/usr/libexec/ostrel-orvo/";
    path.erase(path.rfind('/') + 1);
    return path + "ostrel-run-enter";
}

}  // namespace ostrel::runner

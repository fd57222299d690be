/*
 * Builds the inputs bubblewrap is started with: its argument vector, plus memory files it reads
 * through inherited descriptors. env_args appends to the extra_args that sandbox_command passes
 * into the vector, so it has to run first. The arguments carry descriptor numbers, so the Fd
 * owners must stay open until the child has been started.
 */
#include "run/sandbox_command.h"

#include <cerrno>
#include <string_view>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "policy/sandbox.h"
#include "run/failure.h"

namespace ostrel::runner {

namespace {

// A memory file holding `bytes`, at offset 0, inherited across exec.
std::string memory_file(char const* name, std::string_view bytes, char const* step, Fd& out) {
    // Flags 0 leaves out MFD_CLOEXEC, so the descriptor survives exec.
    Fd fd(memfd_create(name, 0));
    if (fd.get() < 0)
        return step_failed("memfd_create");
    // A short write resumes at `done`; EINTR adds 0 and tries again.
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t const n = write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EINTR)
            return step_failed(step);
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // The child shares this file offset; without the rewind its reads would begin at the end.
    if (lseek(fd.get(), 0, SEEK_SET) != 0)
        return step_failed("lseek");
    out = std::move(fd);
    return "";
}

}  // namespace

std::string sandbox_command(FilterImage const& filter, std::vector<std::string> const& command,
                            std::vector<std::string> const& extra_args, std::vector<std::string>& argv_out,
                            Fd& seccomp_fd, SandboxEntry const& entry) {
    Fd fd;
    std::string_view const program(reinterpret_cast<char const*>(filter.program.data()),
                                   filter.program.size());
    if (std::string failure = memory_file("ostrel-run-seccomp", program, "exporting the BPF program", fd);
        !failure.empty())
        return failure;
    struct stat st;
    // lstat does not follow links, so a dangling symlink counts as present too.
    bool const mask_config_dir = lstat(config_dir, &st) == 0;
    argv_out = bwrap_argv(command, extra_args, fd.get(), mask_config_dir, entry);
    seccomp_fd = std::move(fd);
    return "";
}

std::string env_args(std::vector<std::pair<std::string, std::string>> const& env,
                     std::vector<std::string>& extra_args, Fd& env_fd) {
    if (env.empty())
        return "";
    if (std::string failure = memory_file("ostrel-run-env", setenv_args_file(env), "writing env", env_fd);
        !failure.empty())
        return failure;
    extra_args.insert(extra_args.end(), {"--args", std::to_string(env_fd.get())});
    return "";
}

std::string enter_helper() {
    char self[4096];
    // readlink adds no terminator, hence the length n. From /opt/a/run the erase leaves /opt/a/;
    // the fallback ends in a slash and stays whole.
    ssize_t const n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : "/usr/libexec/ostrel-orvo/";
    path.erase(path.rfind('/') + 1);
    return path + "ostrel-run-enter";
}

}  // namespace ostrel::runner

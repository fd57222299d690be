#include "policy/sandbox.h"

#include <algorithm>
#include <cerrno>

#include <linux/close_range.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "policy/limits.h"

namespace ostrel::runner {

int bwrap_argv(SeccompFilter const& filter, std::vector<std::string> const& command,
               std::vector<std::string>& argv_out, char const*& what,
               std::vector<std::string> const& extra_args) {
    argv_out.assign(1, bwrap_path);
    struct stat st;
    bool const mask_config_dir = lstat(config_dir, &st) == 0;
    auto const fixed = kernel::run_profile::bwrap_args(kernel::run_profile::Limits{}, mask_config_dir);
    argv_out.insert(argv_out.end(), fixed.begin(), fixed.end());
    argv_out.insert(argv_out.end(), extra_args.begin(), extra_args.end());

    int const fd = memfd_create("ostrel-run-seccomp", 0);
    if (fd < 0) {
        what = "memfd_create";
        return -errno;
    }
    if (int const rc = seccomp_export_bpf(filter.ctx, fd); rc < 0) {
        what = "exporting the BPF program";
        return rc;
    }
    if (lseek(fd, 0, SEEK_SET) != 0) {
        what = "lseek";
        return -errno;
    }
    argv_out.emplace_back("--seccomp");
    argv_out.push_back(std::to_string(fd));
    argv_out.emplace_back("--");
    argv_out.insert(argv_out.end(), command.begin(), command.end());
    return 0;
}

int seccomp_fd_of(std::vector<std::string> const& argv) {
    // Our own "--seccomp" comes before the "--" that starts the command.
    auto const end = std::find(argv.begin(), argv.end(), "--");
    auto const it = std::find(argv.begin(), end, "--seccomp");
    if (it == end || it + 1 == end)
        return -1;
    return std::stoi(*(it + 1));
}

void close_all_but_std_and(int keep) {
    if (keep > 3)
        close_range(3, static_cast<unsigned>(keep) - 1, 0);
    close_range(keep < 3 ? 3u : static_cast<unsigned>(keep) + 1, ~0u, 0);
}

}  // namespace ostrel::runner

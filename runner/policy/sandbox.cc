#include "policy/sandbox.h"

#include <cerrno>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "policy/limits.h"

namespace ostrel::runner {

int bwrap_argv(SeccompFilter const& filter, std::vector<std::string> const& command,
               std::vector<std::string>& argv_out, char const*& what,
               std::vector<std::string> const& extra_args, Fd& seccomp_fd, SandboxEntry const& entry) {
    argv_out.assign(1, bwrap_path);
    struct stat st;
    bool const mask_config_dir = lstat(config_dir, &st) == 0;
    auto const fixed = kernel::run_profile::bwrap_args(kernel::run_profile::Limits{}, mask_config_dir);
    argv_out.insert(argv_out.end(), fixed.begin(), fixed.end());
    argv_out.insert(argv_out.end(), extra_args.begin(), extra_args.end());

    Fd fd(memfd_create("ostrel-run-seccomp", 0));
    if (fd.get() < 0) {
        what = "memfd_create";
        return -errno;
    }
    if (int const rc = seccomp_export_bpf(filter.ctx, fd.get()); rc < 0) {
        what = "exporting the BPF program";
        return rc;
    }
    if (lseek(fd.get(), 0, SEEK_SET) != 0) {
        what = "lseek";
        return -errno;
    }
    if (!entry.helper.empty())
        argv_out.insert(argv_out.end(), {"--json-status-fd", std::to_string(entry.bwrap_report), "--ro-bind",
                                         entry.helper, enter_path});
    argv_out.emplace_back("--seccomp");
    argv_out.push_back(std::to_string(fd.get()));
    argv_out.emplace_back("--");
    if (!entry.helper.empty())
        argv_out.insert(argv_out.end(), {enter_path, std::to_string(entry.enter_report)});
    argv_out.insert(argv_out.end(), command.begin(), command.end());
    seccomp_fd = std::move(fd);
    return 0;
}

std::string enter_helper() {
    char self[4096];
    ssize_t const n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path =
        n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string("/usr/libexec/ostrel-orvo/");
    path.erase(path.rfind('/') + 1);
    return path + "ostrel-run-enter";
}

std::size_t max_command_words(std::vector<std::string> const& argv_out, std::size_t command_words) {
    std::size_t const options = argv_out.size() - 1 - command_words;
    return options < bwrap_max_args ? bwrap_max_args - options : 0;
}

std::vector<char*> c_strings(std::vector<std::string>& words) {
    std::vector<char*> out;
    out.reserve(words.size() + 1);
    for (auto& w : words)
        out.push_back(w.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace ostrel::runner

/*
 * Assembles the words that start bubblewrap and works out how many more it accepts. bwrap_argv
 * builds the vector, max_command_words measures the room it leaves, setenv_args_file carries
 * variables outside it, and c_strings converts words to the form exec calls take.
 */
#include "policy/sandbox.h"

#include "policy/limits.h"

namespace ostrel::runner {

std::vector<std::string> bwrap_argv(std::vector<std::string> const& command,
                                    std::vector<std::string> const& extra_args, int seccomp_fd,
                                    bool mask_config_dir, SandboxEntry const& entry) {
    std::vector<std::string> argv{bwrap_path};
    auto const fixed = kernel::run_profile::bwrap_args(kernel::run_profile::Limits{}, mask_config_dir);
    argv.insert(argv.end(), fixed.begin(), fixed.end());
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    if (!entry.helper.empty())
        argv.insert(argv.end(), {"--json-status-fd", std::to_string(entry.bwrap_report), "--ro-bind",
                                 entry.helper, enter_path});
    argv.emplace_back("--seccomp");
    argv.push_back(std::to_string(seccomp_fd));
    argv.emplace_back("--");
    // bubblewrap stops reading options at "--", so the helper becomes the program and the command
    // its arguments. Report 5 with gate 7 gives "5,7", without a gate "5".
    if (!entry.helper.empty())
        argv.insert(argv.end(), {enter_path, std::to_string(entry.enter_report) +
                                                 (entry.gate >= 0 ? "," + std::to_string(entry.gate) : "")});
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

std::string setenv_args_file(std::vector<std::pair<std::string, std::string>> const& env) {
    std::string file;
    for (auto const& [name, value] : env) {
        // sizeof counts the literal's NUL, so 9 bytes go in; the + 1 on name and value copies
        // their terminators too.
        file.append("--setenv", sizeof "--setenv");
        file.append(name.c_str(), name.size() + 1);
        file.append(value.c_str(), value.size() + 1);
    }
    return file;
}

std::size_t max_command_words(std::vector<std::string> const& argv_out, std::size_t command_words,
                              std::size_t file_words) {
    // The - 1 drops argv[0]: 60 words with a 4-word command, plus 6 from --args, make 61 options
    // and leave 8939.
    std::size_t const options = argv_out.size() - 1 - command_words + file_words;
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

#include "cli/report.h"

#include <cstdio>

#include "policy/limits.h"
#include "policy/sandbox.h"

namespace ostrel::runner {
namespace {

namespace profile = kernel::run_profile;

// The lists printed here hold no quote, backslash or control character,
// so they go out without escaping.
void json_list(std::vector<std::string> const& list) {
    std::fputc('[', stdout);
    for (std::size_t i = 0; i < list.size(); ++i)
        std::printf("%s\"%s\"", i == 0 ? "" : ",", list[i].c_str());
    std::fputc(']', stdout);
}

std::string socket_unit(int n) {
    std::string const slot = std::to_string(n);
    return "[Unit]\n"
           "Description=Ostrel Code Mode run socket, slot " +
           slot +
           "\n"
           "Documentation=" +
           documentation_url +
           "\n"
           "\n"
           "[Socket]\n"
           "ListenStream=/run/ostrel-run-" +
           slot +
           ".sock\n"
           "SocketUser=root\n"
           "SocketGroup=ostrel\n"
           "SocketMode=0660\n"
           "Accept=yes\n"
           "MaxConnections=1\n"
           "MaxConnectionsPerSource=1\n"
           "RemoveOnStop=yes\n"
           "\n"
           "[Install]\n"
           "WantedBy=sockets.target\n";
}

std::string service_unit(int n) {
    std::string const slot = std::to_string(n);
    std::string text =
        "[Unit]\n"
        "Description=Ostrel Code Mode run, slot " +
        slot +
        "\n"
        "Documentation=" +
        documentation_url +
        "\n"
        "CollectMode=inactive-or-failed\n"
        "\n"
        "[Service]\n"
        "Type=exec\n"
        "ExecStart=" +
        std::string(runner_path) +
        " --socket-protocol\n"
        "StandardInput=socket\n"
        "StandardOutput=socket\n"
        "StandardError=journal\n"
        "User=ostrel-run-" +
        slot + "\n";
    for (auto const& line : profile::unit_properties(profile::Limits{}))
        text += line + "\n";
    return text;
}

}  // namespace

void print_describe(SeccompFilter const& filter) {
    std::printf(
        "{\"arch_token\":%u,\"default_action\":\"errno\",\"denied_errno\":%d,"
        "\"denied_errno_name\":\"ENOTRECOVERABLE\",\"clone\":\"allowed without CLONE_NEW* flags\","
        "\"socket\":\"AF_UNIX only\",\"clone3\":\"%s\",\"foreign_arch\":\"kill\","
        "\"allowed_count\":%zu,\"allowed\":",
        seccomp_arch_native(), denied_errno, filter.clone3_enosys ? "ENOSYS" : "not_on_arch",
        filter.allowed.size());
    json_list(filter.allowed);
    std::fputs(",\"not_on_arch\":", stdout);
    json_list(filter.not_on_arch);
    std::fputs(",\"denied_by_name\":", stdout);
    json_list(deny_list());
    std::printf(",\"bwrap\":\"%s\",\"bwrap_args\":", bwrap_path);
    json_list(profile::bwrap_args(profile::Limits{}, true));
    std::fputs(",\"bwrap_note\":\"--tmpfs /etc/ostrel only when /etc/ostrel exists at launch\"", stdout);
    std::fputs(",\"unit_properties\":", stdout);
    json_list(profile::unit_properties(profile::Limits{}));
    std::fputs(",\"test_profiles_compiled_in\":false}\n", stdout);
}

std::string units_text() {
    std::string out;
    for (int n = 0; n < slot_count; ++n) {
        std::string const slot = std::to_string(n);
        out += "# ostrel-run-" + slot + ".socket\n" + socket_unit(n) + "\n";
        out += "# ostrel-run-" + slot + "@.service\n" + service_unit(n) + "\n";
    }
    return out;
}

}  // namespace ostrel::runner

/*
 * Builds two texts as strings and leaves the printing to the caller: a one-line JSON description
 * of the sandbox, and the systemd units for all run slots. Both take the unit properties from the
 * same profile function with default limits, so the description matches the units. The JSON is put
 * together by hand from fixed text, the filter's lists and the limit table. No state is kept
 * between calls, but the report on limits asks anew whether each controller is missing.
 */
#include "cli/report.h"

#include <string>
#include <vector>

#include "frame/frame.h"
#include "policy/limits.h"
#include "policy/sandbox.h"
#include "run/cgroup.h"

namespace ostrel::runner {
namespace {

namespace profile = kernel::run_profile;

// The lists printed here hold no quote, backslash or control character,
// so they go out without escaping.
template <typename Names>
std::string json_list(Names const& list) {
    std::string out = "[";
    // The comma goes before each name but the first, so two names give ["a","b"] and an empty list
    // gives [].
    bool first = true;
    for (auto const& name : list) {
        out += first ? "\"" : ",\"";
        out += name;
        out += "\"";
        first = false;
    }
    return out + "]";
}

// Accept=yes has systemd start one instance of the slot's template service for each connection,
// which is why units_text names the service with an @. MaxConnections=1 then keeps a slot to one
// run at a time.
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

// The accepted connection becomes the runner's standard input and output, while errors go to the
// journal so that they cannot mix with the frames. Each slot has its own user: slot 0 runs as
// ostrel-run-0.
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
        " --socket-protocol --delegated-cgroup\n"
        "StandardInput=socket\n"
        "StandardOutput=socket\n"
        "StandardError=journal\n"
        "User=ostrel-run-" +
        slot + "\n";
    for (auto const& line : profile::unit_properties(profile::Limits{}))
        text += line + "\n";
    return text;
}

// A request limit: its range, what holds it (a controller of the run's
// cgroup, or the runner) and where, and whether a run here can hold it
// ("held": under the units, or by a runner started as root by hand) or why
// not, in which case a request that asks for it is refused.
std::string limit_report(kernel::run_frame::LimitRow const& row) {
    // A row without a controller is held by the runner itself, so nothing can be missing and
    // "here" is "held". For other rows an empty answer means held, and any other text is printed
    // as the reason.
    std::string const missing = row.controller == nullptr ? "" : controller_missing(row.controller);
    return std::string("\"") + row.key + "\":{\"range\":\"" + std::to_string(row.low) + ".." +
           std::to_string(row.high) + "\",\"held_by\":\"" +
           (row.controller == nullptr ? "runner" : row.controller) + "\",\"where\":\"" + row.where +
           "\",\"here\":\"" + (missing.empty() ? "held" : missing) + "\"}";
}

std::string limits_report() {
    std::string out;
    for (kernel::run_frame::LimitRow const& row : kernel::run_frame::limit_table)
        out += (out.empty() ? "" : ",") + limit_report(row);
    return out;
}

}  // namespace

std::string describe_text(FilterImage const& filter) {
    // The errno's number comes from denied_errno, but its name and the rules for clone and socket
    // are fixed text here, so a change of policy must be made in these strings too.
    return "{\"arch_token\":" + std::to_string(filter.arch_token) +
           ",\"default_action\":\"errno\",\"denied_errno\":" + std::to_string(denied_errno) +
           ",\"denied_errno_name\":\"ENOTRECOVERABLE\",\"clone\":\"allowed without CLONE_NEW* flags\","
           "\"socket\":\"AF_UNIX only\",\"clone3\":\"" +
           (filter.clone3_enosys ? "ENOSYS" : "not_on_arch") +
           "\",\"foreign_arch\":\"kill\",\"allowed_count\":" + std::to_string(filter.allowed.size()) +
           ",\"allowed\":" + json_list(filter.allowed) + ",\"not_on_arch\":" + json_list(filter.not_on_arch) +
           ",\"denied_by_name\":" + json_list(deny_list()) + ",\"bwrap\":\"" + bwrap_path +
           "\",\"bwrap_args\":" + json_list(profile::bwrap_args(profile::Limits{}, true)) +
           ",\"bwrap_note\":\"--tmpfs /etc/ostrel only when /etc/ostrel exists at launch\""
           ",\"unit_properties\":" +
           json_list(profile::unit_properties(profile::Limits{})) + ",\"test_profiles_compiled_in\":false" +
           ",\"limits\":{" + limits_report() + "}}\n";
}

std::string units_text() {
    std::string out;
    // Slots count from 0 to slot_count - 1. A comment line with the unit's file name precedes each
    // unit, so a reader can tell where one ends and which file the next belongs in.
    for (int n = 0; n < slot_count; ++n) {
        std::string const slot = std::to_string(n);
        out += "# ostrel-run-" + slot + ".socket\n" + socket_unit(n) + "\n";
        out += "# ostrel-run-" + slot + "@.service\n" + service_unit(n) + "\n";
    }
    return out;
}

}  // namespace ostrel::runner

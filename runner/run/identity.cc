#include "run/identity.h"

#include <grp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "run/failure.h"

namespace ostrel::runner {
namespace {

// A failure of one step of drop_root.
std::string drop_failed(char const* step) {
    return "dropping root: " + step_failed(step);
}

}  // namespace

std::string drop_root() {
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0)
        return drop_failed("getresuid");
    bool const root = ruid == 0 || euid == 0 || suid == 0;
    if (root) {
        // uid 0 as the real or saved id is root for the asking: take it
        // back as the effective one, so that every id can be set below.
        if (euid != 0 && seteuid(0) != 0)
            return drop_failed("seteuid");
        if (setgroups(0, nullptr) != 0)
            return drop_failed("setgroups");
        if (setresgid(unprivileged_id, unprivileged_id, unprivileged_id) != 0)
            return drop_failed("setresgid");
        if (setresuid(unprivileged_id, unprivileged_id, unprivileged_id) != 0)
            return drop_failed("setresuid");
    } else if (getgroups(0, nullptr) > 0) {
        // Only a process allowed to change its groups can give them up;
        // ostrel-run-check names the groups that stay.
        (void)setgroups(0, nullptr);
    }
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0)
        return drop_failed("getresuid");
    if (ruid == 0 || euid == 0 || suid == 0 || rgid == 0 || egid == 0 || sgid == 0)
        return "dropping root: an id is still 0";
    if (!root)
        return "";
    gid_t groups[1];
    if (getgroups(0, groups) != 0 || ruid != unprivileged_id || euid != unprivileged_id ||
        suid != unprivileged_id || rgid != unprivileged_id || egid != unprivileged_id ||
        sgid != unprivileged_id)
        return "dropping root: the identity did not change";
    if (setuid(0) == 0)
        return "dropping root: uid 0 could be taken back";
    return "";
}

std::string become_subreaper() {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
        return step_failed("prctl(PR_SET_CHILD_SUBREAPER)");
    return "";
}

int landlock_abi() {
    // landlock_create_ruleset(NULL, 0, LANDLOCK_CREATE_RULESET_VERSION)
    constexpr unsigned long create_ruleset_version = 1;
    long const abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, create_ruleset_version);
    return abi >= 2 ? static_cast<int>(abi) : 0;
}

}  // namespace ostrel::runner

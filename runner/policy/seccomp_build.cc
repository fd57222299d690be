/*
 * Turns the allow list into a libseccomp filter and writes a built filter out as BPF bytes. The
 * builder fills the caller's record step by step, plain rules before those that test an argument.
 * The exporter takes a record whose build returned 0.
 */
#include "policy/seccomp_build.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::runner {

int build_seccomp_filter(SeccompFilter& f) {
    f.ctx = seccomp_init(SCMP_ACT_ERRNO(denied_errno));
    if (f.ctx == nullptr)
        return -ENOMEM;

    for (auto const& name : allow_list()) {
        // An unconditional rule would admit these whatever their arguments, so they wait for the
        // narrower rules below.
        if (name == "clone" || name == "clone3" || name == "socket" || name == "socketpair")
            continue;
        int const nr = seccomp_syscall_resolve_name(name.c_str());
        // Negative also covers a name libseccomp does not know, so a misspelt one lands here
        // without failing the build.
        if (nr < 0) {
            f.not_on_arch.push_back(name);
            continue;
        }
        if (int const rc = seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, nr, 0); rc < 0)
            return rc;
        f.allowed.push_back(name);
    }

    if (int const rc =
            seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, SCMP_SYS(socket), 1, SCMP_A0(SCMP_CMP_EQ, AF_UNIX, 0));
        rc < 0)
        return rc;
    f.allowed.emplace_back("socket(AF_UNIX only)");

    // socketpair reaches each family's code just as socket does.
    if (int const rc = seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, SCMP_SYS(socketpair), 1,
                                        SCMP_A0(SCMP_CMP_EQ, AF_UNIX, 0));
        rc < 0)
        return rc;
    f.allowed.emplace_back("socketpair(AF_UNIX only)");

    // Allowed only when the first argument & mask is 0: 0x11 passes, while 0x10000000 keeps its
    // bit and gets denied_errno.
    if (int const rc = seccomp_rule_add(f.ctx, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                                        SCMP_A0(SCMP_CMP_MASKED_EQ, clone_namespace_mask, 0));
        rc < 0)
        return rc;
    f.allowed.emplace_back("clone(no CLONE_NEW*)");

    // clone3 takes its flags through a pointer, which a seccomp filter cannot follow. ENOSYS lets
    // a C library fall back to clone, whose flags are checked.
    if (int const nr = seccomp_syscall_resolve_name("clone3"); nr >= 0) {
        if (int const rc = seccomp_rule_add(f.ctx, SCMP_ACT_ERRNO(ENOSYS), nr, 0); rc < 0)
            return rc;
        f.clone3_enosys = true;
    }
    return 0;
}

std::string export_program(SeccompFilter const& filter, std::vector<unsigned char>& program) {
    // libseccomp 2.5 exports to a descriptor only.
    std::FILE* file = std::tmpfile();
    if (file == nullptr)
        return std::string("tmpfile: ") + std::strerror(errno);
    std::string failure;
    // The export leaves the offset at the end; without the lseek the first read would return 0
    // bytes.
    if (int const rc = seccomp_export_bpf(filter.ctx, fileno(file)); rc < 0) {
        failure = std::string("exporting the BPF program: ") + std::strerror(-rc);
    } else if (lseek(fileno(file), 0, SEEK_SET) != 0) {
        failure = std::string("lseek: ") + std::strerror(errno);
    } else {
        program.clear();
        unsigned char buf[4096];
        ssize_t n = 0;
        while ((n = read(fileno(file), buf, sizeof buf)) > 0)
            program.insert(program.end(), buf, buf + n);
        if (n < 0)
            failure = std::string("reading the BPF program: ") + std::strerror(errno);
    }
    std::fclose(file);
    return failure;
}

}  // namespace ostrel::runner

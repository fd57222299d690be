// Writes the runner's seccomp filter, as a BPF program, to standard output;
// with --allow-all, a filter that allows everything, to measure what any
// filter costs.
#include <cstdio>
#include <cstring>

#include "policy/seccomp_build.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--allow-all") == 0) {
        scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
        int const rc = seccomp_export_bpf(ctx, 1);
        seccomp_release(ctx);
        return rc == 0 ? 0 : 1;
    }
    ostrel::runner::SeccompFilter filter;
    if (int const rc = ostrel::runner::build_seccomp_filter(filter); rc < 0) {
        std::fprintf(stderr, "export_filter: %s\n", std::strerror(-rc));
        return 1;
    }
    return seccomp_export_bpf(filter.ctx, 1) == 0 ? 0 : 1;
}

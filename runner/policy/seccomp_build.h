// The filter built with libseccomp: once by the build, which embeds the
// result (embed_filter), and by the tests, which check the embedded one
// against it.
#pragma once

#include <string>
#include <vector>

#include <seccomp.h>

#include "policy/seccomp.h"

namespace ostrel::runner {

// Owns its libseccomp context; the context is released with the record.
struct SeccompFilter {
    SeccompFilter() = default;
    SeccompFilter(SeccompFilter const&) = delete;
    SeccompFilter& operator=(SeccompFilter const&) = delete;
    ~SeccompFilter() { seccomp_release(ctx); }

    scmp_filter_ctx ctx = nullptr;
    std::vector<std::string> allowed;      // unconditional rules, then the three labels
    std::vector<std::string> not_on_arch;  // allow-table names the native arch lacks
    bool clone3_enosys = false;
};

// 0, or a negative errno from libseccomp (-ENOMEM when no context could be
// made). Names gathered before a failure stay in the record.
int build_seccomp_filter(SeccompFilter& filter);

// The exported BPF program of a built filter into `program`. Empty on
// success, else the failure text.
std::string export_program(SeccompFilter const& filter, std::vector<unsigned char>& program);

}  // namespace ostrel::runner

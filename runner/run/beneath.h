// Opening a path below a run's /work, through the directory descriptor the
// entry helper sent: never out of it, through no link of any kind, onto no
// other mount, and never a controlling terminal. Two lookups give the same
// answers: openat2 with RESOLVE_BENEATH and its kin where the kernel and
// every filter above the runner let it through, else a walk of one
// component at a time with openat and O_NOFOLLOW from a held directory.
#pragma once

#include <cstdint>
#include <string>

#include "run/fd.h"

namespace ostrel::runner {

enum class Lookup { openat2, stepwise };

// Which lookup holds in this process, tried once per run.
struct LookupChoice {
    Lookup lookup = Lookup::openat2;
    std::string why;  // with `stepwise`: why openat2 is not used, and who refused it where that shows
};

LookupChoice choose_lookup();

// The lookup as the check and the documents name it.
std::string describe(LookupChoice const& choice);

// Opens `path` below the directory `dir` with `flags` (O_CLOEXEC,
// O_NOFOLLOW and O_NOCTTY added) and `mode`. The descriptor, or -1 with
// errno: ELOOP for a link anywhere in the path, EXDEV for another mount, an
// absolute path or a ".." component, ENOTDIR or ENOENT for a path that is
// not there, as the kernel's own lookup answers.
Fd open_beneath(Lookup lookup, int dir, std::string const& path, std::uint64_t flags, std::uint64_t mode = 0);

}  // namespace ostrel::runner

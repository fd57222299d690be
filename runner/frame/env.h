// The request member "env": variables a run adds to the program's
// environment, after the runner's own.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel::kernel::run_frame {

inline constexpr std::size_t max_env_vars = 32;
inline constexpr std::size_t max_env_name_bytes = 64;
inline constexpr std::size_t max_env_value_bytes = 4096;
inline constexpr std::size_t max_env_bytes = 16384;  // names and values together

// Empty when the request's "env" (optional) is acceptable, otherwise the
// "bad_request" detail. Names are [A-Za-z_][A-Za-z0-9_]*; PATH, HOME,
// LANG, PYTHONPATH, PWD, OSTREL_* (the sandbox's own) and LD_* (the
// loader's) are refused.
std::string check_env(nlohmann::json const& request);

}  // namespace ostrel::kernel::run_frame

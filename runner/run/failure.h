// The runner's failure text: the failed step, ": ", the system's error text.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

namespace ostrel::runner {

// `error` defaults to errno as it stands where the call is written.
inline std::string step_failed(char const* step, int error = errno) {
    return std::string(step) + ": " + std::strerror(error);
}

}  // namespace ostrel::runner

// Bookkeeping of one run's tool traffic. It does no I/O: each handler takes
// one received frame and answers with one Action that the run driver carries
// out before it hands over the next frame.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace ostrel::kernel::run_frame {

using json = nlohmann::json;

// Calls that may be open at once in a run, and well-formed call attempts
// allowed in a run.
inline constexpr std::int32_t max_open_calls = 4;
inline constexpr std::int32_t max_call_attempts = 4000;
// Longest call id and tool name, in bytes.
inline constexpr std::size_t max_name_length = 64;

class ToolRelay {
public:
    struct Action {
        enum class Kind : std::int32_t {
            send_to_orvo,
            send_to_program,
            nothing,
            close_connection,
            fail_run,
        };
        Kind kind = Kind::nothing;
        std::int32_t conn = -1;  // send_to_program only
        json frame;              // send_to_orvo and send_to_program
        std::string error;       // fail_run only
        std::string detail;      // fail_run only
    };

    explicit ToolRelay(std::string nonce_) : nonce(std::move(nonce_)) {}

    std::string nonce;  // empty: no hello can succeed
    std::int32_t max_open = max_open_calls;
    std::int32_t max_attempts = max_call_attempts;
    std::set<std::int32_t> hello_conns;
    std::map<std::string, std::int32_t> open_calls;  // call id -> owner, -1 once closed
    std::set<std::string> used_call_ids;
    std::int32_t tool_calls = 0;  // calls relayed to the orvo
    std::int32_t attempts = 0;    // well-formed calls, refused ones included

    Action on_program_frame(std::int32_t conn, json const& frame);
    Action on_orvo_frame(json const& frame);
    Action refuse_(std::int32_t conn, std::string const& call_id, std::string const& error,
                   std::string const& detail) const;
};

}  // namespace ostrel::kernel::run_frame

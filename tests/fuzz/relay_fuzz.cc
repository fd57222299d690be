// A byte stream decoded into program frames (with connection numbers,
// hellos, calls, closes) and orvo frames, driven through the relay; its
// invariants are checked after every step.
#include <cstddef>
#include <cstdint>
#include <string>

#include "relay/relay.h"

using namespace ostrel::kernel::run_frame;
using Kind = ToolRelay::Action::Kind;

namespace {

struct Input {
    std::uint8_t const* data;
    std::size_t size;
    std::size_t pos = 0;
    std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
    std::string bytes(std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n && pos < size; ++i)
            s.push_back(static_cast<char>(data[pos++]));
        return s;
    }
};

std::string const nonce(64, 'c');
char const* const ids[] = {"a", "b", "c", "d", "e", "f", "a/b", ""};

json any_value(Input& in) {
    switch (in.byte() % 6) {
    case 0:
        return nullptr;
    case 1:
        return in.byte() % 2 == 0;
    case 2:
        return in.byte();
    case 3:
        return json::object({{"k", in.byte()}});
    case 4:
        return json::array({1, 2});
    default:
        return std::string(ids[in.byte() % 8]);
    }
}

json program_frame(Input& in) {
    switch (in.byte() % 5) {
    case 0:
        return {{"hello", {{"nonce", in.byte() % 4 == 0 ? std::string("x") : nonce}}}};
    case 1:
    case 2: {
        json call = {{"call_id", ids[in.byte() % 8]}, {"tool", "t"}, {"args", json::object()}};
        if (in.byte() % 8 == 0)
            call["args"] = any_value(in);
        if (in.byte() % 8 == 0)
            call["extra"] = 1;
        return {{"tool_call", call}};
    }
    case 3:
        return {{"tool_call", any_value(in)}};
    default: {
        json raw = json::parse(in.bytes(in.byte() % 32), nullptr, false);
        return raw.is_discarded() ? json::object() : raw;
    }
    }
}

json orvo_frame(Input& in) {
    json res = {{"call_id", ids[in.byte() % 8]}};
    switch (in.byte() % 4) {
    case 0:
        res["ok"] = true;
        res["result"] = any_value(in);
        break;
    case 1:
        res["ok"] = false;
        res["error"] = "x";
        break;
    case 2:
        res["ok"] = any_value(in);
        break;
    default:
        res = any_value(in);
    }
    return {{"tool_result", res}};
}

void check(ToolRelay const& r) {
    if (r.open_calls.size() > static_cast<std::size_t>(r.max_open) ||
        r.used_call_ids.size() != static_cast<std::size_t>(r.tool_calls) || r.tool_calls > r.attempts)
        __builtin_trap();
    for (auto const& [id, owner] : r.open_calls)
        if (!r.used_call_ids.contains(id))
            __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    Input in{data, size};
    ToolRelay relay(nonce);
    relay.max_attempts = 40;  // reachable within one input
    while (in.pos < in.size) {
        int const conn = in.byte() % 5 + 1;
        switch (in.byte() % 4) {
        case 0:
        case 1: {
            auto const a = relay.on_program_frame(conn, program_frame(in));
            if (a.kind == Kind::send_to_program && a.conn != conn)
                __builtin_trap();
            break;
        }
        case 2: {
            auto const a = relay.on_orvo_frame(orvo_frame(in));
            if (a.kind == Kind::send_to_orvo || a.kind == Kind::close_connection)
                __builtin_trap();
            break;
        }
        default:  // the driver closes a connection
            relay.hello_conns.erase(conn);
            for (auto& [id, owner] : relay.open_calls)
                if (owner == conn)
                    owner = -1;
        }
        check(relay);
    }
    return 0;
}

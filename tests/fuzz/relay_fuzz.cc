// A byte stream decoded into program frames (with connection numbers,
// hellos, calls, closes) and orvo frames, driven through the relay; its
// invariants are checked after every step.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "frame/frame.h"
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

// Arrays and objects nested a few levels, or about as deep as the frame
// depth bound, on either side of it: every depth between takes the paths of
// its neighbours, so the picks go to the levels where the bound decides.
// Far deeper frames end at the reader's refusal, which the request and
// round-trip targets' deep seeds hold.
json nested_value(Input& in) {
    std::uint8_t const pick = in.byte();
    int const depth = pick < 192 ? pick % 8 : max_json_depth - 8 + pick % 12;
    json value = in.byte();
    for (int i = 0; i < depth; ++i)
        value = i % 2 == 0 ? json::array({std::move(value)}) : json::object({{"k", std::move(value)}});
    return value;
}

json any_value(Input& in) {
    switch (in.byte() % 7) {
    case 6:
        return nested_value(in);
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

// The frame as the run hands it over: encoded, then cut out by a reader
// with the run's limit and depth bound. Nothing when the reader refuses it.
std::optional<json> through_reader(json const& frame, std::uint32_t limit) {
    Reader reader(limit);
    reader.feed(encode(frame));
    auto out = reader.next();
    if (!out && reader.error.empty())
        __builtin_trap();  // a whole frame was fed
    return out;
}

// Whatever the relay sends must encode and stay within the depth bound.
void check_action(ToolRelay::Action const& a) {
    if (a.kind != Kind::send_to_orvo && a.kind != Kind::send_to_program)
        return;
    std::string const bytes = encode(a.frame);
    if (nests_deeper_than(bytes.data() + 4, bytes.size() - 4, max_json_depth))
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
            auto const frame = through_reader(program_frame(in), program_frame_limit);
            if (!frame)
                break;
            auto const a = relay.on_program_frame(conn, *frame);
            if (a.kind == Kind::send_to_program && a.conn != conn)
                __builtin_trap();
            check_action(a);
            break;
        }
        case 2: {
            auto const frame = through_reader(orvo_frame(in), orvo_frame_limit);
            if (!frame)
                break;
            auto const a = relay.on_orvo_frame(*frame);
            if (a.kind == Kind::send_to_orvo || a.kind == Kind::close_connection)
                __builtin_trap();
            check_action(a);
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

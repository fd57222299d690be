// A byte stream decoded into program frames (with connection numbers,
// hellos, calls, closes) and orvo frames, driven through the relay until
// the run would end; its invariants are checked after every step.
//
// The frames are written as JSON text and cut out by a reader, as the run
// receives them: one parse per frame, and no value tree built, encoded and
// freed on the way, since under AddressSanitizer the allocations are most
// of an execution's time.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
    void bytes(std::size_t n, std::string& out) {
        for (std::size_t i = 0; i < n && pos < size; ++i)
            out.push_back(static_cast<char>(data[pos++]));
    }
};

std::string const nonce(64, 'c');
char const* const ids[] = {"a", "b", "c", "d", "e", "f", "a/b", ""};
// Twice the open calls: every refusal (in flight, duplicate, too many
// attempts) is reachable within a few dozen bytes.
constexpr std::int32_t max_attempts = 2 * max_open_calls;

void put_string(std::string& out, std::string_view s) {
    out += '"';
    out += s;
    out += '"';
}

void put_number(std::string& out, std::uint8_t n) {
    out += std::to_string(n);
}

// Arrays and objects nested a few levels, or about as deep as the frame
// depth bound, on either side of it: every depth between takes the paths of
// its neighbours, so the picks go to the levels where the bound decides.
// Each deep level is an allocation in every parse, copy and free of the
// value, so one pick in twenty goes there: often enough to stay covered,
// rarely enough to leave the time to the shallow values.
// Far deeper frames end at the reader's refusal, which the request and
// round-trip targets' deep seeds hold.
void put_nested(Input& in, std::string& out) {
    std::uint8_t const pick = in.byte();
    int const depth = pick < 244 ? pick % 8 : max_json_depth - 8 + (pick - 244);
    // Innermost level 0 an array, level 1 an object, and so on outwards.
    for (int i = depth - 1; i >= 0; --i)
        out += i % 2 == 0 ? "[" : "{\"k\":";
    put_number(out, in.byte());
    for (int i = 0; i < depth; ++i)
        out += i % 2 == 0 ? ']' : '}';
}

void put_value(Input& in, std::string& out) {
    switch (in.byte() % 7) {
    case 6:
        return put_nested(in, out);
    case 0:
        out += "null";
        return;
    case 1:
        out += in.byte() % 2 == 0 ? "true" : "false";
        return;
    case 2:
        return put_number(out, in.byte());
    case 3:
        out += "{\"k\":";
        put_number(out, in.byte());
        out += '}';
        return;
    case 4:
        out += "[1,2]";
        return;
    default:
        return put_string(out, ids[in.byte() % 8]);
    }
}

void put_program_frame(Input& in, std::string& out) {
    switch (in.byte() % 5) {
    case 0:
        out += "{\"hello\":{\"nonce\":";
        put_string(out, in.byte() % 4 == 0 ? std::string_view("x") : nonce);
        out += "}}";
        return;
    case 1:
    case 2:
        out += "{\"tool_call\":{\"call_id\":";
        put_string(out, ids[in.byte() % 8]);
        out += ",\"tool\":\"t\",\"args\":";
        if (in.byte() % 8 == 0)
            put_value(in, out);
        else
            out += "{}";
        if (in.byte() % 8 == 0)
            out += ",\"extra\":1";
        out += "}}";
        return;
    case 3:
        out += "{\"tool_call\":";
        put_value(in, out);
        out += '}';
        return;
    default:  // raw bytes: the reader takes only a JSON object
        in.bytes(in.byte() % 32, out);
    }
}

void put_orvo_frame(Input& in, std::string& out) {
    out += "{\"tool_result\":";
    char const* const id = ids[in.byte() % 8];
    switch (in.byte() % 4) {
    case 0:
        out += "{\"call_id\":";
        put_string(out, id);
        out += ",\"ok\":true,\"result\":";
        put_value(in, out);
        out += '}';
        break;
    case 1:
        out += "{\"call_id\":";
        put_string(out, id);
        out += ",\"error\":\"x\",\"ok\":false}";
        break;
    case 2:
        out += "{\"call_id\":";
        put_string(out, id);
        out += ",\"ok\":";
        put_value(in, out);
        out += '}';
        break;
    default:
        put_value(in, out);
    }
    out += '}';
}

void check(ToolRelay const& r) {
    if (r.open_calls.size() > static_cast<std::size_t>(r.max_open) ||
        r.used_call_ids.size() != static_cast<std::size_t>(r.tool_calls) || r.tool_calls > r.attempts)
        __builtin_trap();
    for (auto const& [id, owner] : r.open_calls)
        if (!r.used_call_ids.contains(id))
            __builtin_trap();
}

// The payload in `frame` past its 4 placeholder bytes, framed and cut out
// by the side's reader with the run's limit and depth bound. Nothing when
// the reader refuses it.
std::optional<json> through_reader(std::string& frame, Reader& reader) {
    auto const n = static_cast<std::uint32_t>(frame.size() - 4);
    frame[0] = static_cast<char>(n >> 24);
    frame[1] = static_cast<char>(n >> 16 & 0xff);
    frame[2] = static_cast<char>(n >> 8 & 0xff);
    frame[3] = static_cast<char>(n & 0xff);
    reader.feed(frame);
    auto out = reader.next();
    if (!out && reader.error.empty())
        __builtin_trap();  // a whole frame was fed
    if (out && !reader.buffer.empty())
        __builtin_trap();  // and nothing but it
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
    relay.max_attempts = max_attempts;
    // A reader per side for the whole input: every frame goes in whole and
    // comes out whole, so its buffer keeps its room from frame to frame.
    Reader from_program(program_frame_limit);
    Reader from_orvo(orvo_frame_limit);
    std::string frame;
    // As in the run, a frame that a reader refuses or a failure that the
    // relay reports ends it: the relay is handed nothing after either.
    while (in.pos < in.size) {
        int const conn = in.byte() % 5 + 1;
        frame.assign(4, '\0');
        ToolRelay::Action a;
        switch (in.byte() % 4) {
        case 0:
        case 1: {
            put_program_frame(in, frame);
            auto const got = through_reader(frame, from_program);
            if (!got)
                return 0;
            a = relay.on_program_frame(conn, *got);
            if (a.kind == Kind::send_to_program && a.conn != conn)
                __builtin_trap();
            break;
        }
        case 2: {
            put_orvo_frame(in, frame);
            auto const got = through_reader(frame, from_orvo);
            if (!got)
                return 0;
            a = relay.on_orvo_frame(*got);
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
        check_action(a);
        if (a.kind == Kind::fail_run)
            return 0;
    }
    return 0;
}

/*
 * Checks and routes the tool frames of one run, turning each into a single Action. A program
 * connection must first prove the nonce with hello; after that its tool_call is validated, counted
 * and recorded as open, then passed on to the orvo. The orvo's tool_result is matched by call_id
 * to the connection that made the call, and closes that call. From hello on, a malformed frame
 * ends the run, while a repeated id or too many open calls only get a refusal.
 */
#include "relay/relay.h"

#include <algorithm>

namespace ostrel::kernel::run_frame {
namespace {

using Action = ToolRelay::Action;
using Kind = Action::Kind;

Action fail(std::string detail) {
    Action a;
    a.kind = Kind::fail_run;
    a.error = "tool_protocol";
    a.detail = std::move(detail);
    return a;
}

Action to_program(std::int32_t conn, json frame) {
    Action a;
    a.kind = Kind::send_to_program;
    a.conn = conn;
    a.frame = std::move(frame);
    return a;
}

Action of_kind(Kind kind) {
    Action a;
    a.kind = kind;
    return a;
}

// The value of `frame`'s only member `key`, or null when the frame is not a
// one-member object of that name.
json const* sole_member(json const& frame, char const* key) {
    // A second member rules the frame out: {"hello": {}, "x": 1} yields null, so no frame can be
    // read as two kinds at once.
    if (!frame.is_object() || frame.size() != 1)
        return nullptr;
    auto const it = frame.find(key);
    return it == frame.end() ? nullptr : &*it;
}

bool valid_call_id(json const* id) {
    if (id == nullptr || !id->is_string())
        return false;
    auto const& s = id->get_ref<std::string const&>();
    return !s.empty() && s.size() <= max_name_length && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    });
}

json const* member(json const& object, char const* key) {
    auto const it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The first key, in ascending order, that is not in `allowed`; null if none.
template <std::size_t N>
std::string const* unknown_key(json const& object, char const* const (&allowed)[N]) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        std::string const& key = it.key();
        if (std::none_of(std::begin(allowed), std::end(allowed), [&key](char const* a) { return key == a; }))
            return &key;
    }
    return nullptr;
}

// Compares in time that depends only on the length.
bool same_secret(std::string const& a, std::string const& b) {
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

// Answers in the shape of a failed tool_result, so the program meets a refusal like any failed
// call. The run goes on, and nothing is recorded here.
Action ToolRelay::refuse_(std::int32_t conn, std::string const& call_id, std::string const& error,
                          std::string const& detail) const {
    return to_program(
        conn, {{"tool_result", {{"call_id", call_id}, {"ok", false}, {"error", error}, {"detail", detail}}}});
}

Action ToolRelay::on_program_frame(std::int32_t conn, json const& frame) {
    if (json const* hello = sole_member(frame, "hello")) {
        std::string offered;
        if (hello->is_object())
            if (json const* n = member(*hello, "nonce"); n && n->is_string())
                offered = n->get<std::string>();
        // Anything but a string nonce leaves offered empty. An empty nonce would compare equal to
        // that, hence the separate test for it.
        if (nonce.empty() || !same_secret(nonce, offered))
            return of_kind(Kind::close_connection);
        hello_conns.insert(conn);
        return to_program(conn, {{"hello", "ok"}});
    }
    // Comes before the shape checks: a connection without hello only gets itself closed and cannot
    // fail the run with a malformed frame.
    if (!hello_conns.contains(conn))
        return of_kind(Kind::close_connection);

    json const* call = sole_member(frame, "tool_call");
    if (call == nullptr)
        return fail("the program may send only hello and tool_call frames");
    if (!call->is_object())
        return fail("tool_call: an object");
    static constexpr char const* fields[] = {"call_id", "tool", "args"};
    if (std::string const* key = unknown_key(*call, fields))
        return fail("tool_call: unknown field " + *key);
    json const* id = member(*call, "call_id");
    if (!valid_call_id(id))
        return fail("call_id: 1..64 of [A-Za-z0-9._-]");
    json const* tool = member(*call, "tool");
    if (tool == nullptr || !tool->is_string() || tool->get_ref<std::string const&>().empty() ||
        tool->get_ref<std::string const&>().size() > max_name_length)
        return fail("tool: a name of 1..64 characters");
    json const* args = member(*call, "args");
    if (args == nullptr || !args->is_object())
        return fail("args: an object");

    // Counted after the shape checks and before the refusals, so refused calls use up the
    // allowance too. With 4000 allowed, attempt 4000 still passes and 4001 ends the run.
    if (++attempts > max_attempts)
        return fail("more than " + std::to_string(max_attempts) + " call attempts in this run");
    auto const& call_id = id->get_ref<std::string const&>();
    if (used_call_ids.contains(call_id))
        return refuse_(conn, call_id, "duplicate_call_id",
                       "call_id " + call_id + " was already used in this run");
    // With max_open at 4, a fifth call is refused while four are open. Its id is not yet in
    // used_call_ids, so the program may send it again later.
    if (open_calls.size() >= static_cast<std::size_t>(max_open))
        return refuse_(conn, call_id, "too_many_in_flight",
                       "at most " + std::to_string(max_open) + " calls may be open");

    // Stays here after the result has come, unlike the entry in open_calls, so an id cannot be
    // reused within the run.
    used_call_ids.insert(call_id);
    open_calls[call_id] = conn;
    ++tool_calls;
    Action a;
    a.kind = Kind::send_to_orvo;
    a.frame = {{"tool_call", {{"args", *args}, {"call_id", call_id}, {"tool", *tool}}}};
    return a;
}

Action ToolRelay::on_orvo_frame(json const& frame) {
    json const* res = sole_member(frame, "tool_result");
    if (res == nullptr)
        return fail("after the request the orvo may send only tool_result frames");
    if (!res->is_object())
        return fail("tool_result: an object");
    static constexpr char const* fields[] = {"call_id", "ok", "result", "error", "detail"};
    if (std::string const* key = unknown_key(*res, fields))
        return fail("tool_result: unknown field " + *key);
    json const* id = member(*res, "call_id");
    if (!valid_call_id(id))
        return fail("call_id: invalid");
    json const* ok = member(*res, "ok");
    if (ok == nullptr || !ok->is_boolean())
        return fail("ok: a boolean");
    // Only presence is tested: a result of JSON null passes.
    if (ok->get<bool>() && member(*res, "result") == nullptr)
        return fail("result: missing");
    if (!ok->get<bool>()) {
        json const* error = member(*res, "error");
        if (error == nullptr || !error->is_string())
            return fail("error: a string");
    }

    auto const& call_id = id->get_ref<std::string const&>();
    auto const open = open_calls.find(call_id);
    if (open == open_calls.end())
        return fail("tool_result for call_id " + call_id + ", which is not open");
    std::int32_t const owner = open->second;
    // Erased before the owner is looked at, so a dropped result frees its slot too. A second
    // result for the same id then fails the lookup above and ends the run.
    open_calls.erase(open);
    // With an owner of -1 there is no connection left to answer, so the late result is dropped and
    // the run goes on.
    if (owner == -1)
        return of_kind(Kind::nothing);
    return to_program(owner, frame);
}

}  // namespace ostrel::kernel::run_frame

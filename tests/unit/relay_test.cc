/*
 * Feeds JSON frames straight into a ToolRelay and checks both the Action it returns and the
 * relay's own bookkeeping. A program frame arrives with a connection number, and that connection
 * must pass hello before its calls count. An accepted call goes to the orvo and its id enters
 * open_calls and used_call_ids; the orvo's result names only the id, and open_calls gives back the
 * connection to answer. A refused call is answered with a tool_result and the run goes on, while a
 * malformed frame on a proved connection ends it with fail_run.
 */
#include <string>

#include <gtest/gtest.h>

#include "frame/frame.h"
#include "relay/relay.h"

namespace {

using namespace ostrel::kernel::run_frame;
using Kind = ToolRelay::Action::Kind;

std::string const nonce(64, 'a');

// The argument replaces the whole value under "hello", not just the nonce, so a test can also pass
// a bare string or an empty object.
json hello(json value = {{"nonce", nonce}}) {
    return {{"hello", std::move(value)}};
}

json call(std::string const& id, json args = json::object()) {
    return {{"tool_call", {{"call_id", id}, {"tool", "search"}, {"args", std::move(args)}}}};
}

json result(std::string const& id) {
    return {{"tool_result", {{"call_id", id}, {"ok", true}, {"result", 1}}}};
}

// A relay whose connections 1 and 2 have completed hello.
ToolRelay proved() {
    ToolRelay r(nonce);
    r.on_program_frame(1, hello());
    r.on_program_frame(2, hello());
    return r;
}

// The result is 32 characters but 64 bytes, since é takes two bytes in UTF-8. With one "a" in
// front it shows that the tool name limit counts bytes: 65 bytes are refused though they are only
// 33 characters.
std::string e_acute_32() {
    std::string s;
    for (int i = 0; i < 32; ++i)
        s += "\xc3\xa9";
    return s;
}

// A fail_run action concerns the run and not one connection, so it must name no connection (-1)
// and carry no frame to send.
void expect_fail(ToolRelay::Action const& a, std::string const& detail) {
    EXPECT_EQ(a.kind, Kind::fail_run) << detail;
    EXPECT_EQ(a.error, "tool_protocol");
    EXPECT_EQ(a.detail, detail);
    EXPECT_EQ(a.conn, -1);
    EXPECT_TRUE(a.frame.is_null());
}

TEST(ProgramFrames, Hello) {
    ToolRelay r(nonce);
    // Unknown fields are tolerated in hello, whereas tool_call and tool_result refuse them.
    auto a = r.on_program_frame(1, hello({{"nonce", nonce}, {"extra", 1}}));
    EXPECT_EQ(a.kind, Kind::send_to_program);
    EXPECT_EQ(a.conn, 1);
    EXPECT_EQ(a.frame, json({{"hello", "ok"}}));
    EXPECT_EQ(r.on_program_frame(1, hello()).kind, Kind::send_to_program);  // answered again
    EXPECT_EQ(r.hello_conns, std::set<std::int32_t>{1});

    std::string wrong = nonce;
    wrong.back() = 'b';
    // In order: same length with only the last character wrong, the right nonce with one character
    // too many, a number, a value that is no object, and an object without a nonce. A fresh relay
    // for each shows that a failed hello leaves no trace in hello_conns.
    for (json const& bad : {hello({{"nonce", wrong}}), hello({{"nonce", nonce + "a"}}), hello({{"nonce", 1}}),
                            hello(nonce), hello(json::object())}) {
        ToolRelay fresh(nonce);
        EXPECT_EQ(fresh.on_program_frame(3, bad).kind, Kind::close_connection) << bad;
        EXPECT_TRUE(fresh.hello_conns.empty());
    }
    // A wrong hello closes even a proved connection (the driver does the
    // bookkeeping when it closes).
    EXPECT_EQ(r.on_program_frame(1, hello({{"nonce", wrong}})).kind, Kind::close_connection);

    ToolRelay no_tools("");
    EXPECT_EQ(no_tools.on_program_frame(1, hello({{"nonce", ""}})).kind, Kind::close_connection);
}

TEST(ProgramFrames, BeforeHelloEverythingCloses) {
    ToolRelay r(nonce);
    // The last frame holds the right nonce, but a second top-level key spoils it as a hello. On a
    // proved connection the same frame ends the run; here it only costs the sender its connection.
    for (json const& f : {call("a"), json::object(), json({{"hello", {{"nonce", nonce}}}, {"x", 1}})}) {
        auto const a = r.on_program_frame(1, f);
        EXPECT_EQ(a.kind, Kind::close_connection) << f;
        EXPECT_TRUE(a.frame.is_null());
    }
    // A call from an unproved connection must not use up the run's attempt limit.
    EXPECT_EQ(r.attempts, 0);
}

TEST(ProgramFrames, ShapeViolationsEndTheRun) {
    std::string const id64(64, 'A');
    // Some cases break several rules to pin the order of the checks. The frame with zz, bb and the
    // bad id "a b" must report bb: unknown fields are looked for before call_id is checked, and
    // JSON object keys are visited in sorted order.
    std::pair<json, char const*> const cases[] = {
        {json({{"hello", {{"nonce", nonce}}}, {"x", 1}}),
         "the program may send only hello and tool_call frames"},
        {json({{"tool_call", json::object()}, {"x", 1}}),
         "the program may send only hello and tool_call frames"},
        {json({{"other", 1}}), "the program may send only hello and tool_call frames"},
        {json({{"tool_call", json::array()}}), "tool_call: an object"},
        {json({{"tool_call", json::object()}}), "call_id: 1..64 of [A-Za-z0-9._-]"},
        {json({{"tool_call", {{"zz", 1}, {"bb", 1}, {"call_id", "a b"}}}}), "tool_call: unknown field bb"},
        {json({{"tool_call", {{"call_id", id64 + "A"}, {"tool", "t"}, {"args", json::object()}}}}),
         "call_id: 1..64 of [A-Za-z0-9._-]"},
        {json({{"tool_call", {{"call_id", "a b"}, {"tool", "t"}, {"args", json::object()}}}}),
         "call_id: 1..64 of [A-Za-z0-9._-]"},
        {json({{"tool_call", {{"call_id", "a/b"}, {"tool", "t"}, {"args", json::object()}}}}),
         "call_id: 1..64 of [A-Za-z0-9._-]"},
        {json({{"tool_call", {{"call_id", 7}, {"tool", "t"}, {"args", json::object()}}}}),
         "call_id: 1..64 of [A-Za-z0-9._-]"},
        {json({{"tool_call", {{"call_id", "x"}, {"tool", ""}, {"args", json::object()}}}}),
         "tool: a name of 1..64 characters"},
        {json({{"tool_call", {{"call_id", "x"}, {"tool", std::string(65, 't')}, {"args", json::object()}}}}),
         "tool: a name of 1..64 characters"},
        // 65 bytes in 33 characters
        {json({{"tool_call", {{"call_id", "x"}, {"tool", "a" + e_acute_32()}, {"args", json::object()}}}}),
         "tool: a name of 1..64 characters"},
        {json({{"tool_call", {{"call_id", "x"}, {"tool", "t"}, {"args", nullptr}}}}), "args: an object"},
        {json({{"tool_call", {{"call_id", "x"}, {"tool", "t"}, {"args", json::array()}}}}),
         "args: an object"},
    };
    for (auto const& [frame, detail] : cases) {
        ToolRelay r = proved();
        expect_fail(r.on_program_frame(1, frame), detail);
        // A malformed call is not an attempt. Only well-formed calls are counted, including those
        // refused as duplicates or over the limit.
        EXPECT_EQ(r.attempts, 0);
        EXPECT_TRUE(r.used_call_ids.empty());
    }
}

TEST(ProgramFrames, AcceptedCallIsRelayedWithoutTheConnection) {
    ToolRelay r = proved();
    std::string spaced = "a b \xc3\xa9";
    // "a b é" is 6 bytes, so 58 more bring the name to exactly 64, the longest accepted. Spaces
    // and non-ASCII characters are allowed in a tool name, unlike in a call_id.
    spaced += std::string(64 - spaced.size(), 'x');
    json const frame = {
        {"tool_call", {{"call_id", std::string(64, '.')}, {"tool", spaced}, {"args", {{"q", {1, 2}}}}}}};
    auto const a = r.on_program_frame(2, frame);
    EXPECT_EQ(a.kind, Kind::send_to_orvo);
    EXPECT_EQ(a.conn, -1);
    EXPECT_EQ(a.frame, frame);
    // The first 4 bytes stand before the JSON text and are skipped. The next 21 show "args" ahead
    // of call_id, though the frame above was written the other way round, because keys are encoded
    // in sorted order.
    EXPECT_EQ(encode(a.frame).substr(4, 21), R"({"tool_call":{"args":)");
    EXPECT_EQ(r.open_calls.at(std::string(64, '.')), 2);
    EXPECT_EQ(r.tool_calls, 1);
    EXPECT_EQ(r.attempts, 1);
}

TEST(ProgramFrames, DuplicateIdsAndOpenCallLimit) {
    ToolRelay r = proved();
    // Connection 1 takes the four places, and the next call comes from connection 2: the limit is
    // shared by the whole run, not kept per connection.
    for (char const* id : {"a", "b", "c", "d"})
        ASSERT_EQ(r.on_program_frame(1, call(id)).kind, Kind::send_to_orvo);

    auto const busy = r.on_program_frame(2, call("e"));
    EXPECT_EQ(busy.kind, Kind::send_to_program);
    EXPECT_EQ(busy.conn, 2);
    EXPECT_EQ(busy.frame, json({{"tool_result",
                                 {{"call_id", "e"},
                                  {"ok", false},
                                  {"error", "too_many_in_flight"},
                                  {"detail", "at most 4 calls may be open"}}}}));

    // Four calls are still open here, so this call breaks both rules; the duplicate id is the one
    // reported.
    auto const dup = r.on_program_frame(2, call("a"));
    EXPECT_EQ(dup.frame["tool_result"]["error"], "duplicate_call_id");
    EXPECT_EQ(dup.frame["tool_result"]["detail"], "call_id a was already used in this run");

    EXPECT_EQ(r.on_orvo_frame(result("a")).kind, Kind::send_to_program);
    EXPECT_EQ(r.on_program_frame(2, call("e")).kind, Kind::send_to_orvo);  // the refused id is free
    // The result closed a, but its id stays used for the rest of the run.
    EXPECT_EQ(r.on_program_frame(1, call("a")).frame["tool_result"]["error"], "duplicate_call_id");
    EXPECT_EQ(r.tool_calls, 5);
    // Eight attempts: a to d, e refused, a repeated, e accepted, a repeated again. Five of them
    // were relayed.
    EXPECT_EQ(r.attempts, 8);
    EXPECT_EQ(r.used_call_ids.size(), 5u);
}

TEST(ProgramFrames, AttemptLimitCountsRefusals) {
    ToolRelay r = proved();
    // Of the 4000 attempts, 400 reuse c1 and are refused, which leaves 3600 relayed.
    for (int i = 1; i <= 4000; ++i) {
        // Every tenth attempt reuses an id and is refused; it still counts.
        std::string const id = i % 10 == 0 ? "c1" : "c" + std::to_string(i);
        auto const a = r.on_program_frame(1, call(id));
        ASSERT_NE(a.kind, Kind::fail_run) << i;
        // Answering at once frees the place. Without this the fifth call would be refused for too
        // many open calls, and its id would never be used.
        if (a.kind == Kind::send_to_orvo)
            r.on_orvo_frame(result(id));
    }
    EXPECT_EQ(r.attempts, 4000);
    expect_fail(r.on_program_frame(1, call("last")), "more than 4000 call attempts in this run");
    EXPECT_LE(r.tool_calls, r.attempts);
    EXPECT_EQ(static_cast<std::size_t>(r.tool_calls), r.used_call_ids.size());
}

TEST(OrvoFrames, ShapeViolationsEndTheRun) {
    // As with program frames, an unknown field is reported before a bad call_id: the frame with
    // "a/" and zz names zz.
    std::pair<json, char const*> const cases[] = {
        {json::object(), "after the request the orvo may send only tool_result frames"},
        {json({{"argv", {"ls"}}, {"timeout_s", 5}}),
         "after the request the orvo may send only tool_result frames"},
        {json({{"tool_result", {{"call_id", "a"}, {"ok", true}, {"result", 1}}}, {"x", 1}}),
         "after the request the orvo may send only tool_result frames"},
        {json({{"tool_result", 1}}), "tool_result: an object"},
        {json({{"tool_result", {{"call_id", "a/"}, {"zz", 1}, {"ok", true}}}}),
         "tool_result: unknown field zz"},
        {json({{"tool_result", {{"call_id", "a/"}, {"ok", true}, {"result", 1}}}}), "call_id: invalid"},
        {json({{"tool_result", {{"ok", true}, {"result", 1}}}}), "call_id: invalid"},
        {json({{"tool_result", {{"call_id", "a"}, {"ok", "true"}, {"result", 1}}}}), "ok: a boolean"},
        {json({{"tool_result", {{"call_id", "a"}, {"ok", true}}}}), "result: missing"},
        {json({{"tool_result", {{"call_id", "a"}, {"ok", false}, {"error", 3}}}}), "error: a string"},
        {json({{"tool_result", {{"call_id", "a"}, {"ok", false}}}}), "error: a string"},
        {json({{"tool_result", {{"call_id", "zz"}, {"ok", true}, {"result", 1}}}}),
         "tool_result for call_id zz, which is not open"},
    };
    for (auto const& [frame, detail] : cases) {
        ToolRelay r = proved();
        // With a open, the cases that name it can fail only on their own fault, not because the
        // call is unknown.
        r.on_program_frame(1, call("a"));
        expect_fail(r.on_orvo_frame(frame), detail);
        // A rejected result must not close the call it names.
        EXPECT_EQ(r.open_calls.size(), 1u);
    }
}

TEST(OrvoFrames, ResultsGoToTheCallersConnection) {
    ToolRelay r = proved();
    r.on_program_frame(1, call("one"));
    r.on_program_frame(2, call("two"));
    // A null result counts as present; only a missing key is an error. With ok true, the numeric
    // error is not checked and passes through, though with ok false it would end the run.
    json const answer = {{"tool_result",
                          {{"call_id", "one"},
                           {"ok", true},
                           {"result", nullptr},
                           {"error", 5},
                           {"detail", {{"why", "kept"}}}}}};
    auto const a = r.on_orvo_frame(answer);
    EXPECT_EQ(a.kind, Kind::send_to_program);
    EXPECT_EQ(a.conn, 1);
    EXPECT_EQ(a.frame, answer);
    EXPECT_FALSE(r.open_calls.contains("one"));
    EXPECT_TRUE(r.used_call_ids.contains("one"));
    expect_fail(r.on_orvo_frame(answer), "tool_result for call_id one, which is not open");

    // The caller closed: the driver marks its calls, the answer is dropped
    // and frees its place.
    r.open_calls["two"] = -1;
    EXPECT_EQ(r.on_orvo_frame(result("two")).kind, Kind::nothing);
    EXPECT_TRUE(r.open_calls.empty());
    // tool_calls counts calls relayed so far, so answered and dropped ones stay in it.
    EXPECT_EQ(r.tool_calls, 2);
}

TEST(OrvoFrames, RefusedCallWasNeverOpen) {
    ToolRelay r = proved();
    // Four calls fill the open places and e is refused, so a result for e answers a call the orvo
    // was never sent.
    for (char const* id : {"a", "b", "c", "d", "e"})
        r.on_program_frame(1, call(id));
    expect_fail(r.on_orvo_frame(result("e")), "tool_result for call_id e, which is not open");
}

}  // namespace

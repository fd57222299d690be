/*
 * Checks the single line that run_line makes of a RunRecord: the order and spelling of its keys,
 * how fields left unset are shown, and how argv0 is escaped and shortened. The escaping cases cut
 * argv0 back out of a complete line.
 */
#include <string>

#include <gtest/gtest.h>

#include "run/journal.h"

namespace {

using namespace ostrel::runner;

// Takes the text between " argv0=" (7 characters) and the next space, so a space left unescaped in
// the value would cut the result short and fail the comparison.
std::string line_with_argv0(std::string const& argv0) {
    RunRecord r;
    r.have_command = true;
    r.argv0 = argv0;
    r.words = 1;
    std::string const line = run_line(r);
    auto const from = line.find(" argv0=") + 7;
    return line.substr(from, line.find(' ', from) - from);
}

TEST(RunLine, EveryKeyInItsPlace) {
    RunRecord r;
    r.outcome = "result";
    r.program_started = true;
    r.exit = 137;
    r.timed_out = true;
    r.killed = "memory_limit";
    r.truncated = true;
    r.tool_calls = 4;
    r.wall_ms = 2034;
    r.output_bytes = 1048577;
    r.have_command = true;
    r.argv0 = "/usr/bin/python3";
    r.words = 3;
    r.landlock = 6;
    r.cgroup = "own";
    r.start = "clone3";
    EXPECT_EQ(
        run_line(r),
        "ostrel-run-exec: run outcome=result status=0 exit=137 start_error=false timed_out=true "
        "killed=memory_limit truncated=true protocol_error=false tool_calls=4 wall_ms=2034 "
        "output_bytes=1048577 files_in_bytes=0 files_out_bytes=0 landlock=6 cgroup=own start=clone3 error=- "
        "argv0=/usr/bin/python3 words=3\n");
    // Zero is shown as the word none, not as a number.
    r.landlock = 0;
    r.cgroup = "shared";
    r.start = "vfork";
    EXPECT_NE(run_line(r).find(" landlock=none cgroup=shared start=vfork "), std::string::npos);
}

// A bare dash is what the line shows for an unset error; as argv0 it becomes %2D, while "--" stays
// as it is.
TEST(RunLine, ArgvZeroCannotBreakTheLine) {
    struct Case {
        std::string argv0, shown;
    } const cases[] = {
        {"python3", "python3"},
        {"a b", "a%20b"},
        {"x\nostrel-run-exec: run outcome=result", "x%0Aostrel-run-exec:%20run%20outcome%3Dresult"},
        {"caf\xc3\xa9\xff", "caf%C3%A9%FF"},
        {"-", "%2D"},
        {"--", "--"},
        {"%", "%25"},
        {"", ""},
        {std::string(1, '\0'), "%00"},
        {std::string(500, 'a'), std::string(argv0_shown, 'a')},
    };
    for (auto const& c : cases)
        EXPECT_EQ(line_with_argv0(c.argv0), c.shown) << c.argv0;
}

}  // namespace

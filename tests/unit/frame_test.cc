/*
 * Checks the framing and the validation of run requests. A frame is a four-byte big-endian length
 * followed by that many bytes of one JSON object; Reader cuts such frames out of a byte stream,
 * and encode and encode_stream_frame produce them. A parsed request goes to check_request, which
 * returns an empty string or the text of the first problem, and request_env then lists its
 * variables. Further tests cover base64, writing to descriptors, and the rules for file names and
 * patterns. Many expected texts are compared exactly, so rewording a message breaks tests here.
 */
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "frame/file_rules.h"
#include "frame/frame.h"

namespace {

using namespace ostrel::kernel::run_frame;
using namespace std::string_literals;

// Builds a frame without using encode, so the Reader tests do not depend on the code they are
// paired with. The payload is not looked at, which allows frames around broken JSON. The length
// goes out highest byte first: 7 bytes give 00 00 00 07, and 65536 gives 00 01 00 00.
std::string frame_of(std::string const& payload) {
    auto const n = static_cast<std::uint32_t>(payload.size());
    std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16 & 0xff),
                       static_cast<char>(n >> 8 & 0xff), static_cast<char>(n & 0xff)};
    return out + payload;
}

TEST(Reader, CutsFramesWhateverTheChunking) {
    std::string const two = frame_of("{}") + frame_of(R"({"a":1})");
    // The s suffix matters: without it the literal would be taken as a C string and end at its
    // first NUL. Six bytes are the prefix plus "{}".
    ASSERT_EQ(two.substr(0, 6), "\0\0\0\x02{}"s);

    Reader joined(65536);
    joined.feed(two);
    EXPECT_EQ(joined.next(), json::object());
    EXPECT_EQ(joined.next(), json({{"a", 1}}));
    // An empty result alone does not tell "need more bytes" from "failed"; the error text does,
    // and it is empty here.
    EXPECT_FALSE(joined.next());
    EXPECT_EQ(joined.error, "");

    Reader bytewise(65536);
    int frames = 0;
    for (std::size_t i = 0; i < two.size(); ++i) {
        bytewise.feed(two.substr(i, 1));
        // A loop because a feed may complete a frame or not; the call that finds nothing more ends
        // it.
        while (bytewise.next())
            ++frames;
        // Index 5 is the sixth byte: four of prefix and two of "{}".
        if (i == 5) {
            EXPECT_EQ(frames, 1);  // the first frame comes out with its last byte
        }
    }
    EXPECT_EQ(frames, 2);
    EXPECT_EQ(bytewise.error, "");
    EXPECT_TRUE(bytewise.buffer.empty());
}

TEST(Reader, LimitIsCheckedOnThePrefixAlone) {
    // The wrapping {"k":" and "} take 6 + 2 = 8 bytes, so the payload is exactly 65536 bytes long,
    // the largest allowed.
    std::string const payload = "{\"k\":\"" + std::string(65536 - 8, 'x') + "\"}";
    ASSERT_EQ(payload.size(), 65536u);
    Reader at_limit(65536);
    at_limit.feed(frame_of(payload));
    EXPECT_TRUE(at_limit.next());

    Reader over(65536);
    // 0x00010001 is 65537, one over the limit. The refusal must come now, before any payload is
    // waited for or stored.
    over.feed("\x00\x01\x00\x01"s);  // 65537, no payload byte yet
    EXPECT_FALSE(over.next());
    EXPECT_EQ(over.error, "frame of 65537 bytes exceeds 65536");
    // The prefix stays in the buffer here, whereas a complete frame with bad content is taken out
    // of it, as the next test shows.
    EXPECT_EQ(over.buffer.size(), 4u);
}

TEST(Reader, RejectsEverythingButOneObject) {
    // The list covers an empty payload, valid JSON that is not an object, bytes after the object,
    // a cut-off object, and a string that is not UTF-8.
    for (std::string const payload :
         {"", "[1,2]", "\"x\"", "3", "null", "{\"a\":1}x", "{\"a\":1}{}", "{\"a\":", "{\"a\":\"\xff\"}"}) {
        Reader r(65536);
        // A valid frame follows at once, so the test can tell whether reading goes on after the
        // failure.
        r.feed(frame_of(payload) + frame_of("{}"));
        EXPECT_FALSE(r.next()) << payload;
        EXPECT_EQ(r.error, "frame is not a JSON object") << payload;
        // Failed for good: the valid frame behind it never comes out, new
        // bytes are dropped and the first text stays.
        r.feed(frame_of("{}"));
        EXPECT_FALSE(r.next());
        EXPECT_EQ(r.error, "frame is not a JSON object");
        // Exactly one "{}" frame is left: the bad frame was consumed, the one behind it was kept,
        // and the one fed later was dropped. Had it been accepted, there would be two.
        EXPECT_EQ(r.buffer, frame_of("{}")) << payload;
    }
    Reader blanks(65536);
    // Whitespace around the object belongs to the payload and is allowed; the length counts it.
    blanks.feed(frame_of(" {\"a\":1}\n\t "));
    EXPECT_EQ(blanks.next(), json({{"a", 1}}));
}

TEST(Reader, IncompleteInputIsNotAnError) {
    Reader r(65536);
    // Three bytes are not even a full prefix. The next feed completes a length of 5 but brings
    // only four payload bytes, so the reader has to wait both times.
    r.feed("\0\0\0"s);
    EXPECT_FALSE(r.next());
    r.feed("\x05{\"a\""s);
    EXPECT_FALSE(r.next());
    EXPECT_EQ(r.error, "");
}

TEST(Encode, SortedCompactRawUtf8) {
    std::string const bytes = encode({{"b", 1}, {"a", "\xc3\xa9"}});
    EXPECT_EQ(bytes, "\0\0\0\x10{\"a\":\"\xc3\xa9\",\"b\":1}"s);
    // Text that is not UTF-8 cannot be put into JSON, so encode throws instead of sending a
    // damaged frame.
    EXPECT_THROW(encode({{"a", "\xff"}}), json::type_error);
}

TEST(Base64, Rfc4648Vectors) {
    std::pair<char const*, char const*> const cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    // The vectors go through both directions and cover the three possible remainders of the length
    // by 3: no padding, one "=" and two.
    for (auto const& [in, out] : cases) {
        EXPECT_EQ(base64(std::string(in)), out);
        EXPECT_EQ(base64_decode(out), std::string(in));
    }
    // Binary input with a NUL inside, hence the s suffix. The first two groups of six bits are all
    // ones, which the standard alphabet writes as "/".
    EXPECT_EQ(base64("\xff\xfe\x00\x80"s), "//4AgA==");
    EXPECT_EQ(base64_decode("//4AgA=="), "\xff\xfe\x00\x80"s);
}

TEST(Base64, DecodeRefusesWhatIsNotBase64) {
    // A refusal is an empty optional, which differs from the empty string that "" decodes to.
    // Padding is accepted only at the very end and only to fill a group of four; whitespace, line
    // ends and the "-" of the URL alphabet are refused.
    for (char const* bad :
         {"Zg=", "Zg", "Zm9v\n", "Z===", "====", "Zg==Zm9v", "Zm=v", "Zm9 ", "Zm9-", "Zg=A"})
        EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

// encode_stream_frame has to match the general path byte for byte, including the key order, where
// "data" sorts before "stream".
TEST(EncodeStreamFrame, SameBytesAsEncode) {
    std::string bytes;
    // Takes each length from 0 to 64, which covers the base64 remainders and short lengths, then
    // 129, 259, 519 and so on up to 8319; the next step, 16639, is past the bound.
    for (std::size_t n = 0; n <= 16384; n = n < 64 ? n + 1 : n * 2 + 1) {
        bytes.resize(n);
        // Since 7 and 256 share no factor, any 256 neighbouring positions hold all byte values.
        // Adding n makes the content differ from one length to the next.
        for (std::size_t i = 0; i < n; ++i)
            bytes[i] = static_cast<char>(i * 7 + n);
        for (char const* stream : {"out", "err"})
            ASSERT_EQ(encode_stream_frame(stream, bytes.data(), n),
                      encode({{"data", base64(bytes)}, {"stream", stream}}))
                << n;
    }
}

TEST(CheckRequest, FirstProblemWins) {
    std::string const big(49152, 'x');
    // An empty detail means accepted. Checks run in a fixed order, so {"argv":[1]} is blamed on
    // argv though timeout_s is missing too. An unknown top-level key such as "extra" is ignored,
    // but one inside limits is refused. Integers must be written as integers: 5.0 and 5e0 fail.
    // The number 18446744073709551615 is 2^64 - 1, which would turn into -1 in a signed 64-bit
    // value, and must be reported as out of range.
    std::pair<char const*, std::string> const cases[] = {
        {R"({"argv":["ls"],"timeout_s":5})", ""},
        {R"({"argv":[""],"timeout_s":1,"extra":{}})", ""},
        {R"({"argv":["ls"],"timeout_s":50,"tools":true})", ""},
        {R"({"argv":["ls"],"timeout_s":5,"tools":true,"stub_python":"x"})", ""},
        {R"({"timeout_s":5})", "argv: a non-empty array of strings"},
        {R"({"argv":[],"timeout_s":5})", "argv: a non-empty array of strings"},
        {R"({"argv":"ls","timeout_s":5})", "argv: a non-empty array of strings"},
        {R"({"argv":["ls",1],"timeout_s":5})", "argv: strings only"},
        {R"({"argv":[1]})", "argv: strings only"},
        {R"({"argv":["ls"]})", "timeout_s: an integer"},
        {R"({"argv":["ls"],"timeout_s":"5"})", "timeout_s: an integer"},
        {R"({"argv":["ls"],"timeout_s":5.0})", "timeout_s: an integer"},
        {R"({"argv":["ls"],"timeout_s":5e0})", "timeout_s: an integer"},
        {R"({"argv":["ls"],"timeout_s":true})", "timeout_s: an integer"},
        {R"({"argv":["ls"],"timeout_s":null})", "timeout_s: an integer"},
        {R"({"argv":["ls"],"timeout_s":0})", "timeout_s: 1..50"},
        {R"({"argv":["ls"],"timeout_s":-1})", "timeout_s: 1..50"},
        {R"({"argv":["ls"],"timeout_s":51})", "timeout_s: 1..50"},
        {R"({"argv":["ls"],"timeout_s":18446744073709551615})", "timeout_s: 1..50"},
        {R"({"argv":["ls"],"timeout_s":5,"tools":1})", "tools: a boolean"},
        {R"({"argv":["ls"],"timeout_s":5,"tools":true,"stub_python":1})", "stub_python: a string"},
        {R"({"argv":["ls"],"timeout_s":5,"stub_python":"x"})", "stub_python: needs tools"},
        {R"({"argv":["ls"],"timeout_s":5,"tools":false,"stub_python":"x"})", "stub_python: needs tools"},
        {R"({"argv":["ls"],"timeout_s":5,"limits":{}})", ""},
        {R"({"argv":["ls"],"timeout_s":5,"limits":{"memory_mb":16,"tasks":64}})", ""},
        {R"({"argv":["ls"],"timeout_s":5,"limits":{"memory_mb":512,"tasks":1}})", ""},
        {R"({"argv":["ls"],"timeout_s":5,"limits":[]})",
         "limits: an object of memory_mb, tasks, cpu_ms, wall_ms and output_bytes"},
        {R"({"argv":["ls"],"timeout_s":5,"limits":null})",
         "limits: an object of memory_mb, tasks, cpu_ms, wall_ms and output_bytes"},
        {R"({"argv":["ls"],"timeout_s":5,"limits":{"cpu":1}})", R"(limits: unknown key "cpu")"},
        {R"({"argv":["ls"],"timeout_s":5,"limits":{"memory_mb":15}})",
         "limits: memory_mb: an integer 16..512"},
        {R"({"argv":["ls"],"timeout_s":5,"limits":{"memory_mb":513}})",
         "limits: memory_mb: an integer 16..512"},
        {R"({"argv":["ls"],"timeout_s":5,"limits":{"memory_mb":64.0}})",
         "limits: memory_mb: an integer 16..512"},
        {R"({"argv":["ls"],"timeout_s":5,"limits":{"memory_mb":"64"}})",
         "limits: memory_mb: an integer 16..512"},
        {R"({"argv":["ls"],"timeout_s":5,"limits":{"tasks":true}})", "limits: tasks: an integer 1..64"},
        {R"({"argv":["ls"],"timeout_s":5,"limits":{"tasks":0}})", "limits: tasks: an integer 1..64"},
        {R"({"argv":["ls"],"timeout_s":5,"limits":{"tasks":65}})", "limits: tasks: an integer 1..64"},
        {R"({"argv":["ls"],"timeout_s":5,"limits":{"tasks":18446744073709551615}})",
         "limits: tasks: an integer 1..64"},
        {R"({"argv":["ls"],"timeout_s":5,"limits":{"cpu_ms":10,"wall_ms":50000,"output_bytes":1048576}})",
         ""},
        {R"({"argv":["ls"],"timeout_s":5,"limits":{"cpu_ms":50000,"wall_ms":10,"output_bytes":1}})", ""},
        {R"({"argv":["ls"],"timeout_s":5,"limits":{"cpu_ms":9}})", "limits: cpu_ms: an integer 10..50000"},
        {R"({"argv":["ls"],"timeout_s":5,"limits":{"cpu_ms":50001}})",
         "limits: cpu_ms: an integer 10..50000"},
        {R"({"argv":["ls"],"timeout_s":5,"limits":{"wall_ms":0.5}})",
         "limits: wall_ms: an integer 10..50000"},
        {R"({"argv":["ls"],"timeout_s":5,"limits":{"wall_ms":9}})", "limits: wall_ms: an integer 10..50000"},
        {R"({"argv":["ls"],"timeout_s":5,"limits":{"output_bytes":0}})",
         "limits: output_bytes: an integer 1..1048576"},
        {R"({"argv":["ls"],"timeout_s":5,"limits":{"output_bytes":1048577}})",
         "limits: output_bytes: an integer 1..1048576"},
        // "stdin" names a file of the same request's files_in.
        {R"({"argv":["ls"],"timeout_s":5,"files_in":{"in.txt":3,"d/x":1},"stdin":"in.txt"})", ""},
        {R"({"argv":["ls"],"timeout_s":5,"files_in":{"in.txt":3,"d/x":1},"stdin":"d/x"})", ""},
        {R"({"argv":["ls"],"timeout_s":5,"files_in":{"in.txt":3},"stdin":"out.txt"})",
         "stdin: a name from files_in"},
        {R"({"argv":["ls"],"timeout_s":5,"files_in":{"in.txt":3},"stdin":"/work/in.txt"})",
         "stdin: a name from files_in"},
        {R"({"argv":["ls"],"timeout_s":5,"files_in":{"in.txt":3},"stdin":["in.txt"]})",
         "stdin: a name from files_in"},
        {R"({"argv":["ls"],"timeout_s":5,"stdin":"in.txt"})", "stdin: a name from files_in"},
        {R"({"argv":["ls"],"timeout_s":5,"files_out":["in.txt"],"stdin":"in.txt"})",
         "stdin: a name from files_in"},
        // Before the files are looked at: nothing else is tried first.
        {R"({"argv":["ls"],"timeout_s":5,"limits":{"tasks":0},"files_in":7})",
         "limits: tasks: an integer 1..64"},
    };
    for (auto const& [text, detail] : cases)
        EXPECT_EQ(check_request(json::parse(text)), detail) << text;

    json request = {{"argv", {"ls"}}, {"timeout_s", 5}, {"tools", true}, {"stub_python", big}};
    EXPECT_EQ(check_request(request), "");
    // One byte over the limit. The error stays the same after "tools" is erased below, because the
    // size is checked before the rule that stub_python needs tools.
    request["stub_python"] = big + "x";
    EXPECT_EQ(check_request(request), "stub_python: at most 49152 bytes");
    request.erase("tools");
    EXPECT_EQ(check_request(request), "stub_python: at most 49152 bytes");
    // Bytes after unescaping: U+00E9 counts two.
    request = {{"argv", {"ls"}},
               {"timeout_s", 5},
               {"tools", true},
               {"stub_python", std::string(49150, 'x') + "\xc3\xa9"}};
    EXPECT_EQ(check_request(request), "");
    // 49151 + 2 = 49153 bytes, but only 49152 characters: a check that counted characters would
    // let this through.
    request["stub_python"] = std::string(49151, 'x') + "\xc3\xa9";
    EXPECT_EQ(check_request(request), "stub_python: at most 49152 bytes");
}

TEST(CheckRequest, EnvNamesValuesAndBounds) {
    // Wraps an env value of any JSON type into a request that is otherwise valid, so the detail
    // can only be about env.
    auto const with_env = [](json env) {
        return json{{"argv", {"ls"}}, {"timeout_s", 5}, {"env", std::move(env)}};
    };
    // 1 + 63 = 64 bytes, the longest name allowed; a case below appends one more "_" and is
    // refused.
    std::string const name64 = "N" + std::string(63, '_');
    struct Case {
        json env;
        std::string detail;
    };
    // LANGUAGE, PATHS, LD and OSTREL are near misses of refused names and must pass: PATH and LANG
    // are refused as whole names, while OSTREL_ is refused even with nothing after it. A badly
    // formed name is shown quoted and escaped, so the newline in "A\nB" appears as a backslash and
    // an n and the message stays on one line. A well-formed name is shown bare.
    std::vector<Case> const cases = {
        {json::object(), ""},
        {{{"MPLBACKEND", "Agg"}, {"OMP_NUM_THREADS", "1"}, {"_x9", ""}, {name64, "v"}}, ""},
        {{{"LANGUAGE", "C"},
          {"PATHS", "x"},
          {"LD", "x"},
          {"OSTREL", "x"},
          {"XDG_CACHE_HOME", "/work/.cache"}},
         ""},
        {json::array({"A=1"}), "env: an object from name to string"},
        {"A=1", "env: an object from name to string"},
        {{{"9A", "x"}}, R"(env: "9A": a name of [A-Za-z_][A-Za-z0-9_]*, at most 64 bytes)"},
        {{{"", "x"}}, R"(env: "": a name of [A-Za-z_][A-Za-z0-9_]*, at most 64 bytes)"},
        {{{"A=B", "x"}}, R"(env: "A=B": a name of [A-Za-z_][A-Za-z0-9_]*, at most 64 bytes)"},
        {{{"A\nB", "x"}}, R"(env: "A\nB": a name of [A-Za-z_][A-Za-z0-9_]*, at most 64 bytes)"},
        {{{name64 + "_", "x"}},
         "env: \"" + name64 + "_\": a name of [A-Za-z_][A-Za-z0-9_]*, at most 64 bytes"},
        {{{"PATH", "/x"}}, "env: PATH: set by the runner or the loader, refused"},
        {{{"HOME", "/x"}}, "env: HOME: set by the runner or the loader, refused"},
        {{{"LANG", "C"}}, "env: LANG: set by the runner or the loader, refused"},
        {{{"PYTHONPATH", "/x"}}, "env: PYTHONPATH: set by the runner or the loader, refused"},
        {{{"OSTREL_TOOL_NONCE", "0"}}, "env: OSTREL_TOOL_NONCE: set by the runner or the loader, refused"},
        {{{"OSTREL_", "0"}}, "env: OSTREL_: set by the runner or the loader, refused"},
        {{{"LD_PRELOAD", "/work/x.so"}}, "env: LD_PRELOAD: set by the runner or the loader, refused"},
        {{{"A", 1}}, "env: A: a string"},
        {{{"A", nullptr}}, "env: A: a string"},
        {{{"A", "x\0y"s}}, "env: A: holds a NUL byte"},
        {{{"A", std::string(4096, 'v')}}, ""},
        {{{"A", std::string(4097, 'v')}}, "env: A: at most 4096 bytes"},
    };
    for (auto const& [env, detail] : cases)
        EXPECT_EQ(check_request(with_env(env)), detail) << env.dump();

    // 32 variables at most; 16384 bytes of names and values together:
    // 32 names of 4 bytes and 3 * 4096 + 3968 bytes of values make 16384.
    json env = json::object();
    // Counting from 100 keeps all names at four bytes, V100 to V131. Names give 32 * 4 = 128 and
    // values 12288 + 3968 = 16256, together 16384.
    for (int i = 0; i < 32; ++i)
        env["V" + std::to_string(100 + i)] = std::string(i < 3 ? 4096 : (i == 3 ? 3968 : 0), 'v');
    EXPECT_EQ(check_request(with_env(env)), "");
    // V103 is the entry that held 3968 bytes; one more makes 16385, while the value itself is
    // still below its own limit of 4096.
    env["V103"] = std::string(3969, 'v');
    EXPECT_EQ(check_request(with_env(env)), "env: at most 16384 bytes in all");
    // Frees the bytes first, so that the 33rd variable added next breaks the rule on the number of
    // variables and no other.
    env["V103"] = "";
    env["V132"] = "";
    EXPECT_EQ(check_request(with_env(env)), "env: at most 32 variables");
    // The pairs come back ordered by name, not in the order given. A request without env yields an
    // empty list, not an error.
    EXPECT_EQ(request_env(with_env({{"B", "2"}, {"A", "1"}})),
              (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "2"}}));
    EXPECT_TRUE(request_env(json{{"argv", {"ls"}}}).empty());
}

// Runs `write_it` with standard output pointed at a pipe; returns the bytes.
template <typename F>
std::string capture_stdout(F write_it) {
    // Nothing reads the pipe until write_it has returned, so its output has to fit into the pipe's
    // buffer or the test hangs. Output must also have reached descriptor 1 by then; text left in a
    // stdio buffer would miss the pipe.
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    int const saved = dup(1);
    dup2(p[1], 1);
    write_it();
    // Putting the old standard output back also closes the copy of the write end on descriptor 1.
    // Together with closing p[1] that leaves no writer, without which the read loop below would
    // never see the end.
    dup2(saved, 1);
    close(saved);
    close(p[1]);
    std::string out;
    char buf[256];
    // Read returns 0 once the pipe is drained and has no writer left, or -1 on an error; both end
    // the loop.
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    close(p[0]);
    return out;
}

TEST(Refuse, ExactBytes) {
    std::string const out = capture_stdout(
        [] { ostrel::kernel::run_frame::refuse("bad_request", "no request frame within 5 s"); });
    // The prefix 0x3e is 62, the length of the JSON text; with the four prefix bytes that makes
    // the 66 checked next.
    EXPECT_EQ(out, "\0\0\0\x3e{\"detail\":\"no request frame within 5 s\",\"error\":\"bad_request\"}"s);
    EXPECT_EQ(out.size(), 66u);
}

TEST(Put, FailsTowardsAClosedPeer) {
    // Writing to a socket whose peer is closed raises SIGPIPE, which would end the whole test
    // program. Ignored, the write fails with an error that put can turn into false. The setting
    // stays in force for the tests that run later in the process.
    std::signal(SIGPIPE, SIG_IGN);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Succeeds although nobody reads: the three bytes fit into the socket's buffer.
    EXPECT_TRUE(ostrel::kernel::run_frame::put("abc", sv[0]));
    close(sv[1]);
    EXPECT_FALSE(ostrel::kernel::run_frame::put("abc", sv[0]));
    close(sv[0]);
}

}  // namespace

TEST(FileNames, RuleOfNamesAndPatterns) {
    struct Case {
        std::string path;
        char const* as_name;     // check_file_path's rule, "" when allowed
        char const* as_pattern;  // check_file_pattern's
    };
    // One byte more than the 255 allowed.
    std::string const long_name(256, 'x');
    // Patterns are looser than names in two ways: they may use * and ?, and they may end in a
    // single slash. Brackets and backslashes are refused in both, with a different text. For "./"
    // the dot component is reported rather than the empty one after the slash.
    Case const cases[] = {
        {"my data.csv", "", ""},
        {"r\xc3\xa9sum\xc3\xa9 \"v2\".txt", "", ""},
        {"a/b/c", "", ""},
        {"*.png", "no * ? [ ] \\ in a name", ""},
        {"plots/", "a relative path of non-empty components", ""},
        {"a[1]", "no * ? [ ] \\ in a name", "no [ ] \\ in a name or pattern"},
        {"a\nb", "no control characters", "no control characters"},
        {"a\x7f", "no control characters", "no control characters"},
        {"a\xc2\x85", "no control characters", "no control characters"},  // U+0085, a C1 control
        {"\xff.png", "names are UTF-8 text", "names are UTF-8 text"},
        {"\xc0\xaf", "names are UTF-8 text", "names are UTF-8 text"},      // an overlong "/"
        {"\xed\xa0\x80", "names are UTF-8 text", "names are UTF-8 text"},  // a surrogate
        {"a/../b", "no . or .. component", "no . or .. component"},
        {"./", "no . or .. component", "no . or .. component"},
        {"/abs", "a relative path of non-empty components", "a relative path of non-empty components"},
        {"a//", "a relative path of non-empty components", "a relative path of non-empty components"},
        {long_name, "at most 255 bytes", "at most 255 bytes"},
    };
    for (Case const& c : cases) {
        // Both checks see the same path, so a rule they share cannot change in one of them
        // unnoticed.
        EXPECT_EQ(check_file_path(c.path), c.as_name) << c.path;
        EXPECT_EQ(check_file_pattern(c.path), c.as_pattern) << c.path;
    }
}

TEST(FileNames, PatternsMatchWithinOneComponent) {
    struct Case {
        char const* pattern;
        char const* name;
        bool matches;
    };
    // In "aXbYbZc" the second * has to take "YbZ", passing over a further b, before c matches.
    // Without a final c nothing fits, so "aXbYbZ" fails. A * may also match nothing, and the whole
    // name must be used up: "x" does not match "xx".
    Case const cases[] = {
        {"*.png", "a.png", true},
        {"*.png", "a.png.txt", false},
        {"*.png", ".hidden.png", false},  // a leading "." only by a pattern's own
        {".*", ".hidden.png", true},
        {"?.png", "\xc3\xa9.png", true},  // ? is one character, not one byte
        {"??.png", "\xc3\xa9.png", false},
        {"a*b*c", "aXbYbZc", true},  // the last * backs off
        {"a*b*c", "aXbYbZ", false},
        {"*", "", true},
        {"x", "x", true},
        {"x", "xx", false},
    };
    for (Case const& c : cases)
        EXPECT_EQ(component_matches(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
    // A trailing slash is enough to make a pattern, even without a wildcard; a space is not.
    EXPECT_TRUE(is_pattern("plots/"));
    EXPECT_TRUE(is_pattern("a?"));
    EXPECT_FALSE(is_pattern("my data.csv"));
}

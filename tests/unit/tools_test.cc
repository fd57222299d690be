/*
 * Creates real tool sockets below /tmp and checks what lands on disk and which sandbox arguments
 * set_up_tools produces. Both functions under test return an empty string on success. A ToolSocket
 * owns its directory and removes it when destroyed, so the tests use inner blocks and copy the
 * directory's name out first, to look for it afterwards.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "run/tools.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel::runner;
using nlohmann::json;

std::string slurp(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Uses lstat so that a symbolic link would show as itself and not as its target. The value
// includes the file type, so callers mask it with 07777 to compare permissions.
mode_t mode_of(std::string const& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

TEST(ToolSocket, FreshNonceDirectoryAndSocket) {
    std::string first_dir, first_nonce;
    {
        // Both are open at once, so the names and nonces must differ between live sockets.
        ToolSocket a, b;
        ASSERT_EQ(open_tool_socket(a), "");
        ASSERT_EQ(open_tool_socket(b), "");
        EXPECT_NE(a.dir, b.dir);
        EXPECT_NE(a.nonce, b.nonce);
        ASSERT_EQ(a.nonce.size(), 64u);
        EXPECT_EQ(a.nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(a.dir.rfind("/tmp/ostrel-tools-", 0), 0u);
        EXPECT_EQ(a.path, a.dir + "/tools.sock");
        EXPECT_EQ(mode_of(a.dir) & 07777, 0700u);
        EXPECT_TRUE(S_ISSOCK(mode_of(a.path)));
        EXPECT_EQ(mode_of(a.path) & 07777, 0600u);

        int const c = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // copy adds no terminator; the zeroed addr supplies it.
        a.path.copy(addr.sun_path, a.path.size());
        // This succeeds without an accept, which shows that the socket is already listening.
        EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        close(c);
        first_dir = a.dir;
    }
    EXPECT_FALSE(fs::exists(first_dir));
}

TEST(SetUpTools, WithoutStubOnlyTheSocket) {
    ToolSocket ts;
    std::vector<std::string> extra;
    ASSERT_EQ(set_up_tools(json{{"tools", true}}, ts, extra), "");
    EXPECT_EQ(extra, (std::vector<std::string>{"--ro-bind", ts.dir, "/run/ostrel", "--setenv",
                                               "OSTREL_TOOL_NONCE", ts.nonce}));
    std::vector<std::string> entries;
    for (auto const& e : fs::directory_iterator(ts.dir))
        entries.push_back(e.path().filename());
    EXPECT_EQ(entries, std::vector<std::string>{"tools.sock"});
}

TEST(SetUpTools, StubAndCommandWrittenByteForByte) {
    std::string dir;
    // The length is given because the text holds a NUL, where a plain C string would end: 9 bytes
    // before it, the NUL, and 4 after make 14.
    std::string const stub = std::string("x = '\xc3\xa9'\n\0tail", 14);
    {
        ToolSocket ts;
        std::vector<std::string> extra;
        ASSERT_EQ(set_up_tools(json{{"tools", true}, {"stub_python", stub}}, ts, extra), "");
        dir = ts.dir;
        EXPECT_EQ(extra, (std::vector<std::string>{"--ro-bind", ts.dir, "/run/ostrel", "--setenv",
                                                   "OSTREL_TOOL_NONCE", ts.nonce, "--setenv", "PYTHONPATH",
                                                   "/run/ostrel", "--setenv", "PATH",
                                                   "/run/ostrel/bin:/usr/bin:/bin"}));
        EXPECT_EQ(slurp(dir + "/ostrel.py"), stub);
        EXPECT_EQ(mode_of(dir + "/ostrel.py") & 07777, 0644u);
        EXPECT_EQ(slurp(dir + "/bin/ostrel"), tool_command_text);
        EXPECT_EQ(mode_of(dir + "/bin/ostrel") & 07777, 0755u);
        // With -I Python ignores PYTHONPATH, so the command does not pick up modules through the
        // variable set above.
        EXPECT_EQ(std::string(tool_command_text).rfind("#!/usr/bin/python3 -I\n", 0), 0u);
    }
    EXPECT_FALSE(fs::exists(dir));
}

}  // namespace

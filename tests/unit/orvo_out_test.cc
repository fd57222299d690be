// What goes to the orvo: frames queued whole behind a socket that does not
// take them, dropped whole from the newest end, and every wait bounded and
// served with the ending signals. A real socket pair with a small buffer
// stands for an orvo that does not read.
#include <chrono>
#include <csignal>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "run/end_signals.h"
#include "run/orvo_out.h"

namespace {

using namespace ostrel::runner;
using Kind = OrvoOut::Kind;
using Flushed = OrvoOut::Flushed;

// A connected pair whose first end is non-blocking and takes little.
struct Pair {
    Fd runner, orvo;
    Pair() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        runner = Fd(sv[0]);
        orvo = Fd(sv[1]);
        int const small = 4096;
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        fcntl(sv[0], F_SETFL, O_NONBLOCK);
    }
    // Everything the orvo end holds now.
    std::string drain() {
        std::string got;
        char buf[65536];
        for (ssize_t n; (n = recv(orvo.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            got.append(buf, static_cast<std::size_t>(n));
        return got;
    }
};

std::string frame(char c, std::size_t n) {
    return std::string(n, c);
}

TEST(OrvoOut, DropsWholeFramesFromTheNewestEndButNeverTheResult) {
    Pair pair;
    OrvoOut out(pair.runner.get());
    out.send(frame('a', 200000));  // partly written: never cut
    out.send(frame('c', 1000), Kind::tool_call);
    out.send(frame('o', 1000));
    out.send(frame('r', 100), Kind::result);
    EXPECT_FALSE(out.drop_newest());  // the result stays, and so does all before it
    EXPECT_EQ(out.dropped_calls(), 0);

    Pair other;
    OrvoOut second(other.runner.get());
    second.send(frame('a', 200000));
    second.send(frame('c', 1000), Kind::tool_call);
    second.send(frame('o', 1000));
    std::size_t const queued = second.queued_bytes();
    EXPECT_TRUE(second.drop_newest());
    EXPECT_EQ(second.queued_bytes(), queued - 1000);
    EXPECT_TRUE(second.drop_newest());
    EXPECT_EQ(second.dropped_calls(), 1);
    EXPECT_FALSE(second.drop_newest());  // the head is partly written
    EXPECT_TRUE(second.dropped());
    EXPECT_FALSE(out.dropped());
}

TEST(OrvoOut, WhatIsNotDroppedArrivesInOrderAndWhole) {
    Pair pair;
    OrvoOut out(pair.runner.get());
    out.send(frame('a', 100000));
    out.send(frame('b', 50000));
    out.send(frame('c', 70000), Kind::tool_call);
    EXPECT_TRUE(out.drop_newest());
    out.send(frame('r', 10), Kind::result);
    std::string got;
    int signal = 0;
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!out.empty() && std::chrono::steady_clock::now() < until) {
        got += pair.drain();
        out.flush_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(5), -1, signal);
    }
    got += pair.drain();
    EXPECT_EQ(got, frame('a', 100000) + frame('b', 50000) + frame('r', 10));
    EXPECT_EQ(out.dropped_calls(), 1);
}

TEST(OrvoOut, EveryWaitEndsAtItsDeadlineOrAtOnceWhenTheOrvoIsGone) {
    Pair pair;
    OrvoOut out(pair.runner.get());
    out.send(frame('a', 300000));
    int signal = 0;
    auto const begun = std::chrono::steady_clock::now();
    EXPECT_EQ(out.flush_until(begun + std::chrono::milliseconds(150), -1, signal), Flushed::late);
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(140));
    std::signal(SIGPIPE, SIG_IGN);  // as the runner has it
    pair.orvo.reset();
    EXPECT_EQ(out.flush_until(std::chrono::steady_clock::now() + std::chrono::seconds(10), -1, signal),
              Flushed::gone);
    EXPECT_TRUE(out.gone());
}

// In a child, whose signal mask the test may change.
TEST(OrvoOut, AnEndingSignalEndsTheWaitAtOnce) {
    pid_t const pid = fork();
    if (pid == 0) {
        Pair pair;
        Fd signals;
        if (!open_end_signals(signals).empty())
            _exit(10);
        OrvoOut out(pair.runner.get());
        out.send(frame('a', 300000));
        kill(getpid(), SIGTERM);
        int signal = 0;
        auto const begun = std::chrono::steady_clock::now();
        Flushed const how = out.flush_until(begun + std::chrono::seconds(30), signals.get(), signal);
        bool const soon = std::chrono::steady_clock::now() - begun < std::chrono::seconds(5);
        _exit(how == Flushed::signal && signal == SIGTERM && soon ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

// A second timing driver for the run-overhead figures: times each candidate
// from fork to reaped exit, with fork and exec from C++, interleaved, so
// that the Python driver of bench/run.py can be checked against it.
//
// Reads a JSON array of candidates on standard input, each
//   {"name": N, "argv": [...], "uid": 65534 (optional),
//    "request": "<request frame's JSON>" (optional: a --socket-protocol run),
//    "fd_file": PATH (optional: opened as descriptor 3, for --seccomp 3)}
// and writes {"N": [seconds, ...], ...} after ROUNDS rounds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace {

using Clock = std::chrono::steady_clock;

struct Candidate {
    std::string name;
    std::vector<std::string> argv;
    int uid = -1;
    std::string frame;  // length prefix and request, or empty
    std::string fd_file;
};

[[noreturn]] void exec_child(Candidate const& c, int io) {
    if (io >= 0) {
        dup2(io, 0);
        dup2(io, 1);
    } else {
        int const null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
    }
    if (!c.fd_file.empty()) {
        int const fd = open(c.fd_file.c_str(), O_RDONLY);
        if (fd != 3) {
            dup2(fd, 3);
            close(fd);
        }
    }
    if (c.uid >= 0) {
        gid_t const gid = static_cast<gid_t>(c.uid);
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(static_cast<uid_t>(c.uid)) != 0)
            _exit(126);
    }
    std::vector<char*> argv;
    for (auto const& a : c.argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// One run; its wall time in seconds, or a negative number when it failed.
double run_once(Candidate const& c) {
    auto const start = Clock::now();
    int sv[2] = {-1, -1};
    if (!c.frame.empty() && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return -1;
    pid_t const pid = fork();
    if (pid == 0) {
        if (sv[1] >= 0)
            fcntl(sv[1], F_SETFD, 0);
        exec_child(c, sv[1]);
    }
    if (sv[1] >= 0) {
        close(sv[1]);
        bool ok = write(sv[0], c.frame.data(), c.frame.size()) == static_cast<ssize_t>(c.frame.size());
        char buf[65536];
        while (ok) {
            ssize_t const n = read(sv[0], buf, sizeof buf);
            if (n <= 0)
                break;
        }
        close(sv[0]);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    int const rounds = argc > 1 ? std::atoi(argv[1]) : 30;
    std::string const input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    nlohmann::json const wanted = nlohmann::json::parse(input);
    std::vector<Candidate> candidates;
    for (auto const& s : wanted) {
        Candidate c;
        c.name = s.at("name").get<std::string>();
        c.argv = s.at("argv").get<std::vector<std::string>>();
        c.uid = s.value("uid", -1);
        c.fd_file = s.value("fd_file", "");
        if (s.contains("request")) {
            std::string const body = s.at("request").get<std::string>();
            std::size_t const n = body.size();
            c.frame = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
            c.frame += body;
        }
        candidates.push_back(std::move(c));
    }
    nlohmann::json out = nlohmann::json::object();
    for (auto const& c : candidates)
        out[c.name] = nlohmann::json::array();
    for (int r = 0; r < rounds; ++r)
        for (auto const& c : candidates) {
            double const t = run_once(c);
            if (t < 0) {
                std::fprintf(stderr, "start_driver: %s failed\n", c.name.c_str());
                return 1;
            }
            out[c.name].push_back(t);
        }
    std::cout << out.dump() << "\n";
    return 0;
}

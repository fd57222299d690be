/*
 * Starts or reaches a runner process over a Unix stream socket, exchanges JSON frames with it and
 * collects its exit status. A Session gets its descriptor from either connect_runner or
 * spawn_runner, and the latter also records a child pid. Both report failure as a message, with an
 * empty string meaning success. Frames then pass through send_frame and receive_frame, and
 * Session::wait closes the connection before reaping the child.
 */
#include "session.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrel::tools {

std::string self_dir() {
    char buf[4096];
    ssize_t const n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    // readlink adds no terminator, so the returned length bounds the string.
    std::string path(buf, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/'));
}

std::string default_runner() {
    std::string const beside = self_dir() + "/ostrel-run-exec";
    if (access(beside.c_str(), X_OK) == 0)
        return beside;
    return "/usr/libexec/ostrel-orvo/ostrel-run-exec";
}

bool wait_child(pid_t pid, int& status) {
    for (;;) {
        status = 0;
        if (waitpid(pid, &status, 0) == pid)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// How long a spawned runner may take to exit once its connection is closed.
constexpr auto runner_end_limit = std::chrono::seconds(15);

// Returns -1 when there is no child or waiting fails. A second call also gives -1, because child
// is cleared after the first.
int Session::wait() {
    fd.reset();
    if (child < 0)
        return -1;
    int status = 0;
    // With its connection closed the runner ends its sandbox (2 s at most)
    // and exits; one that does not within the limit is killed.
    if (runner::Fd const pidfd(static_cast<int>(syscall(SYS_pidfd_open, child, 0))); pidfd.get() >= 0) {
        auto const until = std::chrono::steady_clock::now() + runner_end_limit;
        pollfd p{pidfd.get(), POLLIN, 0};
        int ready = 0;
        // The time left is recomputed on each pass, so a poll interrupted by a signal resumes
        // without extending the limit. If no pidfd could be opened, this block is skipped and the
        // wait below has no limit.
        for (long left; ready <= 0 && (left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  until - std::chrono::steady_clock::now())
                                                  .count()) > 0;)
            ready = poll(&p, 1, static_cast<int>(left));
        // The child is not yet reaped, so its pid cannot have been reused.
        if (ready <= 0)
            kill(child, SIGKILL);
    }
    bool const waited = wait_child(child, status);
    child = -1;
    if (!waited)
        return -1;
    // Death by signal follows the shell convention: SIGKILL, 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string connect_runner(Session& s, std::string const& socket_path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminator must fit too, hence >= here and the extra byte in the copy.
    if (socket_path.size() >= sizeof addr.sun_path)
        return socket_path + ": path too long";
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    s.fd = runner::Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd.get() < 0)
        return std::string("socket: ") + std::strerror(errno);
    if (connect(s.fd.get(), reinterpret_cast<sockaddr const*>(&addr), sizeof addr) != 0)
        return socket_path + ": " + std::strerror(errno);
    return "";
}

std::string spawn_runner(Session& s, std::string const& runner, std::string const& foreign) {
    // Checked before forking, since a failed exec in the child shows up merely as exit status 125.
    if (access(runner.c_str(), X_OK) != 0)
        return runner + ": " + std::strerror(errno);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return std::string("socketpair: ") + std::strerror(errno);
    pid_t const pid = fork();
    if (pid < 0) {
        close(sv[0]);
        close(sv[1]);
        return std::string("fork: ") + std::strerror(errno);
    }
    if (pid == 0) {
        // The runner's standard error is its journal: under the units the
        // client never sees it, nor does it here.
        int const null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        // The copies made by dup2 lack close-on-exec, so they survive exec while the original
        // descriptors close.
        if (dup2(sv[1], 0) < 0 || dup2(sv[1], 1) < 0 || null_fd < 0 || dup2(null_fd, 2) < 0)
            _exit(125);
        // An ignored signal stays ignored across exec, so the default is restored for the runner.
        std::signal(SIGPIPE, SIG_DFL);
        // The shell puts a sleep of the given duration in the background, then becomes the runner
        // through exec. The runner keeps the forked pid and has a child it did not start itself.
        if (!foreign.empty())
            execl("/bin/sh", "sh", "-c", "sleep \"$1\" </dev/null >/dev/null & exec \"$0\" --socket-protocol",
                  runner.c_str(), foreign.c_str(), static_cast<char*>(nullptr));
        else
            execl(runner.c_str(), runner.c_str(), "--socket-protocol", static_cast<char*>(nullptr));
        _exit(125);
    }
    // If the parent kept this end open, reads would never see end of file after the runner exits.
    close(sv[1]);
    s.fd = runner::Fd(sv[0]);
    s.child = pid;
    return "";
}

bool DroppedRetry::again() {
    // Refuses when the sleep would end past the deadline, rather than sleeping first.
    if (std::chrono::steady_clock::now() + pause > give_up)
        return false;
    usleep(static_cast<useconds_t>(pause.count() * 1000));
    // The pause doubles up to one second: 300 ms is followed by 600, then 1000.
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    return true;
}

bool send_frame(int fd, json const& frame) {
    return kernel::run_frame::put(kernel::run_frame::encode(frame), fd);
}

std::optional<json> receive_frame(int fd, kernel::run_frame::Reader& reader, std::string& error) {
    char buf[65536];
    for (;;) {
        // Buffered frames are drained before reading, as one read may deliver several or just part
        // of one.
        if (auto frame = reader.next())
            return frame;
        if (!reader.error.empty()) {
            error = reader.error;
            return std::nullopt;
        }
        ssize_t const n = read(fd, buf, sizeof buf);
        if (n > 0)
            reader.feed(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            return std::nullopt;
    }
}

long number(json const& object, char const* key, long otherwise) {
    auto const it = object.find(key);
    return it != object.end() && it->is_number_integer() ? it->get<long>() : otherwise;
}

std::string text(json const& object, char const* key) {
    auto const it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string valid_utf8(std::string const& text) {
    // Serialising with the replace handler turns invalid bytes into U+FFFD, where the default
    // handler would throw; parsing undoes the JSON escaping.
    return json::parse(json(text).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

}  // namespace ostrel::tools

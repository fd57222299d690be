/*
 * Prepares a run's tool directory on the host and the sandbox arguments that expose it.
 * set_up_tools first has open_tool_socket make the nonce, the directory and the listening socket;
 * if the request carries a stub, it then writes the Python module and the command into the same
 * directory. Each resource is recorded in the ToolSocket as it is made, so an early return leaves
 * the destructor what it needs to clean up. Errors travel as text, prefixed with the stage that
 * failed.
 */
#include "run/tools.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "frame/frame.h"
#include "run/failure.h"

namespace ostrel::runner {

namespace {

// Close counts towards success, because a file system may report a delayed write error there. It
// stands first in the expression so that the descriptor is released even when put failed.
bool write_file(std::string const& path, std::string const& text) {
    int const fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    bool const written = kernel::run_frame::put(text, fd);
    return close(fd) == 0 && written;
}

}  // namespace

// Files go before their directories, since rmdir removes only empty ones. Results are ignored:
// after a partial setup some of these names don't exist.
ToolSocket::~ToolSocket() {
    fd.reset();
    if (!path.empty())
        unlink(path.c_str());
    if (!dir.empty()) {
        unlink((dir + "/bin/ostrel").c_str());
        unlink((dir + "/ostrel.py").c_str());
        rmdir((dir + "/bin").c_str());
        rmdir(dir.c_str());
    }
}

std::string open_tool_socket(ToolSocket& ts) {
    unsigned char bytes[32];
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop fills
    // the rest.
    while (got < sizeof bytes) {
        ssize_t const r = getrandom(bytes + got, sizeof bytes - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return step_failed("getrandom");
        got += static_cast<std::size_t>(r);
    }
    static constexpr char hex[] = "0123456789abcdef";
    ts.nonce.clear();
    for (unsigned char b : bytes) {
        // High half first: byte 0xa7 becomes "a7".
        ts.nonce.push_back(hex[b >> 4]);
        ts.nonce.push_back(hex[b & 15]);
    }

    char tmpl[] = "/tmp/ostrel-tools-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return step_failed("mkdtemp");
    ts.dir = tmpl;
    if (chmod(ts.dir.c_str(), 0700) != 0)
        return step_failed("chmod");
    ts.path = ts.dir + "/tools.sock";

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // An equal size is refused too, as the copy below includes the terminating zero.
    if (ts.path.size() >= sizeof addr.sun_path)
        return "tool socket path too long";
    std::memcpy(addr.sun_path, ts.path.c_str(), ts.path.size() + 1);
    ts.fd = Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (ts.fd.get() < 0)
        return step_failed("socket");
    if (bind(ts.fd.get(), reinterpret_cast<sockaddr const*>(&addr), sizeof addr) != 0)
        return step_failed("bind");
    if (chmod(ts.path.c_str(), 0600) != 0)
        return step_failed("chmod socket");
    if (listen(ts.fd.get(), listen_backlog) != 0)
        return step_failed("listen");
    return "";
}

std::string set_up_tools(nlohmann::json const& request, ToolSocket& ts,
                         std::vector<std::string>& extra_args) {
    if (std::string const e = open_tool_socket(ts); !e.empty())
        return "tool socket: " + e;
    // Replaces whatever the caller had in extra_args; the later steps append.
    extra_args = {"--ro-bind", ts.dir, tool_mount, "--setenv", "OSTREL_TOOL_NONCE", ts.nonce};

    auto const stub = request.find("stub_python");
    if (stub == request.end())
        return "";
    std::string const module = ts.dir + "/ostrel.py";
    // get_ref throws unless the value is a string, so the request's types must be checked before
    // this call.
    if (!write_file(module, stub->get_ref<std::string const&>()))
        return "tool stub: could not write ostrel.py";
    // Widens the 0600 the file was created with; chmod, unlike open, ignores the umask.
    if (chmod(module.c_str(), 0644) != 0)
        return "tool stub: " + step_failed("chmod");
    extra_args.insert(extra_args.end(), {"--setenv", "PYTHONPATH", tool_mount});

    if (mkdir((ts.dir + "/bin").c_str(), 0755) != 0 && errno != EEXIST)
        return "tool command: " + step_failed("mkdir");
    std::string const command = ts.dir + "/bin/ostrel";
    if (!write_file(command, tool_command_text))
        return "tool command: could not write ostrel";
    if (chmod(command.c_str(), 0755) != 0)
        return "tool command: " + step_failed("chmod");
    // The mounted bin comes first, so its "ostrel" wins over one in the system directories. The
    // path repeats tool_mount and must change with it.
    extra_args.insert(extra_args.end(), {"--setenv", "PATH", "/run/ostrel/bin:/usr/bin:/bin"});
    return "";
}

}  // namespace ostrel::runner

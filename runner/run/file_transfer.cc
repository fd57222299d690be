// Files in: /work taken from the entry helper, and the declared files
// written into it from the orvo's file frames before the program starts.
#include "run/file_transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "frame/file_rules.h"
#include "frame/frame.h"
#include "run/end_signals.h"
#include "run/failure.h"

namespace ostrel::runner {
namespace {

using kernel::run_frame::json;
using kernel::run_frame::Reader;

// Reads of the orvo's file frames: one frame or more per read.
constexpr std::size_t in_read = 262144;

// Rounded down, so 0.9 ms before the deadline already counts as none left, and never negative:
// poll takes a negative timeout as no limit.
int ms_left(Clock::time_point deadline) {
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ms > 0 ? static_cast<int>(ms) : 0;
}

FilesIntake refused(std::string error, std::string detail) {
    return {FilesIntake::End::refused, std::move(error), std::move(detail), 0};
}

// Reads errno through step_failed's default argument, so it must be called before anything else
// can change errno. The JSON dump quotes and escapes the path.
std::string failed(std::string const& path, char const* step) {
    return "files_in: " + json(path).dump() + ": " + step_failed(step);
}

// Waits for `fd` or an ending signal until `deadline`: 1 when `fd` is
// ready, 0 at the deadline, minus the signal number when one came.
int wait_for(int fd, int signals, Clock::time_point deadline) {
    for (;;) {
        // Worked out anew at each pass, so that waits cut short by EINTR do not move the deadline.
        int const ms = ms_left(deadline);
        if (ms <= 0)
            return 0;
        pollfd p[2] = {{fd, POLLIN, 0}, {signals, POLLIN, 0}};
        int const r = poll(p, 2, ms);
        if (r < 0 && errno != EINTR)
            return 0;
        if (r <= 0)
            continue;
        // Looked at before `fd`: when both are ready, the signal wins.
        if (int const sig = take_end_signal(signals); sig != 0)
            return -sig;
        // Any event counts, POLLHUP and POLLERR too: the caller's read or recvmsg then finds the
        // end or the error.
        if (p[0].revents != 0)
            return 1;
    }
}

// /work, as the entry helper sends it: one descriptor of a directory on a tmpfs.
std::string receive_work(Files& files, int signals, Clock::time_point deadline, int& signal) {
    int const ready = wait_for(files.gate.get(), signals, deadline);
    if (ready < 0) {
        signal = -ready;
        return "";
    }
    if (ready == 0)
        return "work gate: /work did not come within the time for the files";
    // A stream socket carries descriptors only along with ordinary data, so one byte comes with
    // them; its value is not looked at.
    char byte = 0;
    iovec iov{&byte, 1};
    // Room for more than the one descriptor expected: a surplus one is received, counted and
    // closed, and what does not fit shows as MSG_CTRUNC.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t const n = recvmsg(files.gate.get(), &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    // Each descriptor that came gets an owner before anything is judged, so every refusal below
    // closes them all.
    std::vector<Fd> got;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n > 0 && c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        // The payload length over the size of an int: with a 16-byte header, a cmsg_len of 20 is
        // one descriptor.
        std::size_t const count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            got.emplace_back(fd);
        }
    }
    if (n <= 0)
        return "work gate: the sandbox ended before /work came";
    struct stat st {};
    struct statfs fs {};
    if (got.size() != 1 || (msg.msg_flags & MSG_CTRUNC) != 0 || fstat(got[0].get(), &st) != 0 ||
        !S_ISDIR(st.st_mode) || fstatfs(got[0].get(), &fs) != 0 || fs.f_type != TMPFS_MAGIC)
        return "work gate: what came is not the /work tmpfs";
    files.work = std::move(got[0]);
    return "";
}

// Makes the directories of `path` and the empty file, 0755 and 0644 (0755
// when executable) for the sandbox's user, whatever the runner's umask.
std::string create_file(Lookup lookup, int work, FileIn& file) {
    // A duplicate, since the loop closes `dir` as it goes down, and the caller's `work` must stay
    // open for the next file.
    Fd dir(fcntl(work, F_DUPFD_CLOEXEC, 3));
    std::size_t start = 0;
    // For "a/b/c.txt" the loop makes and enters "a", then "b", and leaves `start` at 4, where the
    // file's own name "c.txt" begins.
    for (std::size_t slash; (slash = file.path.find('/', start)) != std::string::npos; start = slash + 1) {
        std::string const part = file.path.substr(start, slash - start);
        bool const made = mkdirat(dir.get(), part.c_str(), 0755) == 0;
        // EEXIST is no failure: an earlier file may have made the same directory.
        if (!made && errno != EEXIST)
            return failed(file.path, "mkdir");
        Fd next = open_beneath(lookup, dir.get(), part, O_RDONLY | O_DIRECTORY);
        if (next.get() < 0)
            return failed(file.path, "open directory");
        // mkdirat's mode is cut by the umask (077 would leave 0700). Only a directory made here is
        // changed.
        if (made && fchmod(next.get(), 0755) != 0)
            return failed(file.path, "chmod");
        dir = std::move(next);
    }
    mode_t const mode = file.executable ? 0755 : 0644;
    // O_EXCL makes a name that already exists a failure, rather than a file to write into.
    file.fd = open_beneath(lookup, dir.get(), file.path.substr(start), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (file.fd.get() < 0)
        return failed(file.path, "create");
    if (fchmod(file.fd.get(), mode) != 0)
        return failed(file.path, "chmod");
    // An empty file is complete once created and needs no frame, so its descriptor is not kept.
    if (file.size == 0)
        file.fd.reset();
    return "";
}

// False on failure, with errno set for the failure text that the caller builds.
bool write_all(int fd, char const* data, std::size_t n) {
    while (n > 0) {
        ssize_t const r = write(fd, data, n);
        if (r > 0) {
            data += r;
            n -= static_cast<std::size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            // A write of 0 bytes sets no errno; without this the text would name some earlier
            // error.
            if (r == 0)
                errno = EIO;
            return false;
        }
    }
    return true;
}

// The intake's state between frames: the bytes of the file the frames
// are for are gathered and written in large pieces, so that an orvo's
// small frames cost a decode each, not a write.
struct Intake {
    Files& files;
    // Empty files are not counted: they are complete from the start.
    std::size_t left = 0;       // files not complete yet
    // Points into `files.in`, which must not grow or move while the intake runs.
    FileIn* current = nullptr;  // the file of the last frame
    // Belongs to `current` alone, so it is flushed before `current` changes.
    std::string pending;        // its bytes not written yet

    // Writes what is pending; false, with the refusal in `result`, when
    // the write failed.
    bool flush(FilesIntake& result) {
        if (current == nullptr || pending.empty())
            return true;
        if (!write_all(current->fd.get(), pending.data(), pending.size())) {
            result = refused("helper_failed", failed(current->path, "write"));
            return false;
        }
        pending.clear();
        // `received` counts gathered bytes as well as written ones; the two agree only here, with
        // `pending` empty, so this is where a complete file can be closed. Linux refuses to
        // execute a file still open for writing.
        if (current->received == current->size)
            current->fd.reset();
        return true;
    }
};

// Gathered bytes beyond which they are written.
constexpr std::size_t write_piece = 262144;

// The bytes of one file frame go to the end of the file, which must have
// room for them.
FilesIntake take_bytes(Intake& intake, std::string_view path, std::string_view data) {
    FilesIntake result;
    if (intake.current == nullptr || intake.current->path != path) {
        // The bytes of the previous file go out first, or they would end up in the next one.
        // Frames of several files may therefore alternate, at the cost of smaller writes.
        if (!intake.flush(result))
            return result;
        auto const it = std::find_if(intake.files.in.begin(), intake.files.in.end(),
                                     [&](FileIn const& f) { return f.path == path; });
        if (it == intake.files.in.end())
            return refused("bad_request", "files_in: " + json(std::string(path)).dump() + ": not declared");
        intake.current = &*it;
    }
    FileIn& file = *intake.current;
    std::optional<std::string> const bytes = kernel::run_frame::base64_decode(data);
    if (!bytes)
        return refused("bad_request", "files_in: " + json(file.path).dump() + ": data is not Base64");
    // `received` never passes `size`, so the subtraction cannot wrap: with 8 of 10 bytes received,
    // 2 more are taken and 3 refused.
    if (bytes->size() > file.size - file.received)
        return refused("bad_request", "files_in: " + json(file.path).dump() + ": more than the declared " +
                                          std::to_string(file.size) + " bytes");
    intake.pending += *bytes;
    file.received += bytes->size();
    intake.files.bytes_in += bytes->size();
    bool const whole = file.received == file.size;
    // A frame with empty data may still name a file that is already complete; counting it again
    // would end the intake while another file lacks bytes.
    if (whole && !bytes->empty())
        --intake.left;
    if ((whole || intake.pending.size() >= write_piece) && !intake.flush(result))
        return result;
    return {};
}

// Takes a frame that the parser has read: exactly the two members, both strings, in either order
// and with any escapes.
FilesIntake take_frame(Intake& intake, json const& frame) {
    auto const data = frame.find("data");
    auto const file = frame.find("file");
    if (frame.size() != 2 || data == frame.end() || file == frame.end() || !data->is_string() ||
        !file->is_string())
        return refused("bad_request", "files_in: a file frame is {\"data\": Base64 text, \"file\": a path}");
    return take_bytes(intake, file->get_ref<std::string const&>(), data->get_ref<std::string const&>());
}

// A whole frame at `at` in `reader`'s buffer written as the protocol shows
// it, {"data":"...","file":"..."} with no escape in either string, is what
// every orvo sends; it is taken without the JSON parser, which would copy
// the data one character at a time. Its length, or 0 for anything else,
// which the parser then judges.
std::size_t plain_file_frame(Reader const& reader, std::size_t at, std::string_view& path,
                             std::string_view& data) {
    // For {"data":"aGk=","file":"a"}, 26 bytes long, `head` takes 9, the closing quote of the data
    // is at 13, `middle` ends at 23 and the path is the 1 byte before `tail`. The result is 30,
    // the length prefix included.
    constexpr std::string_view head = "{\"data\":\"", middle = "\",\"file\":\"", tail = "\"}";
    std::string_view const b = std::string_view(reader.buffer).substr(at);
    // After a reader error nothing is taken here, so that the caller comes to report it.
    if (!reader.error.empty() || b.size() < 4)
        return 0;
    auto const* p = reinterpret_cast<unsigned char const*>(b.data());
    // The length prefix is four bytes, the highest first: 0, 0, 1, 4 is 260.
    std::uint32_t const len =
        std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
    // A frame not fully read yet also gives 0; the parser then finds none and the caller reads on.
    if (len > reader.limit || b.size() - 4 < len)
        return 0;
    std::string_view const payload(b.data() + 4, len);
    if (!payload.starts_with(head) || !payload.ends_with(tail))
        return 0;
    std::size_t const quote = payload.find('"', head.size());
    // The last test keeps `middle` and `tail` from sharing a quote, as they would in
    // {"data":"x","file":"}, where the path's length below would wrap around.
    if (quote == std::string_view::npos || payload.substr(quote, middle.size()) != middle ||
        quote + middle.size() > payload.size() - tail.size())
        return 0;
    data = payload.substr(head.size(), quote - head.size());
    path = payload.substr(quote + middle.size(), payload.size() - tail.size() - quote - middle.size());
    // A backslash means an escape, which only the parser resolves. The data cannot hold a quote,
    // as it ends at the first one.
    if (data.find('\\') != std::string_view::npos || path.find_first_of("\"\\") != std::string_view::npos)
        return 0;
    return std::size_t{len} + 4;
}

bool all_complete(Files const& files) {
    return std::all_of(files.in.begin(), files.in.end(),
                       [](FileIn const& f) { return f.received == f.size; });
}

std::string first_incomplete(Files const& files) {
    for (FileIn const& f : files.in)
        if (f.received < f.size)
            return f.path;
    return "";
}

}  // namespace

std::uint64_t declared_bytes(Files const& files) {
    std::uint64_t total = 0;
    for (FileIn const& f : files.in)
        total += f.size;
    return total;
}

// A size is either a bare count, as in "a.txt": 5, or an object such as {"size": 5, "executable":
// true}. Either list sets `wanted`, even when empty; only files_out sets `collect`.
void read_files_request(json const& request, Files& files) {
    if (auto const in = request.find("files_in"); in != request.end()) {
        files.wanted = true;
        for (auto const& [path, size] : in->items()) {
            bool const detailed = size.is_object();
            files.in.push_back({path, (detailed ? size.at("size") : size).get<std::uint64_t>(), 0, Fd(),
                                detailed && size.value("executable", false)});
        }
    }
    if (auto const out = request.find("files_out"); out != request.end()) {
        files.wanted = files.collect = true;
        files.out = out->get<std::vector<std::string>>();
    }
    files.stdin_name = request.value("stdin", std::string());
}

// Both ends close on exec, so the one meant for the child must be passed on explicitly. take_files
// closes the runner's copy of it.
std::string open_gate(Files& files) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return "work gate: " + step_failed("socketpair");
    files.gate = Fd(pair[0]);
    files.gate_child = Fd(pair[1]);
    return "";
}

// Called once the child holds its end of the gate. Creates every declared file before reading a
// frame, then alternates between taking the frames at hand and waiting for more, until each file
// has its size.
FilesIntake take_files(Files& files, int signals, Clock::time_point deadline) {
    // While the runner held a copy of the child's end, the gate would never report its end, and a
    // sandbox that died would cost the whole wait.
    files.gate_child.reset();
    int signal = 0;
    // `signal` is tested first, as receive_work returns an empty text for a signal too.
    if (std::string const failure = receive_work(files, signals, deadline, signal); signal != 0)
        return {FilesIntake::End::signal, "", "", signal};
    else if (!failure.empty())
        return refused("helper_failed", failure);
    for (FileIn& f : files.in)
        if (std::string const failure = create_file(files.lookup, files.work.get(), f); !failure.empty())
            return refused("helper_failed", failure);

    Reader reader(kernel::run_frame::orvo_frame_limit);
    // Bytes of standard input that were read before the intake began come ahead of anything read
    // below.
    reader.feed(files.early);
    files.early.clear();
    Intake intake{files, 0, nullptr, {}};
    for (FileIn const& f : files.in)
        intake.left += f.received < f.size ? 1 : 0;
    std::vector<char> buf(in_read);
    for (;;) {
        // The plain frames of what was read are taken where they lie, the
        // buffer cut once at the end: not once a frame.
        std::size_t at = 0;
        // Stops at the last declared byte, so that whatever follows stays in the buffer unparsed.
        while (intake.left > 0) {
            std::string_view path, data;
            FilesIntake taken;
            if (std::size_t const plain = plain_file_frame(reader, at, path, data); plain > 0) {
                // `path` and `data` are views into the reader's buffer, which must not be cut or
                // fed before this returns.
                taken = take_bytes(intake, path, data);
                at += plain;
            } else {
                // The parser reads from the front of the buffer, so the plain frames already taken
                // are cut first; `at` goes back to 0 with them, or they would be cut twice.
                reader.buffer.erase(0, std::exchange(at, 0));
                if (auto frame = reader.next())
                    taken = take_frame(intake, *frame);
                else
                    break;
            }
            if (taken.end != FilesIntake::End::done)
                return taken;
        }
        reader.buffer.erase(0, at);
        // What was gathered is written before each wait and before success is returned, even when
        // it is less than a full piece.
        if (FilesIntake result; !intake.flush(result))
            return result;
        if (!reader.error.empty())
            return refused("bad_request", "files_in: " + reader.error);
        if (all_complete(files)) {
            // Bytes past the last file frame are handed back for whoever reads standard input
            // next. With no file incomplete at the start, this is reached without a read.
            files.early = std::move(reader.buffer);
            return {};
        }
        int const ready = wait_for(0, signals, deadline);
        if (ready < 0)
            return {FilesIntake::End::signal, "", "", -ready};
        if (ready == 0)
            return refused("bad_request",
                           "files_in: " + json(first_incomplete(files)).dump() + ": not complete within " +
                               std::to_string(kernel::run_frame::transfer_ms(declared_bytes(files))) + " ms");
        ssize_t const n = read(0, buf.data(), buf.size());
        if (n > 0)
            reader.feed(buf.data(), static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            return {FilesIntake::End::orvo_gone, "", "", 0};
    }
}

// Lets the program start: sends one byte through the gate, with the descriptor of its standard
// input attached when the request named a file. A file that cannot be opened returns before the
// byte is sent.
std::string open_gate_for_program(Files& files) {
    Fd input;
    if (!files.stdin_name.empty()) {
        input = open_beneath(files.lookup, files.work.get(), files.stdin_name, O_RDONLY);
        if (input.get() < 0)
            return "stdin: " + step_failed(("opening /work/" + files.stdin_name).c_str());
    }
    char go = 'g';
    iovec iov{&go, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (input.get() >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* const c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        int const fd = input.get();
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    // The kernel gives the receiver its own reference, so `input` may close on return.
    // MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE.
    ssize_t const n = sendmsg(files.gate.get(), &msg, MSG_NOSIGNAL);
    files.gate.reset();
    if (n != 1)
        return "work gate: the sandbox ended before the program started";
    return "";
}

}  // namespace ostrel::runner

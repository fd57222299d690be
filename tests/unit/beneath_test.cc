// Both lookups below /work against what a program can leave there: the
// same answer for every case, and nothing outside ever opened.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "run/beneath.h"

namespace {

using namespace ostrel::runner;

// Stops at end of file and at a read error alike, so a failed read shows up as missing text.
std::string read_all(int fd) {
    std::string s;
    char buf[256];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, static_cast<std::size_t>(n));
    return s;
}

// A failed ASSERT returns from this helper alone; the caller carries on with the test marked as
// failed.
void write_file(std::string const& path, std::string const& text) {
    Fd const fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_GE(fd.get(), 0) << path;
    ASSERT_EQ(write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// A directory as a program leaves /work, and a host directory beside it
// with a secret its links point at.
class Beneath : public testing::TestWithParam<Lookup> {
protected:
    void SetUp() override {
        char dir[] = "/tmp/beneath-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        top = dir;
        work = top + "/work";
        host = top + "/host";
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(host.c_str(), 0755), 0);
        write_file(host + "/secret", "HOST");
        write_file(work + "/f", "inside");
        ASSERT_EQ(mkdir((work + "/d").c_str(), 0755), 0);
        write_file(work + "/d/f", "deep");
        // This link stays inside /work, while the next three lead out of it. The lookups must
        // refuse both kinds, so the tests need both.
        ASSERT_EQ(symlink("d", (work + "/l").c_str()), 0);
        ASSERT_EQ(symlink(host.c_str(), (work + "/host").c_str()), 0);
        ASSERT_EQ(symlink((host + "/secret").c_str(), (work + "/secret").c_str()), 0);
        ASSERT_EQ(symlink("/proc", (work + "/proc").c_str()), 0);
        ASSERT_EQ(symlink("nowhere", (work + "/dangling").c_str()), 0);
        ASSERT_EQ(mkfifo((work + "/fifo").c_str(), 0644), 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string const sock = work + "/sock";
        ASSERT_LT(sock.size(), sizeof addr.sun_path);
        // copy adds no terminating zero; the zeroed address and the strict size check above
        // provide it.
        sock.copy(addr.sun_path, sock.size());
        Fd const s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Binding creates the socket's file, which stays in the directory after the descriptor
        // closes at the end of SetUp.
        ASSERT_EQ(bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        root = Fd(open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(root.get(), 0);
        // Skips the openat2 variant where the kernel or a filter denies the call; the stepwise
        // variant still runs. TearDown follows a skip too, so the directory made above is removed.
        if (GetParam() == Lookup::openat2 && choose_lookup().lookup != Lookup::openat2)
            GTEST_SKIP() << "openat2 is not available to this process";
    }
    // rm removes symbolic links themselves and doesn't descend through them, so the link to /proc
    // does no harm here.
    void TearDown() override {
        root.reset();
        std::string const rm = "rm -rf '" + top + "'";
        EXPECT_EQ(std::system(rm.c_str()), 0);
    }

    std::string top, work, host;
    Fd root;
};

// One lookup and its exact outcome. A null text means that the contents aren't compared, as for
// directories.
struct Case {
    char const* path;
    int flags;
    int error;  // 0: opened
    char const* text = nullptr;
};

// Runs once per lookup against the same table, so an errno that differs between the two fails one
// of them.
TEST_P(Beneath, HostileCasesGetTheKernelsAnswer) {
    Case const cases[] = {
        {"f", O_RDONLY, 0, "inside"},
        {"d/f", O_RDONLY, 0, "deep"},
        {"d//f", O_RDONLY, 0, "deep"},
        {"d", O_RDONLY | O_DIRECTORY, 0},
        {".", O_RDONLY | O_DIRECTORY, 0},
        {"l/f", O_RDONLY, ELOOP},  // a link inside is a link all the same
        {"l", O_RDONLY, ELOOP},
        {"l", O_RDONLY | O_DIRECTORY, ENOTDIR},
        {"host/secret", O_RDONLY, ELOOP},
        {"secret", O_RDONLY, ELOOP},
        {"proc/self/environ", O_RDONLY, ELOOP},
        {"proc", O_RDONLY | O_DIRECTORY, ENOTDIR},
        {"dangling", O_WRONLY | O_CREAT | O_EXCL, EEXIST},
        {"sock", O_RDONLY | O_NONBLOCK, ENXIO},
        {"f/x", O_RDONLY, ENOTDIR},
        {"d/f/", O_RDONLY, ENOTDIR},
        {"none/x", O_RDONLY, ENOENT},
        {"none", O_RDONLY, ENOENT},
        {"../host/secret", O_RDONLY, EXDEV},
        {"/etc/passwd", O_RDONLY, EXDEV},
        {"d/new", O_WRONLY | O_CREAT | O_EXCL, 0, ""},
    };
    for (Case const& c : cases) {
        errno = 0;
        Fd const fd = open_beneath(GetParam(), root.get(), c.path, static_cast<std::uint64_t>(c.flags), 0644);
        // errno is taken at once, before the checks and their messages can make calls that change
        // it.
        int const error = fd.get() < 0 ? errno : 0;
        EXPECT_EQ(error, c.error) << c.path << ": " << strerror(error);
        // "d/new" is opened for writing and can't be read back through this descriptor, hence the
        // access mode test.
        if (fd.get() >= 0 && c.text != nullptr && (c.flags & O_ACCMODE) == O_RDONLY) {
            EXPECT_EQ(read_all(fd.get()), c.text) << c.path;
        }
    }
    // A FIFO opens without waiting for a writer, and shows what it is.
    Fd const fifo = open_beneath(GetParam(), root.get(), "fifo", O_RDONLY | O_NONBLOCK);
    struct stat st {};
    ASSERT_GE(fifo.get(), 0);
    ASSERT_EQ(fstat(fifo.get(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A file system mounted below is another mount: neither walked into nor
// created on.
TEST_P(Beneath, AMountBelowIsNotEntered) {
    ASSERT_EQ(mkdir((work + "/m").c_str(), 0755), 0);
    // The child takes the new mount namespace, so the test process keeps its own view. It leaves
    // through _exit, which keeps it from returning into the test framework and running TearDown on
    // the shared directory.
    pid_t const pid = fork();
    if (pid == 0) {
        // Mounts are made private before the tmpfs is added; with shared propagation it would also
        // appear in the parent's namespace. Status 77 reports that this setup was refused.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", (work + "/m").c_str(), "tmpfs", 0, nullptr) != 0)
            _exit(77);
        write_file(work + "/m/x", "other");
        // /work as this mount namespace has it.
        Fd const here(open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // The lookup starts from a directory opened after unshare, because the fixture's root
        // still refers to the parent's mount, where nothing is mounted on "m". Each errno is saved
        // before the next lookup can overwrite it.
        Fd const x = open_beneath(GetParam(), here.get(), "m/x", O_RDONLY);
        int const xe = errno;
        Fd const m = open_beneath(GetParam(), here.get(), "m", O_RDONLY | O_DIRECTORY);
        int const me = errno;
        Fd const y = open_beneath(GetParam(), here.get(), "m/y", O_WRONLY | O_CREAT | O_EXCL, 0644);
        int const ye = errno;
        // Success takes EXDEV from all three: a file in the mount, the mount point itself, and a
        // file to be created there.
        _exit(x.get() < 0 && xe == EXDEV && m.get() < 0 && me == EXDEV && y.get() < 0 && ye == EXDEV ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // A refused setup becomes a skip, while a wrong answer from the lookup exits with 1 and fails
    // below.
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A directory swapped for a link to the host, over and over, while the
// lookup walks through it: it opens the file inside or refuses, never the
// host's.
TEST_P(Beneath, ADirectorySwappedForALinkDuringTheWalk) {
    ASSERT_EQ(mkdir((work + "/r").c_str(), 0755), 0);
    write_file(work + "/r/secret", "inside");
    // The host directory has a "secret" as well, holding "HOST", so following the link at the
    // wrong moment would open a file with different text.
    ASSERT_EQ(symlink(host.c_str(), (work + "/swap").c_str()), 0);
    std::atomic<bool> stop = false;
    std::thread swapper([&] {
        // RENAME_EXCHANGE swaps the two names atomically: "r" exists throughout, at one moment the
        // directory and at the next the link.
        while (!stop)
            renameat2(AT_FDCWD, (work + "/r").c_str(), AT_FDCWD, (work + "/swap").c_str(), RENAME_EXCHANGE);
    });
    int inside = 0, refused = 0, host_read = 0;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Goes on until both outcomes have been seen 200 times, or for 20 seconds at most. Running out
    // of time is no failure by itself; the checks at the end ask for one of each.
    while ((inside < 200 || refused < 200) && std::chrono::steady_clock::now() < deadline) {
        Fd const fd = open_beneath(GetParam(), root.get(), "r/secret", O_RDONLY);
        if (fd.get() < 0) {
            EXPECT_TRUE(errno == ELOOP || errno == ENOENT || errno == ENOTDIR) << strerror(errno);
            ++refused;
        } else if (read_all(fd.get()) == "inside") {
            ++inside;
        } else {
            // Counts any text other than "inside", an empty read included.
            ++host_read;
        }
    }
    // The thread uses locals by reference and must be joined before they go. An ASSERT in the loop
    // above could return early and destroy a running thread, which ends the process, so the loop
    // uses EXPECT.
    stop = true;
    swapper.join();
    EXPECT_EQ(host_read, 0);
    // Without both outcomes the race was never exercised, and a zero host_read would prove little.
    EXPECT_GT(inside, 0);
    EXPECT_GT(refused, 0);
}

INSTANTIATE_TEST_SUITE_P(Lookups, Beneath, testing::Values(Lookup::openat2, Lookup::stepwise),
                         [](testing::TestParamInfo<Lookup> const& p) {
                             // Names the variants, so that a failure reads "/stepwise" rather than
                             // an index.
                             return p.param == Lookup::openat2 ? "openat2" : "stepwise";
                         });

}  // namespace

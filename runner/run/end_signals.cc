#include "run/end_signals.h"

#include <csignal>

#include <sys/signalfd.h>
#include <unistd.h>

#include "run/failure.h"

namespace ostrel::runner {

bool ends_the_run(int sig) {
    switch (sig) {
    case SIGKILL:
    case SIGSTOP:  // neither can be caught
    case SIGPIPE:
    case SIGCHLD:
    case SIGCONT:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGURG:
    case SIGWINCH:  // these stop, continue or do nothing by default
        return false;
    default:
        return sig >= 1 && sig <= SIGRTMAX;
    }
}

std::string open_end_signals(Fd& signals) {
    // glibc leaves out of the set the two real-time signals it keeps for
    // itself; a single-threaded runner never receives them.
    sigset_t set;
    sigemptyset(&set);
    for (int sig = 1; sig <= SIGRTMAX; ++sig)
        if (ends_the_run(sig))
            sigaddset(&set, sig);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        return step_failed("signalfd");
    signals = Fd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    return signals.get() < 0 ? step_failed("signalfd") : "";
}

int take_end_signal(int signals) {
    signalfd_siginfo info{};
    if (signals < 0 || read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
        return 0;
    return static_cast<int>(info.ssi_signo);
}

}  // namespace ostrel::runner

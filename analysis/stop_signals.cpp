// Stop signals and the wake-up channel (see stop_signals.h): an eventfd that a signal handler
// may write to, and the first stop signal kept in a lock-free atomic.
#include "analysis/stop_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace analysis {

namespace {

// Lock-free atomics only: the signal handler reads and writes them.
std::atomic<int> wakeFd{-1};
std::atomic<int> receivedSignal{0};

// Runs on whichever thread the kernel picked, between any two instructions of it: records the
// first signal and wakes the waiting thread, nothing else. errno is the interrupted code's.
void onStopSignal(int signal) {
    const int saved = errno;
    int none = 0;
    receivedSignal.compare_exchange_strong(none, signal);
    wake();
    errno = saved;
}

} // namespace

void prepareWakeups() {
    static std::once_flag once;
    std::call_once(once, [] { wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); });
}

void wake() {
    const int fd = wakeFd.load();
    if (fd < 0)
        return;
    const std::uint64_t one = 1;
    // Fails only when the counter would overflow, and then a wake-up is pending anyway.
    [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof one);
}

int wakeupDescriptor() {
    return wakeFd.load();
}

bool takeWakeups() {
    const int fd = wakeFd.load();
    std::uint64_t count = 0;
    return fd >= 0 && read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

void waitForWake(int milliseconds) {
    const int fd = wakeFd.load();
    if (fd < 0)
        return;
    pollfd watched = {fd, POLLIN, 0};
    if (::poll(&watched, 1, milliseconds) > 0)
        takeWakeups();
}

void catchStopSignals() {
    prepareWakeups();
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction current = {};
        if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue;
        setSignalHandler(signal, onStopSignal);
    }
}

int stopSignal() {
    return receivedSignal.load();
}

void setSignalHandler(int signal, void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

void endBySignal(int signal) {
    std::fflush(nullptr);
    // The program stopped in order, so a core dump would only fill the disk: no core file (the
    // limit), and none through a core_pattern pipe either (systemd-coredump, apport), which the
    // kernel feeds whatever the limit says, unless the process is not dumpable.
    const struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    setSignalHandler(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    _exit(128 + signal); // only if the default action were to go on
}

} // namespace analysis

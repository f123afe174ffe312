// The batch program's stop signals and the wake-up of its main thread: SIGINT, SIGTERM and SIGHUP
// are recorded and wake the main thread, which stops the running runs as "Stop" does and, once
// they have ended, ends the program by that signal, as the window does (app/interruptions.cpp).
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "batch/batch.h"

namespace batch {

namespace {

// Lock-free atomics only: the signal handler reads and writes them.
std::atomic<int> wakeFd{-1};
std::atomic<int> receivedSignal{0};

// SA_RESTART: the runs' file writes and the decoders' reads go on rather than fail with EINTR;
// the main thread's wait returns all the same, through the wake-up.
void setHandler(int signal, void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

// Runs on whichever thread the kernel picked: records the first signal and wakes the main thread,
// nothing else. errno is the interrupted code's.
void onStopSignal(int signal) {
    const int saved = errno;
    int none = 0;
    receivedSignal.compare_exchange_strong(none, signal);
    wake();
    errno = saved;
}

} // namespace

void catchStopSignals() {
    static std::once_flag once;
    std::call_once(once, [] { wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); });
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current = {};
        if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue;
        setHandler(signal, onStopSignal);
    }
    // A reader of standard output that went away (`pellorin-batch ... | head`) would otherwise
    // end the program in the middle of its runs, leaving them "running" for good. We start no
    // program that could inherit the ignored signal.
    std::signal(SIGPIPE, SIG_IGN);
}

int stopSignal() {
    return receivedSignal.load();
}

void wake() {
    const int fd = wakeFd.load();
    if (fd < 0)
        return;
    const std::uint64_t one = 1;
    // Fails only when the counter would overflow, and then a wake-up is pending anyway.
    [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof one);
}

void waitForWake(int milliseconds) {
    const int fd = wakeFd.load();
    if (fd < 0)
        return;
    // A signal or a wake-up that came before this call is still counted, so it returns at once.
    pollfd watched = {fd, POLLIN, 0};
    if (::poll(&watched, 1, milliseconds) > 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t taken = read(fd, &count, sizeof count);
    }
}

void endBySignal(int signal) {
    std::fflush(nullptr);
    setHandler(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    _exit(128 + signal); // only if the default action were to go on
}

} // namespace batch

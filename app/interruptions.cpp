// The frame loop's wake-up channel, the stop signals and the lost display (see interruptions.h).
#include "app/interruptions.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <SDL3/SDL_properties.h>
#include <X11/Xlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "app/app.h"
#include "app/zenity.h"
#include "state/project_state.h"

namespace {

// Lock-free atomics only: signal handlers and Xlib's handler read them.
std::atomic<int> wakeFd{-1};
std::atomic<int> receivedSignal{0};
std::atomic<ProjectState*> watchedState{nullptr};
std::thread::id interfaceThread;

// Gives `signal` to `handler`. SA_RESTART: the worker's file writes and the decoders' reads go
// on rather than fail with EINTR; the loop's wait returns all the same, through the wake-up.
void setHandler(int signal, void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

// Runs on whichever thread the kernel picked, between any two instructions of it: records the
// first signal and wakes the loop, nothing else. errno is the interrupted code's.
void onStopSignal(int signal) {
    const int saved = errno;
    int none = 0;
    receivedSignal.compare_exchange_strong(none, signal);
    wakeFrameLoop();
    errno = saved;
}

// A write to an X server that has gone raises SIGPIPE, whose default action ends the program
// before Xlib has seen the error; with a handler the write fails with EPIPE instead, which Xlib
// reports as the lost connection. A handler, not SIG_IGN: that would pass on to the programs
// started from here (zenity), whereas a handler goes back to the default in them.
void onBrokenPipe(int) {}

// Xlib calls this on the thread whose request found the connection gone, and exits the process
// if it returns; so it never does. Xlib's own handler exits at once, and exit() destroys static
// objects that a running job still uses (and leaves its run marked "running" for ever).
int onDisplayLost(Display* display) {
    ProjectState* state = watchedState.load();
    if (std::this_thread::get_id() != interfaceThread) {
        // Nothing of the document may be touched here. The interface thread reads from the same
        // server and meets the loss itself at its next request; until then the job stops early.
        if (state != nullptr)
            state->cancel = true;
        for (;;)
            pause();
    }
    std::string line = std::string("Lost the connection to the display ") +
                       (display != nullptr ? DisplayString(display) : "");
    if (state != nullptr && state->job != Idle && state->pending.valid()) {
        // As "Stop" does: the job sees the flag before its next frame, and a run then writes its
        // exports and the status "cancelled". poll() takes the outcome as any frame would.
        const int kind = state->job;
        const std::uint64_t revision = state->resultRevision;
        state->cancel = true;
        state->pending.wait();
        state->poll();
        if (kind == BackgroundTraining) {
            line += "; the background training was stopped.";
        } else if (!state->error.empty()) {
            line += "; the run failed: " + state->error;
        } else if (state->resultRevision != revision && state->result) {
            line += state->result->cancelled
                        ? "; the run was stopped and its results so far saved in "
                        : "; the run's results are saved in ";
            line += state->result->runFolder + ".";
        } else {
            line += ".";
        }
    } else {
        line += ".";
    }
    printLine(stderr, line);
    // Its file dialog is on the same server and may well have ended with it, but only the
    // program can reap it.
    endFileDialogs();
    // A stop signal that came first (Ctrl+C on xvfb-run ends the program and its server at once)
    // still decides how the program ends.
    if (const int signal = stopSignal(); signal != 0)
        endBySignal(signal);
    std::fflush(nullptr);
    _exit(1);
}

} // namespace

// --- Waking the frame loop -----------------------------------------------------------------------

void prepareWakeups() {
    static std::once_flag once;
    std::call_once(once, [] { wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); });
}

void wakeFrameLoop() {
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

int displayDescriptor(SDL_Window* window) {
    auto* display = static_cast<Display*>(SDL_GetPointerProperty(
        SDL_GetWindowProperties(window), SDL_PROP_WINDOW_X11_DISPLAY_POINTER, nullptr));
    return display != nullptr ? XConnectionNumber(display) : -1;
}

// --- Stop signals --------------------------------------------------------------------------------

void catchStopSignals() {
    prepareWakeups();
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current = {};
        if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue;
        setHandler(signal, onStopSignal);
    }
}

int stopSignal() {
    return receivedSignal.load();
}

void endBySignal(int signal) {
    // No file dialog outlives the program, whichever way it came here.
    endFileDialogs();
    std::fflush(nullptr);
    setHandler(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    _exit(128 + signal); // only if the default action were to go on
}

// --- A lost display ------------------------------------------------------------------------------

void handleDisplayLoss() {
    interfaceThread = std::this_thread::get_id();
    struct sigaction current = {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
        setHandler(SIGPIPE, onBrokenPipe);
    // Process-wide: SDL3 loads the same libX11 and opens its connections through it, and so does
    // the OpenGL driver.
    XSetIOErrorHandler(onDisplayLost);
}

void stopOnDisplayLoss(ProjectState* state) {
    watchedState = state;
}

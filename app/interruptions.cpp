// The end by a stop signal, with the file dialogs ended first, and the lost display (see
// interruptions.h).
#include "app/interruptions.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include <SDL3/SDL_properties.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include "analysis/stop_signals.h"
#include "app/app.h"
#include "app/zenity.h"
#include "state/project_state.h"

namespace {

// Lock-free: Xlib's handler reads it.
std::atomic<ProjectState*> watchedState{nullptr};
std::thread::id interfaceThread;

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
        } else if (kind == OverlayExport) {
            line += "; the export was stopped: " + state->exportMessage;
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
    if (const int signal = analysis::stopSignal(); signal != 0)
        endBySignal(signal);
    std::fflush(nullptr);
    _exit(1);
}

} // namespace

int displayDescriptor(SDL_Window* window) {
    auto* display = static_cast<Display*>(SDL_GetPointerProperty(
        SDL_GetWindowProperties(window), SDL_PROP_WINDOW_X11_DISPLAY_POINTER, nullptr));
    return display != nullptr ? XConnectionNumber(display) : -1;
}

// --- Stop signals --------------------------------------------------------------------------------

void endBySignal(int signal) {
    // No file dialog outlives the program, whichever way it came here.
    endFileDialogs();
    analysis::endBySignal(signal);
}

// --- A lost display ------------------------------------------------------------------------------

void handleDisplayLoss() {
    interfaceThread = std::this_thread::get_id();
    struct sigaction current = {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
        analysis::setSignalHandler(SIGPIPE, onBrokenPipe);
    // Process-wide: SDL3 loads the same libX11 and opens its connections through it, and so does
    // the OpenGL driver.
    XSetIOErrorHandler(onDisplayLost);
}

void stopOnDisplayLoss(ProjectState* state) {
    watchedState = state;
}

// The frame loop shared by the program and its interface benchmark (see frame_loop.h).
#include "app/frame_loop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <future>
#include <thread>

#include <GL/gl.h>
#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl3.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <poll.h>

#include "analysis/analysis.h"
#include "app/app.h"
#include "app/interruptions.h"

namespace {

using Clock = std::chrono::steady_clock;

// After the last change (an event, a wake-up, playback, a pressed button, an active text field, a
// job's outcome) frames go on for at least kSettleFrames before the loop waits: Dear ImGui lays
// out some things in one frame and draws them in the next (auto-sized windows, tab bars). Some
// changes need time as well, which no event marks: the error dialog's backdrop fades in over a
// sixth of a second, and after the user's input hover effects show after delays of up to 0.4 s.
constexpr double kDialogFadeSeconds = 0.2;
constexpr double kSettleAfterInputSeconds = 0.5;
constexpr int kSettleFrames = 3;
// While a file dialog is open its answer may come through SDL3's own event pumping (the desktop
// portal over D-Bus, whose connection the idle wait does not watch), so the wait pumps this
// often. Pumping alone draws nothing.
constexpr int kDialogPumpMs = 50;
// While a job runs and nothing else changes, its progress bar is drawn anew this often (when it
// moved), and the job is asked this often whether it has finished, so that its outcome shows at
// once. Drawing every frame for the bar alone took processor time from the job itself.
constexpr double kJobFrameSeconds = 0.1;
constexpr int kJobCheckMs = 5;
// Off X11, where the idle wait has no descriptor to watch, SDL3 is asked this often.
constexpr int kOffDisplayCheckMs = 16;
// Refresh rate assumed when the display reports none (Xvfb reports 0).
constexpr double kDefaultRefresh = 60.0;
// Vertical sync counts as absent after this many frames in a row, each drawn right after the
// previous one, came faster than half the refresh period. A driver may let its first two or
// three swaps through at once while its queue of buffers fills; eight are beyond that.
constexpr int kFastFramesWithoutSync = 8;

// Whether the screen may change from one frame to the next without any event: playback, a
// blinking text cursor, and Dear ImGui's repeats while a mouse button is held. A running job is
// not counted here: its progress bar needs fewer frames.
bool drawsEveryFrame(const App& app) {
    return app.video.isPlaying() || ImGui::GetIO().WantTextInput || ImGui::IsAnyMouseDown();
}

// Keys, text, the mouse, and the mouse entering or leaving the window: what can start hover
// effects and other delays of Dear ImGui's.
bool userInput(const SDL_Event& event) {
    switch (event.type) {
    case SDL_EVENT_KEY_DOWN:
    case SDL_EVENT_KEY_UP:
    case SDL_EVENT_TEXT_EDITING:
    case SDL_EVENT_TEXT_INPUT:
    case SDL_EVENT_MOUSE_MOTION:
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_BUTTON_UP:
    case SDL_EVENT_MOUSE_WHEEL:
    case SDL_EVENT_WINDOW_MOUSE_ENTER:
    case SDL_EVENT_WINDOW_MOUSE_LEAVE:
        return true;
    default:
        return false;
    }
}

// Whether the running job has stored its outcome, which the next frame's ProjectState::poll takes.
bool jobFinished(const ProjectState& state) {
    return state.job != Idle && state.pending.valid() &&
           state.pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// An event SDL3 holds for the program; the poll sentinel of SDL_PollEvent does not count.
bool eventsWaiting() {
    return SDL_HasEvents(SDL_EVENT_FIRST, SDL_EVENT_POLL_SENTINEL - 1) ||
           SDL_HasEvents(SDL_EVENT_USER, SDL_EVENT_LAST);
}

enum class Woken {
    Activity, // an event for the program, or a wake-up
    Due,      // `due` said so
    Timeout,  // the deadline passed with nothing of the above
};

// Waits for an event, a wake-up, `due` (asked every `checkMs`, when given) or `deadline`, all
// without drawing.
Woken waitForActivity(SDL_Window* window, Clock::time_point deadline, int checkMs,
                      const std::function<bool()>& due) {
    const int display = displayDescriptor(window);
    // Off X11 there is no descriptor to watch: SDL3 is asked again every frame period instead.
    if (display < 0)
        checkMs = checkMs < 0 ? kOffDisplayCheckMs : std::min(checkMs, kOffDisplayCheckMs);
    bool pump = true;
    for (;;) {
        if (pump) {
            // Xlib may already hold events that it read along with an earlier reply; pumping
            // moves them into SDL3's queue, so that the descriptor tells of new ones only.
            SDL_PumpEvents();
            if (eventsWaiting() || analysis::takeWakeups())
                return Woken::Activity;
        }
        if (due && due())
            return Woken::Due;
        const auto now = Clock::now();
        if (now >= deadline)
            return Woken::Timeout;
        // -1: no limit.
        long long wait = checkMs;
        if (deadline != Clock::time_point::max()) {
            const long long left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            wait = wait < 0 ? left : std::min(wait, left);
        }
        pollfd watched[2] = {{analysis::wakeupDescriptor(), POLLIN, 0}, {display, POLLIN, 0}};
        // A signal interrupts the wait too (EINTR); its wake-up is then read above.
        const int ready = poll(watched, display >= 0 ? 2 : 1,
                               static_cast<int>(std::min<long long>(wait, 1 << 30)));
        pump = ready != 0 || display < 0;
    }
}

// Keeps the frames of a continuously drawing loop to the display's refresh rate where vertical
// sync does not (Xvfb, ssh -X, some virtual machines): there the swap returns at once and the
// loop would draw as fast as the processor allows.
class Pacer {
public:
    explicit Pacer(SDL_Window* window) : window_(window) {
        int interval = 0;
        // An interval the driver refused, or 0, is no sync at all; one it accepted may still
        // not pace (Mesa's software renderer on some servers), which the frames then tell.
        syncMissing_ = !SDL_GL_GetSwapInterval(&interval) || interval == 0;
    }

    // After the wait for events: that time was no frame's.
    void restart() { continued_ = false; }

    // After each swap.
    void afterSwap() {
        const auto now = Clock::now();
        const auto period = refreshPeriod();
        if (continued_ && !syncMissing_) {
            fastFrames_ = now - lastSwap_ < period / 2 ? fastFrames_ + 1 : 0;
            syncMissing_ = fastFrames_ >= kFastFramesWithoutSync;
        }
        if (syncMissing_) {
            // One frame per period, counted from the last deadline so that the rate holds on
            // average; a frame that overran starts the count afresh instead of bursting after.
            const auto deadline = continued_ ? lastSwap_ + period : now;
            if (deadline > now) {
                std::this_thread::sleep_until(deadline);
                lastSwap_ = deadline;
            } else {
                lastSwap_ = now;
            }
        } else {
            lastSwap_ = now;
        }
        continued_ = true;
    }

private:
    Clock::duration refreshPeriod() const {
        double rate = 0.0;
        if (const SDL_DisplayMode* mode =
                SDL_GetCurrentDisplayMode(SDL_GetDisplayForWindow(window_)))
            rate = mode->refresh_rate;
        if (!(rate >= 10.0 && rate <= 1000.0))
            rate = kDefaultRefresh;
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / rate));
    }

    SDL_Window* window_;
    bool syncMissing_ = false;
    bool continued_ = false; // the last frame was drawn right before this one
    int fastFrames_ = 0;
    Clock::time_point lastSwap_;
};

// SDL3 wakes its own event wait when another thread pushes an event; the loop's wait is its own,
// so pushes from other threads wake it here. Events that SDL3 adds while the loop itself pumps
// need no wake-up.
class PushedEventsWake {
public:
    PushedEventsWake() : thread_(SDL_GetCurrentThreadID()) { SDL_AddEventWatch(onEvent, this); }
    ~PushedEventsWake() { SDL_RemoveEventWatch(onEvent, this); }
    PushedEventsWake(const PushedEventsWake&) = delete;
    PushedEventsWake& operator=(const PushedEventsWake&) = delete;

private:
    static bool onEvent(void* self, SDL_Event*) {
        if (SDL_GetCurrentThreadID() != static_cast<PushedEventsWake*>(self)->thread_)
            analysis::wake();
        return true;
    }
    const SDL_ThreadID thread_;
};

// Reads back the frame just rendered (the back buffer) as an upright BGRA picture and writes
// it; throws the sentence to print when it cannot be written.
void writeScreenshot(const std::string& path, int width, int height) {
    cv::Mat image(height, width, CV_8UC4);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, image.data);
    cv::flip(image, image, 0); // OpenGL's first row is the bottom one
    cv::cvtColor(image, image, cv::COLOR_RGBA2BGRA);
    analysis::writeImage(path, image, "Failed to save screenshot");
}

} // namespace

int runFrameLoop(App& app, SDL_Window* window, const FrameLoop& loop, int exitCode) {
    analysis::prepareWakeups();
    const PushedEventsWake pushedEventsWake;
    Pacer pacer(window);
    int renderedFrames = 0;
    bool running = true;
    // Until when frames go on after the last change, and the frames drawn since; the job's
    // progress as last drawn.
    Clock::time_point settleUntil = Clock::now();
    int framesSinceChange = 0;
    Clock::time_point lastFrame = settleUntil;
    float drawnProgress = -1.0f;
    const auto noteChange = [&](double seconds = 0.0) {
        settleUntil =
            std::max(settleUntil, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds)));
        framesSinceChange = 0;
    };
    while (running) {
        // Settled: the frame on screen shows everything that came in, so wait for the next
        // change instead of drawing it again. A run that ends by itself draws every frame once
        // no job runs, as before: its frame count means rendered frames.
        const bool settled = framesSinceChange >= kSettleFrames && Clock::now() >= settleUntil &&
                             !drawsEveryFrame(app);
        const bool jobRuns = app.state.job != Idle;
        if (settled && (jobRuns || loop.exitAfterFrames == 0)) {
            Woken woken;
            if (jobRuns) {
                const auto due = lastFrame + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(kJobFrameSeconds));
                woken = waitForActivity(window, due, kJobCheckMs,
                                        [&] { return jobFinished(app.state); });
                if (woken == Woken::Timeout && app.state.progress.load() == drawnProgress) {
                    lastFrame = Clock::now();
                    continue; // the bar has not moved
                }
            } else {
                const bool dialogOpen = app.mailbox->dialogOpen.load();
                woken = waitForActivity(window,
                                        dialogOpen ? Clock::now() +
                                                         std::chrono::milliseconds(kDialogPumpMs)
                                                   : Clock::time_point::max(),
                                        -1, {});
                if (woken == Woken::Timeout)
                    continue; // the dialog has not answered
            }
            if (woken == Woken::Activity)
                noteChange();
            pacer.restart();
        }
        // A file dialog's answer or a signal that came while the last frame was drawn.
        if (analysis::takeWakeups())
            noteChange();

        const bool wasAsking = app.asking();
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
            noteChange(userInput(event) ? kSettleAfterInputSeconds : 0.0);
            if (app.passesToInterface(event))
                ImGui_ImplSDL3_ProcessEvent(&event);
            // Closing with unsaved changes or a job going asks first; the answer ends the loop.
            if ((event.type == SDL_EVENT_QUIT || event.type == SDL_EVENT_WINDOW_CLOSE_REQUESTED) &&
                app.requestQuit())
                running = false;
            app.handleEvent(event);
        }
        // A stop signal ends the loop as a quit event does: the clean-up then stops the job and
        // waits for it, and main ends the program by that signal.
        if (analysis::stopSignal() != 0)
            running = false;
        app.update();
        // A question appeared or went: its backdrop fades as the error dialog's does.
        if (app.asking() != wasAsking)
            noteChange(kDialogFadeSeconds);
        // The job's outcome was taken: its result, status or error now shows.
        if (jobRuns && app.state.job == Idle)
            noteChange();
        // This frame opens the error dialog.
        if (app.popupPending)
            noteChange(kDialogFadeSeconds);

        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplSDL3_NewFrame();
        ImGui::NewFrame();
        app.drawUI();
        ImGui::Render();
        drawnProgress = app.state.progress.load();

        int width = 0, height = 0;
        SDL_GetWindowSizeInPixels(window, &width, &height);
        glViewport(0, 0, width, height);
        glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        ++renderedFrames;

        // Unattended end: enough frames, no job left running (its outcome taken), any error it
        // brought on screen, and whatever appeared last drawn whole.
        if (loop.exitAfterFrames != 0 && app.readyToEnd(renderedFrames, loop.exitAfterFrames)) {
            if (!loop.screenshot.empty()) {
                try {
                    writeScreenshot(loop.screenshot, width, height);
                } catch (const std::exception& failure) {
                    printLine(stderr, failure.what());
                    exitCode = 1;
                }
            }
            if (loop.runTracking && !app.state.result)
                exitCode = 1;
            running = false;
        }
        SDL_GL_SwapWindow(window);
        if (loop.afterFrame)
            loop.afterFrame(renderedFrames);

        // "Don't save" or a save that the question asked for ended it.
        if (app.quitRequested)
            running = false;
        // Playback and the like count as a change in every frame, so a few frames follow its end.
        if (drawsEveryFrame(app))
            noteChange();
        ++framesSinceChange;
        if (running)
            pacer.afterSwap();
        lastFrame = Clock::now();
    }
    return exitCode;
}

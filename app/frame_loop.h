// The program's frame loop: events, update, the interface frame, rendering, the unattended end
// with its screenshot, and the swap, until the window closes, a stop signal arrives or an
// unattended run ends. Frames keep to the display's refresh rate, by vertical sync or by the loop
// itself where there is none; while nothing on screen would change the loop waits for events, and
// while only a job's progress moves it draws a few frames a second. main runs it, and so does the
// interface benchmark, so that the benchmark times what users run.
// Interface thread only; needs SDL3, the OpenGL context and Dear ImGui with its two backends
// started, and leaves their shut-down to the caller.
#pragma once

#include <functional>
#include <string>

#include <SDL3/SDL_video.h>

class App;

// How a run of the frame loop ends by itself.
struct FrameLoop {
    // Rendered frames after which the loop ends once no job runs; 0: only a quit event or a close
    // request ends it.
    int exitAfterFrames = 0;
    // Picture of the window's last frame at that end (PNG by the name); empty: none.
    std::string screenshot;
    // At that end, a tracking run's missing result counts as a failure.
    bool runTracking = false;
    // Called after every shown frame with the number of frames rendered so far; empty in the
    // program. The interface benchmark starts its clocks here.
    std::function<void(int)> afterFrame;
};

// Runs frames until the loop ends and returns `exitCode`, raised to 1 when the screenshot could
// not be written or a tracking run published no result. After a stop signal
// (analysis::stopSignal()) it returns as after a quit; ending the program by that signal is the
// caller's part.
int runFrameLoop(App& app, SDL_Window* window, const FrameLoop& loop, int exitCode);

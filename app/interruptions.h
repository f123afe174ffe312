// What reaches the program from outside its window, besides the stop signals and the wake-up of
// the frame loop's idle wait (analysis/stop_signals.h): the X connection the loop also waits on,
// the end by a stop signal with the file dialogs ended first, and a lost X display, which stops a
// running job as "Stop" does before the program ends with 1, instead of Xlib's exit() tearing the
// process down under the worker. Process-wide state, of the interface thread.
#pragma once

#include <SDL3/SDL_video.h>

#include "analysis/stop_signals.h"

class ProjectState;

// --- The frame loop's wait ----------------------------------------------------------------------

// The X connection's descriptor of the window's display, readable when the server has something
// for the program; -1 when the window is not on X11.
int displayDescriptor(SDL_Window* window);

// --- Stop signals --------------------------------------------------------------------------------

// The stop signals themselves and the wake-up that brings the loop out of its wait are the
// engine's (analysis/stop_signals.h), shared with the batch program; catch them before SDL_Init,
// so that SDL3 leaves them alone. This ends the process as analysis::endBySignal does, once the
// file dialogs still open are ended. Call once everything is cleaned up.
[[noreturn]] void endBySignal(int signal);

// --- A lost display ------------------------------------------------------------------------------

// From here on a lost connection to the X server (the server ended, the SSH tunnel of ssh -X
// dropped) ends the program with exit code 1 after one line on standard error, once the job of
// the document given to stopOnDisplayLoss has stopped and written its files and any file dialog
// has ended. A write to the lost server then fails rather than ending the program with SIGPIPE.
// Call on the interface thread before SDL3 opens the display.
void handleDisplayLoss();
// The document whose running job a lost display stops and waits for first; nullptr: none.
// Interface thread only; reset it before the document goes away.
void stopOnDisplayLoss(ProjectState* state);

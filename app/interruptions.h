// What reaches the program from outside its window, and how its frame loop hears of it: a wake-up
// that brings the loop out of its idle wait from any thread (file-dialog answers, signals); the
// stop signals SIGINT, SIGTERM and SIGHUP, which end the loop as a quit does and then the program
// as that signal would; and a lost X display, which stops a running job as "Stop" does before
// the program ends with 1, instead of Xlib's exit() tearing the process down under the worker.
// Process-wide state; everything except the wake-up belongs to the interface thread.
#pragma once

#include <SDL3/SDL_video.h>

class ProjectState;

// --- Waking the frame loop -----------------------------------------------------------------------

// Makes the wake-up channel; once, on the interface thread, before anything may call
// wakeFrameLoop. Later calls do nothing.
void prepareWakeups();
// Brings the frame loop out of its idle wait, or makes its next wait return at once. Callable
// from any thread and from a signal handler; does nothing before prepareWakeups.
void wakeFrameLoop();
// The descriptor that becomes readable on a wake-up (for poll); -1 before prepareWakeups.
int wakeupDescriptor();
// Consumes the wake-ups that arrived so far; true when there was any.
bool takeWakeups();
// The X connection's descriptor of the window's display, readable when the server has something
// for the program; -1 when the window is not on X11.
int displayDescriptor(SDL_Window* window);

// --- Stop signals --------------------------------------------------------------------------------

// From here on SIGINT, SIGTERM and SIGHUP are recorded and wake the frame loop instead of ending
// the program at once. A signal that is ignored (nohup, a background job of a shell without job
// control) stays ignored. Call before SDL_Init, so that SDL3 leaves these signals alone.
void catchStopSignals();
// The first stop signal received; 0 while none was.
int stopSignal();
// Ends the process as the signal's default action does, so a shell sees 128 + the signal's
// number; file dialogs still open are ended and output still buffered is written first. Call
// once everything is cleaned up.
[[noreturn]] void endBySignal(int signal);

// --- A lost display ------------------------------------------------------------------------------

// From here on a lost connection to the X server (the server ended, the SSH tunnel of ssh -X
// dropped) ends the program with exit code 1 after one line on standard error, once the job of
// the document given to stopOnDisplayLoss has stopped and written its files and any file dialog
// has ended. A write to the lost
// server then fails rather than ending the program with SIGPIPE. Call on the interface thread
// before SDL3 opens the display.
void handleDisplayLoss();
// The document whose running job a lost display stops and waits for first; nullptr: none.
// Interface thread only; reset it before the document goes away.
void stopOnDisplayLoss(ProjectState* state);

// A program's stop signals and the wake-up of the thread that waits for them, shared by the window
// and the batch program: SIGINT, SIGTERM, SIGHUP and SIGQUIT are recorded and wake that thread
// instead of ending the program at once, so that it can stop a running run as "Stop" does and then
// end by the signal, as a shell expects. Process-wide state; nothing here touches a run.
#pragma once

namespace analysis {

// --- The wake-up channel -------------------------------------------------------------------------

// Makes the channel; before anything may call wake(). Later calls do nothing.
void prepareWakeups();
// Makes the waiting thread's wait return, or its next wait return at once. Callable from any
// thread and from a signal handler; does nothing before prepareWakeups.
void wake();
// The descriptor that becomes readable on a wake-up (for poll); -1 before prepareWakeups.
int wakeupDescriptor();
// Consumes the wake-ups that arrived so far; true when there was any.
bool takeWakeups();
// Waits for a wake-up, at most `milliseconds` (-1: no limit), and consumes it. One that came
// before the call, a stop signal's included, makes it return at once.
void waitForWake(int milliseconds);

// --- Stop signals --------------------------------------------------------------------------------

// From here on SIGINT, SIGTERM, SIGHUP and SIGQUIT (Ctrl+\ on a terminal) are recorded and wake
// the waiting thread. A signal that is ignored (nohup, a background job of a shell without job
// control) stays ignored. Prepares the wake-up channel.
void catchStopSignals();
// The first stop signal received; 0 while none was.
int stopSignal();
// Gives `signal` to `handler` (SA_RESTART: file writes and decoders' reads go on rather than fail
// with EINTR; a waiting thread still wakes, through the wake-up).
void setSignalHandler(int signal, void (*handler)(int));
// Ends the process as the signal's default action does, so a shell sees 128 + the signal's
// number, once output still buffered is written; but without a core dump, which SIGQUIT's default
// action would otherwise leave behind after an orderly stop. Call once everything is cleaned up.
[[noreturn]] void endBySignal(int signal);

} // namespace analysis

// X11 for the tests that need a display of their own or reach a program's window from outside:
// a private Xvfb server that a test can also take away, the window manager's request to close a
// window, sent as a user's click on its close button would send it, and the picture a window
// shows on the server.
#pragma once

#include <string>

#include <opencv2/core.hpp>
#include <sys/types.h>

namespace fixtures {

// An Xvfb server of the test's own; DISPLAY points at it while it lives, and programs started
// meanwhile inherit that. Windows of tests running beside it on the shared display cannot take
// the keyboard from its windows, and ending it ends the connection of every client at once.
class PrivateDisplay {
public:
    PrivateDisplay();
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    bool ok() const { return ok_; }
    // ":N"
    const std::string& name() const { return name_; }
    // Ends the server (SIGTERM) and waits for it; DISPLAY still names it. Also done on
    // destruction.
    void stop();

private:
    bool start();

    pid_t pid_ = -1;
    bool ok_ = false;
    std::string name_;
    std::string previous_;
};

// Whether the process `pid` has a top-level window on $DISPLAY (found by its _NET_WM_PID).
bool hasWindow(pid_t pid);

// Asks every top-level window of process `pid` on $DISPLAY to close, with the WM_DELETE_WINDOW
// message that a window manager sends when the user clicks the close button (Xvfb has no window
// manager to send it). False when the process had no window.
bool closeWindowOf(pid_t pid);

// What the X server shows of `window` (an X window id) on $DISPLAY: 8-bit BGR, top row first;
// empty when it cannot be read.
cv::Mat grabWindow(unsigned long window);

} // namespace fixtures

// A private Xvfb and WM_DELETE_WINDOW through Xlib (see x_display.h).
#include "tests/support/x_display.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <opencv2/imgproc.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fixtures {

PrivateDisplay::PrivateDisplay() {
    if (const char* old = std::getenv("DISPLAY"))
        previous_ = old;
    ok_ = start();
}

PrivateDisplay::~PrivateDisplay() {
    stop();
    if (previous_.empty())
        unsetenv("DISPLAY");
    else
        setenv("DISPLAY", previous_.c_str(), 1);
}

// Starts a server that picks a free display number and writes it, with a line break, to the
// pipe once it accepts clients; points DISPLAY at it. -noreset: the server would otherwise reset
// each time its last client leaves (zenity's probe, xdotool), and a client that connects
// meanwhile is refused.
bool PrivateDisplay::start() {
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    pid_ = fork();
    if (pid_ == 0) {
        close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24",
               "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c = 0;
    for (;;) {
        const ssize_t got = read(fds[0], &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || c == '\n')
            break;
        number += c;
    }
    close(fds[0]);
    if (number.empty() || c != '\n')
        return false;
    name_ = ":" + number;
    setenv("DISPLAY", name_.c_str(), 1);
    return true;
}

void PrivateDisplay::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

namespace {

// The top-level windows of process `pid`: children of the root window (there is no window
// manager to reparent them) whose _NET_WM_PID names it.
std::vector<Window> windowsOf(Display* display, pid_t pid) {
    std::vector<Window> found;
    const Atom netWmPid = XInternAtom(display, "_NET_WM_PID", False);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0)
        return found;
    for (unsigned int i = 0; i < count; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], netWmPid, 0, 1, False, XA_CARDINAL, &type,
                               &format, &items, &after, &data) == Success &&
            data != nullptr && format == 32 && items == 1 &&
            static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid)
            found.push_back(children[i]);
        if (data != nullptr)
            XFree(data);
    }
    if (children != nullptr)
        XFree(children);
    return found;
}

} // namespace

bool hasWindow(pid_t pid) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    const bool found = !windowsOf(display, pid).empty();
    XCloseDisplay(display);
    return found;
}

bool closeWindowOf(pid_t pid) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    const std::vector<Window> windows = windowsOf(display, pid);
    for (Window window : windows) {
        XEvent event = {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] =
            static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
    }
    XCloseDisplay(display); // flushes the requests
    return !windows.empty();
}

cv::Mat grabWindow(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return cv::Mat();
    cv::Mat picture;
    XWindowAttributes attributes = {};
    if (XGetWindowAttributes(display, window, &attributes) != 0) {
        XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height,
                                  AllPlanes, ZPixmap);
        // Xvfb's 24-bit screens keep a pixel in 32 bits, blue first.
        if (image != nullptr && image->bits_per_pixel == 32) {
            const cv::Mat bgra(image->height, image->width, CV_8UC4, image->data,
                               image->bytes_per_line);
            cv::cvtColor(bgra, picture, cv::COLOR_BGRA2BGR);
        }
        if (image != nullptr)
            XDestroyImage(image);
    }
    XCloseDisplay(display);
    return picture;
}

} // namespace fixtures

// Whether a thread of the program sits in the frame loop's idle wait, read from what the kernel
// says the thread is doing (/proc/<pid>/task/<tid>/syscall): blocked in poll() on two
// descriptors (the X connection and the loop's wake-up) with no time limit. Nothing else in the
// program waits so: Xlib waits for replies on one descriptor, and a paced frame sleeps.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <sys/syscall.h>
#include <sys/types.h>

namespace apptest {

inline bool inIdleWait(pid_t pid, pid_t tid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) +
                       "/syscall");
    std::string number, fds, count, timeout;
    if (!(file >> number >> fds >> count >> timeout))
        return false;
    // The timeout is an int: -1 shows as its 32 bits.
    return number == std::to_string(SYS_poll) && count == "0x2" &&
           (timeout == "0xffffffff" || timeout == "0xffffffffffffffff");
}

} // namespace apptest

// Checks on what reaches the engine from outside: paths that must name readable regular files,
// and capture properties that arrive as doubles.
#include <cerrno>
#include <climits>
#include <cmath>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "analysis/analysis.h"

namespace analysis {

namespace {

std::string systemReason(const std::string& path, int error) {
    return path + ": " + std::generic_category().message(error);
}

// "" for a regular file, else what the file is, as the refusal names it.
std::string notRegular(const std::string& path, mode_t mode) {
    if (S_ISREG(mode))
        return "";
    const char* what = S_ISDIR(mode)                    ? "a folder"
                       : S_ISFIFO(mode)                 ? "a named pipe"
                       : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                       : S_ISSOCK(mode)                 ? "a socket"
                                                        : "a special file";
    return path + " is " + what + ", not a regular file";
}

} // namespace

std::string unreadableFileReason(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return systemReason(path, errno);
    if (std::string reason = notRegular(path, info.st_mode); !reason.empty())
        return reason;
    // Opening tells whether this process may read it (permissions, a failing disk). O_NONBLOCK
    // keeps even this open from waiting should a named pipe have taken the file's place since
    // the look above; the second look below refuses it then.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return systemReason(path, errno);
    std::string reason;
    if (::fstat(fd, &info) != 0)
        reason = systemReason(path, errno);
    else
        reason = notRegular(path, info.st_mode);
    ::close(fd);
    return reason;
}

int toInt(double value) {
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (value <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(value); // truncates toward zero
}

} // namespace analysis

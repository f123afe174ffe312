// Checks on what reaches the engine from outside: the absolute form of a named path, paths that
// must name readable regular files, the UTF-8 in their bytes, and capture properties that arrive
// as doubles.
#include <cerrno>
#include <climits>
#include <cmath>
#include <filesystem>
#include <string>
#include <string_view>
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

std::string absolutePath(const std::string& named) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path absolute = fs::absolute(named, error);
    if (error)
        return named;
    // Everything up to the last "..", and what comes after it.
    fs::path head, tail;
    bool parent = false;
    for (const fs::path& part : absolute) {
        tail /= part;
        if (part == "..") {
            head /= tail;
            tail.clear();
            parent = true;
        }
    }
    if (!parent)
        return absolute.lexically_normal().string();
    // Tidying "a/link/../b" as text would give "a/b", but the kernel goes up from where the link
    // leads. The rest holds no "..", so tidying it as text names the same file.
    const fs::path resolved = fs::canonical(head, error);
    if (error)
        return absolute.string();
    return tail.empty() ? resolved.string() : (resolved / tail).lexically_normal().string();
}

std::size_t utf8Length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t k) -> unsigned {
        return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
    };
    const auto follows = [&](std::size_t k, unsigned low = 0x80, unsigned high = 0xbf) {
        return byte(k) >= low && byte(k) <= high;
    };
    const unsigned lead = byte(at);
    if (lead < 0x80)
        return at < text.size() ? 1 : 0;
    if (lead >= 0xc2 && lead <= 0xdf)
        return follows(at + 1) ? 2 : 0;
    if (lead >= 0xe0 && lead <= 0xef) {
        const unsigned low = lead == 0xe0 ? 0xa0 : 0x80;  // E0 80..9F: overlong
        const unsigned high = lead == 0xed ? 0x9f : 0xbf; // ED A0..BF: surrogates
        return follows(at + 1, low, high) && follows(at + 2) ? 3 : 0;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        const unsigned low = lead == 0xf0 ? 0x90 : 0x80;  // F0 80..8F: overlong
        const unsigned high = lead == 0xf4 ? 0x8f : 0xbf; // F4 90..BF: beyond U+10FFFF
        return follows(at + 1, low, high) && follows(at + 2) && follows(at + 3) ? 4 : 0;
    }
    return 0; // a continuation byte, C0, C1 or F5 to FF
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

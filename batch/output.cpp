// Standard output, which carries the batch's list: each CSV line handed to the system whole, a
// failed write noticed and told, and a line cut by a full disk taken back out of the file.
#include <cerrno>
#include <string>
#include <system_error>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batch/batch.h"

namespace batch {

ListOutput::ListOutput(int fd) : fd_(fd), terminal_(::isatty(fd) == 1) {
    struct stat info {};
    regular_ = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

bool ListOutput::write(const std::string& text) {
    if (!failure_.empty()) {
        ++lost_;
        return false;
    }
    const std::string line = text + '\n';
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t written = ::write(fd_, line.data() + done, line.size() - done);
        if (written > 0) {
            // A write may take part of a line: the end of a full disk's last free block, or a
            // pipe whose writer a signal interrupted. The rest follows, or fails.
            done += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Standard output shared with a program that made it non-blocking: wait for room.
            pollfd room = {fd_, POLLOUT, 0};
            ::poll(&room, 1, -1);
            continue;
        }
        const int error = written < 0 ? errno : EIO;
        if (done > 0 && regular_) {
            // Take the part back out, so that a CSV reader meets no cut line; only when it is
            // still the file's end, so that nothing written after it is lost.
            struct stat info {};
            const off_t end = ::lseek(fd_, 0, SEEK_CUR);
            if (end >= static_cast<off_t>(done) && ::fstat(fd_, &info) == 0 &&
                info.st_size == end && ::ftruncate(fd_, end - static_cast<off_t>(done)) == 0)
                ::lseek(fd_, end - static_cast<off_t>(done), SEEK_SET);
        }
        failure_ = std::generic_category().message(error);
        readerGone_ = error == EPIPE;
        ++lost_;
        return false;
    }
    return true;
}

} // namespace batch

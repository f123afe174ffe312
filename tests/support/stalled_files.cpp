// The stalled folder (see stalled_files.h): the kernel's FUSE requests read from /dev/fuse and
// answered by hand, as <linux/fuse.h> lays them out. Looks are answered; an open never is, but an
// interrupted one is given up with EINTR, as a server that honours interrupts does: the kernel
// otherwise keeps even a killed process waiting for the answer.
#include "tests/support/stalled_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace fixtures {

namespace {

constexpr std::uint64_t kFileNode = 2; // every name in the folder is this one file

fuse_attr attributes(std::uint64_t node) {
    fuse_attr attr{};
    attr.ino = node;
    attr.mode = node == FUSE_ROOT_ID ? S_IFDIR | 0755 : S_IFREG | 0644;
    attr.nlink = node == FUSE_ROOT_ID ? 2 : 1;
    attr.size = node == FUSE_ROOT_ID ? 0 : 1000;
    attr.blocks = attr.size / 512 + 1;
    attr.uid = ::getuid();
    attr.gid = ::getgid();
    attr.blksize = 4096;
    return attr;
}

void reply(int device, std::uint64_t unique, int error, const void* body, std::size_t size) {
    fuse_out_header header{};
    header.len = static_cast<std::uint32_t>(sizeof header + size);
    header.error = -error;
    header.unique = unique;
    iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(body), size}};
    // Fails only when the request is gone (interrupted and given up meanwhile): nothing to do.
    [[maybe_unused]] const ssize_t written = ::writev(device, parts, size > 0 ? 2 : 1);
}

} // namespace

StalledFiles::StalledFiles(const std::filesystem::path& folder) : folder_(folder) {
    std::filesystem::create_directories(folder);
    device_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device_ < 0) {
        refused_ = std::string("/dev/fuse: ") + std::strerror(errno);
        return;
    }
    const std::string options = "fd=" + std::to_string(device_) +
                                ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
                                ",group_id=" + std::to_string(::getgid());
    if (::mount("pellorin-stalled", folder.c_str(), "fuse", MS_NOSUID | MS_NODEV,
                options.c_str()) != 0) {
        refused_ = std::string("mount fuse: ") + std::strerror(errno);
        ::close(device_);
        device_ = -1;
        return;
    }
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    server_ = std::thread([this] { serve(); });
}

StalledFiles::~StalledFiles() {
    if (device_ < 0)
        return;
    ::umount2(folder_.c_str(), MNT_DETACH);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stop_, &one, sizeof one);
    server_.join();
    ::close(stop_);
    ::close(device_);
}

void StalledFiles::serve() {
    // The kernel refuses reads into less than FUSE_MIN_READ_BUFFER (8 KiB) or a whole write.
    std::vector<char> buffer(1 << 17);
    for (;;) {
        pollfd watched[2] = {{device_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0 && errno != EINTR)
            return;
        if (watched[1].revents != 0)
            return;
        const ssize_t got = ::read(device_, buffer.data(), buffer.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT))
            continue; // ENOENT: the request was interrupted before it was read
        if (got < static_cast<ssize_t>(sizeof(fuse_in_header)))
            return; // ENODEV: unmounted
        fuse_in_header in{};
        std::memcpy(&in, buffer.data(), sizeof in);
        const char* body = buffer.data() + sizeof in;
        switch (in.opcode) {
        case FUSE_INIT: {
            fuse_init_in init{};
            std::memcpy(&init, body,
                        std::min(sizeof init, static_cast<std::size_t>(got) - sizeof in));
            fuse_init_out out{};
            out.major = FUSE_KERNEL_VERSION;
            out.minor = std::min<std::uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
            out.max_readahead = init.max_readahead;
            out.max_background = 16;
            out.congestion_threshold = 12;
            out.max_write = 4096;
            out.time_gran = 1;
            reply(device_, in.unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_LOOKUP: {
            fuse_entry_out entry{};
            entry.nodeid = kFileNode;
            entry.attr = attributes(kFileNode);
            reply(device_, in.unique, 0, &entry, sizeof entry);
            break;
        }
        case FUSE_GETATTR: {
            fuse_attr_out out{};
            out.attr = attributes(in.nodeid);
            reply(device_, in.unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_OPEN:
            break; // never answered
        case FUSE_INTERRUPT: {
            fuse_interrupt_in interrupt{};
            std::memcpy(&interrupt, body, sizeof interrupt);
            reply(device_, interrupt.unique, EINTR, nullptr, 0);
            break;
        }
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
            break; // no answer expected
        default:
            reply(device_, in.unique, ENOSYS, nullptr, 0);
        }
    }
}

} // namespace fixtures

// The checked writer every file of the engine goes through: a plain file descriptor that keeps
// the system's reason for a failure, a temporary of the writer's own beside the target that is
// synced and renamed over it only when complete, a file whose space is held for later, and the
// syncer that takes a run's files to the disk while the run goes on.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "analysis/file_writer.h"

namespace fs = std::filesystem;

namespace analysis::detail {

bool skipSyncs = false;

// The system's sentence for an errno value ("No space left on device"); thread-safe, unlike
// strerror.
std::string reasonOf(int error) {
    return std::generic_category().message(error);
}

namespace {

// Waits until what was written to `descriptor` is on the disk: 0, or the system's reason.
// EINVAL: a file that cannot be synced (a device); nothing more can be done for it. With `data`,
// only what reading the file back needs (fdatasync: its bytes, size and blocks, not its times).
int syncDescriptor(int descriptor, bool data = false) {
    if (skipSyncs)
        return 0;
    while ((data ? ::fdatasync(descriptor) : ::fsync(descriptor)) != 0) {
        if (errno != EINTR)
            return errno == EINVAL ? 0 : errno;
    }
    return 0;
}

// 16 hexadecimal digits that no other writer, in this process or another, picks at the same
// time: from the system's random source, or, should it fail, from the process, the thread, the
// clock and a counter.
std::string uniqueTag() {
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        static std::atomic<std::uint64_t> counter{0};
        bits = (static_cast<std::uint64_t>(::getpid()) << 40) ^
               (static_cast<std::uint64_t>(::gettid()) << 20) ^
               static_cast<std::uint64_t>(
                   std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return text;
}

// The longest file name most file systems take (NAME_MAX).
constexpr size_t kMaxFileName = 255;

// Syncs a folder after a rename in it, so that the new name survives a crash: 0 or the reason.
int syncFolder(int folder) {
    const int error = syncDescriptor(folder);
    // Some file systems cannot sync a folder at all; there is nothing more to do there.
    return error == EOPNOTSUPP ? 0 : error;
}

// Gives a temporary that replaces a file the owner, group and permission bits of that file
// (`target`): as far as this user may give them, the owner and group (root: both), else the group
// alone (a group the user is in), else neither, and the file is the user's own as a new file
// would be. The bits are set last, since a change of owner clears the set-ID bits.
void takeOwnerAndMode(int file, const struct stat& target) {
    if (::fchown(file, target.st_uid, target.st_gid) != 0 &&
        ::fchown(file, static_cast<uid_t>(-1), target.st_gid) != 0) {
        // Neither may be given: saving goes on all the same.
    }
    if (::fchmod(file, target.st_mode & 07777) != 0) {
        // A file system without Unix permissions (FAT) has no mode to keep; the temporary stays
        // readable by its owner alone.
    }
}

} // namespace

WriteError::WriteError(const std::string& prefix, const fs::path& file, std::string reason)
    : std::runtime_error(prefix + file.string() + (reason.empty() ? "" : ": " + reason)),
      file_(file), reason_(std::move(reason)) {}

// The stream buffer of an OutputFile: 64 KiB in memory, handed to write(2) when full, on a flush
// and at the close. The first refusal is final and its errno kept; everything after it is
// dropped, and the stream reports it as badbit.
class OutputFile::Buffer : public std::streambuf {
public:
    // `start`: where the file ends when this begins to append to it; a cut never goes before it.
    Buffer(int descriptor, bool wholeLines, off_t start = 0)
        : descriptor_(descriptor), wholeLines_(wholeLines), written_(start), lineEnd_(start) {
        setp(space_, space_ + kSize);
    }
    // A file left by an exception keeps the lines written so far (the run's "mask_metadata.csv");
    // a failure here has nobody left to tell.
    ~Buffer() override {
        if (descriptor_ >= 0) {
            drain();
            ::close(descriptor_);
        }
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    int error() const { return error_; }

    // Waits until the file's bytes are on the disk: 0, or the system's reason.
    int syncToDisk() { return drain() ? syncDescriptor(descriptor_) : error_; }

    // Closes the descriptor: 0, or the system's reason for a failure (a file system may report a
    // failed write only here).
    int close() { return ::close(release()) == 0 ? 0 : errno; }

    // The descriptor, which this no longer writes to or closes.
    int release() {
        const int descriptor = descriptor_;
        descriptor_ = -1;
        return descriptor;
    }

protected:
    int_type overflow(int_type c) override {
        if (!drain())
            return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    // Large pieces (an encoded picture) go to the system directly instead of 64 KiB at a time.
    std::streamsize xsputn(const char* data, std::streamsize size) override {
        if (size < epptr() - pptr()) {
            std::memcpy(pptr(), data, static_cast<size_t>(size));
            pbump(static_cast<int>(size));
            return size;
        }
        if (!drain() || !writeAll(data, size))
            return 0;
        return size;
    }

    int sync() override { return drain() ? 0 : -1; }

private:
    static constexpr std::streamsize kSize = 65536;

    bool drain() {
        const bool written = writeAll(pbase(), pptr() - pbase());
        setp(space_, space_ + kSize);
        return written;
    }

    bool writeAll(const char* data, std::streamsize size) {
        if (error_ != 0)
            return false;
        while (size > 0) {
            const ssize_t n = ::write(descriptor_, data, static_cast<size_t>(size));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // write(2) returns 0 for a nonzero count only on devices that take nothing more.
                error_ = n < 0 ? errno : ENOSPC;
                cutToLastLine();
                return false;
            }
            if (wholeLines_) {
                if (const void* last = ::memrchr(data, '\n', static_cast<size_t>(n)))
                    lineEnd_ = written_ + (static_cast<const char*>(last) - data) + 1;
            }
            written_ += n;
            data += n;
            size -= n;
        }
        return true;
    }

    // A disk that fills up takes part of a write and refuses the rest, which would leave the
    // file ending in half a line. Whatever the cut cannot mend (a device) stays as it is.
    void cutToLastLine() {
        if (wholeLines_ && written_ != lineEnd_ && ::ftruncate(descriptor_, lineEnd_) == 0)
            written_ = lineEnd_;
    }

    int descriptor_;
    const bool wholeLines_;
    off_t written_; // where the bytes the system took end, from the start of the file
    off_t lineEnd_; // where the last whole line of those ends
    int error_ = 0;
    char space_[kSize];
};

OutputFile::OutputFile(const fs::path& path, const fs::path& name) : name_(name) {
    // Permissions as std::ofstream creates files: 0666 less the umask.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (descriptor < 0)
        throw WriteError("Cannot write ", name_, reasonOf(errno));
    // What the file holds already stays whatever is refused later. A device has no end (and
    // nothing to cut).
    const off_t end = ::lseek(descriptor, 0, SEEK_END);
    buffer_ = std::make_unique<Buffer>(descriptor, true, end < 0 ? 0 : end);
    stream_ = std::make_unique<std::ostream>(buffer_.get());
    // General notation, at most nine significant digits: 12.5, 100, 0.333333343.
    stream_->precision(9);
}

OutputFile::OutputFile(int descriptor, const fs::path& name) : name_(name) {
    buffer_ = std::make_unique<Buffer>(descriptor, false);
    stream_ = std::make_unique<std::ostream>(buffer_.get());
    stream_->precision(9);
}

OutputFile::~OutputFile() = default;

std::ostream& OutputFile::stream() {
    return *stream_;
}

void OutputFile::flush() {
    stream_->flush();
    if (!stream_->good())
        throw WriteError("Write failed: ", name_,
                         buffer_->error() != 0 ? reasonOf(buffer_->error()) : "");
}

void OutputFile::sync() {
    flush();
    if (const int error = buffer_->syncToDisk())
        throw WriteError("Write failed: ", name_, reasonOf(error));
}

void OutputFile::close() {
    flush();
    if (const int error = buffer_->close())
        throw WriteError("Close failed: ", name_, reasonOf(error));
}

int OutputFile::release() {
    flush();
    return buffer_->release();
}

Temporary::Temporary(const fs::path& target, bool keepExtension) : target_(target) {
    name_ = target.filename().string();
    if (name_.empty() || name_ == "." || name_ == "..")
        throw WriteError("Cannot write ", target_, reasonOf(EISDIR));
    // A file that no other program could open by its path (readers of the run's tables join the
    // run folder and a mask's path) is not made, though it could be inside the open folder.
    if (target.native().size() >= PATH_MAX)
        throw WriteError("Cannot write ", target_, reasonOf(ENAMETOOLONG));
    // Everything below is relative to the open folder: only the file names have to fit the
    // system's limits, never the whole path of a temporary that is longer than its target's.
    const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
    folder_ = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0)
        throw WriteError("Cannot write ", target_, reasonOf(errno));
    try {
        // The rename would put a regular file in the place of a device or a FIFO (as root, even
        // of /dev/null), and fail only at the very end for a folder.
        struct stat info {};
        const bool replacing = ::fstatat(folder_, name_.c_str(), &info, 0) == 0;
        if (replacing && !S_ISREG(info.st_mode))
            throw WriteError("Cannot write ", target_,
                             S_ISDIR(info.st_mode) ? reasonOf(EISDIR) : "not a regular file");
        // "<name>.<16 hex digits>.tmp", the name shortened when that would be too long; or
        // "<stem>.<16 hex digits>.tmp<extension>".
        const std::string extension = keepExtension ? target.extension().string() : "";
        const std::string whole = keepExtension ? target.stem().string() : name_;
        const size_t room = kMaxFileName - std::strlen(".0123456789abcdef.tmp") -
                            std::min(extension.size(), kMaxFileName / 2);
        const std::string stem = whole.substr(0, room);
        // O_EXCL: a new file or nothing, never through a link, never over what is there (a
        // leftover of a crashed writer, a FIFO that would block the open, a folder). Another
        // name is tried when the one drawn is taken.
        for (int attempt = 0; file_ < 0; ++attempt) {
            temporary_ = stem + "." + uniqueTag() + ".tmp" + extension;
            // A new file: permissions as std::ofstream creates files, 0666 less the umask. One
            // that replaces a file gets that file's below; until then it is its owner's alone,
            // so that nobody opens the text of a private file while it is being written.
            file_ = ::openat(folder_, temporary_.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             replacing ? 0600 : 0666);
            if (file_ < 0 && (errno != EEXIST || attempt == 99))
                throw WriteError("Cannot write ", target_, reasonOf(errno));
        }
        if (replacing)
            takeOwnerAndMode(file_, info);
    } catch (...) {
        ::close(folder_);
        throw;
    }
}

Temporary::~Temporary() {
    if (file_ >= 0)
        ::close(file_);
    // The name is ours alone until it was renamed: nothing else is ever removed.
    if (!placed_ && !temporary_.empty())
        ::unlinkat(folder_, temporary_.c_str(), 0);
    ::close(folder_);
}

fs::path Temporary::path() const {
    return (target_.has_parent_path() ? target_.parent_path() : fs::path(".")) / temporary_;
}

int Temporary::release() {
    const int file = file_;
    file_ = -1;
    return file;
}

void Temporary::replaceTarget(Sync sync) {
    if (file_ >= 0) {
        if (sync == Sync::Now) {
            if (const int error = syncDescriptor(file_))
                throw WriteError("Write failed: ", target_, reasonOf(error));
        }
        const int error = ::close(release()) == 0 ? 0 : errno;
        if (error != 0)
            throw WriteError("Close failed: ", target_, reasonOf(error));
    }
    if (::renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) != 0)
        throw WriteError("Cannot write ", target_, reasonOf(errno));
    placed_ = true;
    if (sync == Sync::Now) {
        if (const int error = syncFolder(folder_))
            throw WriteError("Write failed: ", target_, reasonOf(error));
    }
}

void writeFile(const fs::path& target, const std::function<void(std::ostream&)>& body, Sync sync) {
    Temporary temporary(target);
    // Declared after the temporary, so closed before the temporary's clean-up removes it.
    OutputFile file(temporary.release(), target);
    body(file.stream());
    // The bytes reach the disk before the name does: a crash never leaves the target empty.
    if (sync == Sync::Now)
        file.sync();
    file.close();
    temporary.replaceTarget(sync);
}

void writeFile(const fs::path& target, const std::function<void(std::ostream&)>& body,
               FileSyncer& syncer) {
    Temporary temporary(target);
    OutputFile file(temporary.release(), target);
    body(file.stream());
    // Kept open past the rename: the syncer syncs the file through it, with no second look-up
    // of its name, and hears of a failed write-back there.
    const int descriptor = file.release();
    try {
        temporary.replaceTarget(Sync::Later);
    } catch (...) {
        ::close(descriptor);
        throw;
    }
    syncer.take(descriptor, target);
}

ReservedFile::ReservedFile(const fs::path& target, std::size_t bytes) : temporary_(target) {
    // Blocks allocated now, not merely promised: a file system that cannot allocate says so
    // here (glibc writes the blocks itself where fallocate(2) is not supported).
    if (const int error = ::posix_fallocate(temporary_.descriptor(), 0, static_cast<off_t>(bytes)))
        throw WriteError("Cannot write ", fs::path(target), reasonOf(error));
}

void ReservedFile::commit(const std::string& text) {
    const int file = temporary_.descriptor();
    // Written from the start into the held blocks, which the cut then frees past the text.
    const char* data = text.data();
    size_t left = text.size();
    off_t at = 0;
    while (left > 0) {
        const ssize_t n = ::pwrite(file, data, left, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw WriteError("Write failed: ", temporary_.target(),
                             reasonOf(n < 0 ? errno : ENOSPC));
        data += n;
        left -= static_cast<size_t>(n);
        at += n;
    }
    if (::ftruncate(file, static_cast<off_t>(text.size())) != 0)
        throw WriteError("Write failed: ", temporary_.target(), reasonOf(errno));
    temporary_.replaceTarget(Sync::Now);
}

FileSyncer::FileSyncer(const StartThread& start) {
    for (int i = 0; i < kThreads; ++i) {
        // A thread that cannot be started (std::system_error when the system has no thread to
        // give) leaves its share to those that could; with none, files are synced as they come.
        try {
            auto body = [this] { work(); };
            threads_.push_back(start ? start(body) : std::thread(body));
        } catch (const std::exception&) {
            break;
        }
    }
}

FileSyncer::~FileSyncer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
    for (const Item& item : waiting_) {
        if (item.descriptor >= 0)
            ::close(item.descriptor);
    }
}

void FileSyncer::take(int descriptor, const fs::path& file) {
    if (threads_.empty()) {
        sync({descriptor, file});
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Beyond the bound the file is closed now and synced by its name when its turn comes: the
        // walk never waits for a disk that cannot keep up. fsync reaches the same file's pages
        // through any descriptor, and a write-back failure that nobody saw yet is reported to a
        // descriptor opened after it.
        if (held_ >= kMaxHeld) {
            if (::close(descriptor) != 0)
                fail("Close failed: ", file, errno);
            descriptor = -1;
        }
        try {
            waiting_.push_back({descriptor, file});
        } catch (...) {
            if (descriptor >= 0)
                ::close(descriptor);
            throw;
        }
        if (descriptor >= 0)
            ++held_;
        if (waiting_.size() == 1)
            firstWaiting_ = std::chrono::steady_clock::now();
        // The threads wake for a batch, for a file that joins one being synced, or to learn
        // when the first file of a new batch is due.
        if (waiting_.size() != 1 && waiting_.size() < kBatch && busy_ == 0 && !finishing_)
            return;
    }
    changed_.notify_all();
}

void FileSyncer::add(const fs::path& path) {
    added_.push_back(path);
}

void FileSyncer::finish() {
    // Files first, folders once every file is done: a disk that fails then reports the first
    // file it could not take, rather than a folder that it refused afterwards for the same reason.
    // On ext4 the commit that takes the last files takes the folders' new entries too, so that
    // their syncs find nothing left to do.
    std::vector<fs::path> files, folders;
    for (const fs::path& path : added_) {
        std::error_code error;
        (fs::is_directory(path, error) ? folders : files).push_back(path);
    }
    added_.clear();
    if (threads_.empty()) {
        for (const std::vector<fs::path>* wave : {&files, &folders}) {
            for (const fs::path& path : *wave)
                sync({-1, path});
        }
    } else {
        std::unique_lock<std::mutex> lock(mutex_);
        // No more batches: everything left goes now, and so does whatever comes after.
        finishing_ = true;
        const auto idle = [&] { return waiting_.empty() && busy_ == 0; };
        for (const std::vector<fs::path>* wave : {&files, &folders}) {
            for (const fs::path& path : *wave)
                waiting_.push_back({-1, path});
            changed_.notify_all();
            changed_.wait(lock, idle);
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_ != 0)
        throw WriteError(failurePrefix_, failedFile_, reasonOf(failure_));
}

void FileSyncer::work() noexcept {
    for (;;) {
        Item item;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            for (;;) {
                if (stopping_)
                    return;
                if (!waiting_.empty() &&
                    (finishing_ || busy_ > 0 || waiting_.size() >= kBatch ||
                     std::chrono::steady_clock::now() >= firstWaiting_ + kBatchDelay))
                    break;
                if (waiting_.empty())
                    changed_.wait(lock);
                else
                    changed_.wait_until(lock, firstWaiting_ + kBatchDelay);
            }
            item = std::move(waiting_.front());
            waiting_.pop_front();
            ++busy_;
        }
        try {
            sync(item);
        } catch (...) {
            // Only memory for a failure's path can run out here; the run's end must not wait
            // for this item forever.
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --busy_;
            if (item.descriptor >= 0)
                --held_;
        }
        changed_.notify_all();
    }
}

void FileSyncer::sync(const Item& item) {
    const char* prefix = "Write failed: ";
    int error = 0;
    int descriptor = item.descriptor;
    bool data = true;
    if (descriptor < 0) {
        // O_NONBLOCK: a FIFO put in a file's place would hold the open forever.
        descriptor = ::open(item.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat info {};
        if (descriptor < 0)
            error = errno == ENOENT ? 0 : errno;
        else if (::fstat(descriptor, &info) != 0)
            error = errno;
        else
            // A folder's new entries are its data, but fdatasync may leave them out.
            data = !S_ISDIR(info.st_mode);
    }
    if (descriptor >= 0) {
        if (error == 0)
            error = syncDescriptor(descriptor, data);
        // Some file systems cannot sync a folder at all; there is nothing more to do there.
        if (!data && error == EOPNOTSUPP)
            error = 0;
        if (::close(descriptor) != 0 && error == 0) {
            error = errno;
            prefix = "Close failed: ";
        }
    }
    if (error != 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        fail(prefix, item.path, error);
    }
}

void FileSyncer::fail(const char* prefix, const fs::path& file, int error) {
    if (failure_ == 0) {
        failure_ = error;
        failurePrefix_ = prefix;
        failedFile_ = file;
    }
}

} // namespace analysis::detail

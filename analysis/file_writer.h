// The checked writer every file of the analysis engine goes through (internal): failures that
// keep the system's reason, temporaries of the writer's own renamed over their targets, files
// whose space is held for later, and how far each write takes a file towards the disk.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

namespace analysis::detail {

// The system's sentence for an errno value ("No space left on device"); thread-safe, unlike
// strerror.
std::string reasonOf(int error);

// A write that failed: the message is `prefix` and the file, followed by ": <reason>" when the
// system gave one ("Write failed: /run/a.csv: No space left on device"); `reason()` is that reason
// alone, "" when the failure was not the system's (a writer that put its own stream in error).
class WriteError : public std::runtime_error {
public:
    WriteError(const std::string& prefix, const std::filesystem::path& file, std::string reason);
    const std::filesystem::path& file() const { return file_; }
    const std::string& reason() const { return reason_; }

private:
    std::filesystem::path file_;
    std::string reason_;
};

// How far a write takes a file towards the disk before it returns.
enum class Sync {
    // The file's bytes are synced (fsync) before it takes the target's name, and the folder
    // after, so that a crash leaves either the old target or the new one whole.
    Now,
    // Neither: the caller sees that the file reaches the disk before anything tells that it is
    // there (a run's pictures, handed over to its FileSyncer).
    Later,
};

// A file written through a plain file descriptor behind a std::ostream (precision 9), so that
// every failure keeps the system's reason. std::ofstream cannot: its buffer turns a failed
// write(2) into a flag, and errno is overwritten long before anyone asks, so a full disk read as
// a bare "Write failed". Failures throw WriteError naming `name`, the file the user knows of
// (for writeFile, the target rather than its temporary).
class OutputFile {
public:
    // Appends to `path` (the run's "mask_metadata.csv", whose header writeFile put there), made
    // when missing: "Cannot write <name>: <reason>" when it cannot be opened. What is appended is
    // whole lines only: when the system refuses a write, the file is cut back to the end of the
    // last whole line appended, or to where it ended when it was opened, never further, so that
    // no reader takes half a line for a row and the header stays.
    OutputFile(const std::filesystem::path& path, const std::filesystem::path& name);
    // Writes from the start of `descriptor`, an open file of the caller's that this now owns.
    OutputFile(int descriptor, const std::filesystem::path& name);
    // Hands over what is buffered and closes without a word: only for leaving by an exception.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Bytes written into it that the system refused end in a failed stream (badbit) at once
    // or at the latest at flush().
    std::ostream& stream();
    // Hands everything written so far to the system: "Write failed: <name>[: <reason>]" when
    // the stream is in error.
    void flush();
    // flush(), then waits until the file's bytes are on the disk (fsync): "Write failed:
    // <name>: <reason>" when the system cannot promise that.
    void sync();
    // flush(), then close: "Close failed: <name>: <reason>" when closing fails.
    void close();
    // flush(), then gives up the descriptor, still open, to the caller.
    int release();

private:
    class Buffer;
    std::unique_ptr<Buffer> buffer_;
    std::unique_ptr<std::ostream> stream_;
    std::filesystem::path name_;
};

// A temporary of the writer's own beside a target: a new file, created exclusively (never through
// a link, never over anything already there) under a name no other writer picks, in the target's
// folder, which stays open so that the folder itself can be synced and a target whose whole path
// is close to the system's limit still gets its temporary. Nothing that was there before is
// opened, truncated or removed. A target that exists and is no regular file (a folder, a device,
// a FIFO) is refused before anything is created: the rename would replace it. Failures throw
// WriteError "Cannot write <target>: <reason>".
// Permissions: when the target exists, the temporary gets its permission bits (set-ID and sticky
// bits included) and, as far as the user may give them, its owner and group (root: both; others:
// a group they are in; else neither, and saving goes on); a new target gets 0666 less the umask.
class Temporary {
public:
    // With `keepExtension` the temporary ends in the target's extension,
    // "<stem>.<16 hex digits>.tmp<extension>", for a writer that chooses its format by the name's
    // extension (OpenCV's video writer); it is then opened by that name (see path()).
    explicit Temporary(const std::filesystem::path& target, bool keepExtension = false);
    // Removes the temporary unless it has taken the target's place.
    ~Temporary();
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    // The temporary's open descriptor (write-only), until handed over with release().
    int descriptor() const { return file_; }
    int release();
    const std::filesystem::path& target() const { return target_; }
    // The temporary's own path, in the target's folder.
    std::filesystem::path path() const;
    // Syncs and closes the temporary if still held, renames it over the target and, with
    // Sync::Now, syncs the folder: "Write failed: <target>: <reason>" when a sync fails, "Cannot
    // write <target>: <reason>" when the rename does.
    void replaceTarget(Sync sync);

private:
    std::filesystem::path target_;
    std::string name_;      // the target's file name
    std::string temporary_; // the temporary's file name, in the same folder
    int folder_ = -1;
    int file_ = -1;
    bool placed_ = false; // renamed over the target
};

// Writes a file through a temporary of its own beside the target (see Temporary) that is renamed
// over the target only once everything was written, flushed, synced (Sync::Now) and closed; on
// any failure the target is untouched, the temporary removed and the exception rethrown
// (WriteError for the file's own failures, whatever `body` threw otherwise). Streams get
// precision 9. Two writers of one target at once each write their own temporary, and the target
// is always one of their versions, whole.
void writeFile(const std::filesystem::path& target, const std::function<void(std::ostream&)>& body,
               Sync sync = Sync::Now);

// writeImage with a choice of when the picture reaches the disk (see also the FileSyncer one).
void writeImage(const std::string& path, const cv::Mat& image, const std::string& failure,
                Sync sync);

// A file whose space is held from the start and that replaces its target later, in one step:
// a run's final status, which must still be written when the run failed because the disk filled
// up. Its temporary (see Temporary) gets `bytes` bytes allocated on the disk at once.
class ReservedFile {
public:
    // "Cannot write <target>: <reason>" when the temporary cannot be made or the space is not
    // there.
    ReservedFile(const std::filesystem::path& target, std::size_t bytes);
    // Writes `text` into the held space (beyond it too when it is longer: that is still tried),
    // cuts the file to the text's length, syncs it, renames it over the target and syncs the
    // folder. A failure while writing or syncing the text leaves the file held, so commit() may
    // be tried again.
    void commit(const std::string& text);

private:
    Temporary temporary_;
};

// Takes the files of a batch run to the disk while the run goes on, so that its end waits for
// little more than its last files, and never for a whole file system: syncfs(2) writes out every
// dirty page of every program there, seconds at the end of every run while another program copies
// a video. Each file is handed over open once it has its name and synced (fdatasync) on one of a
// few threads of the syncer's own, in batches: ext4 takes the syncs that wait at once into one
// journal commit, where a commit for every picture made the walk a third slower while another
// program wrote to the disk (sync_bench). At most kMaxHeld descriptors are held; a file handed
// over beyond that is closed at once and synced by its name later, so that the hand-over never
// waits for the disk. When no thread can be started, each file is synced where it is handed over:
// slower, the same files.
class FileSyncer {
public:
    // Syncing threads: enough that a batch, or a run's last files and its exports handed over
    // together at its end, go to the disk in one journal commit rather than one after another.
    static constexpr int kThreads = 8;
    // A batch starts once this many files wait, or once the first of them has waited kBatchDelay;
    // files handed over while one is being synced join it.
    static constexpr std::size_t kBatch = 16;
    static constexpr std::chrono::milliseconds kBatchDelay{500};
    // Descriptors held at most, waiting or being synced: far below the usual limit of 1024 open
    // files, above what a disk that keeps up lets wait.
    static constexpr std::size_t kMaxHeld = 64;

    // `start` starts a thread with its body (std::thread when empty; tests and the run make it
    // fail as when the system has no thread to give).
    using StartThread = std::function<std::thread(std::function<void()>)>;
    explicit FileSyncer(const StartThread& start = {});
    // Joins the threads; descriptors still waiting are closed without being synced (a run left by
    // something else than its failure path).
    ~FileSyncer();
    FileSyncer(const FileSyncer&) = delete;
    FileSyncer& operator=(const FileSyncer&) = delete;

    // Takes `descriptor`, an open, written file of the caller's that this now owns and closes, and
    // syncs it soon; `file` is its name, to reopen it by and to name it in a failure.
    void take(int descriptor, const std::filesystem::path& file);
    // Adds a file written elsewhere, or a folder that got new entries, to what finish() syncs.
    void add(const std::filesystem::path& path);
    // Syncs everything added (what does not exist is passed over), the folders after the files,
    // and waits until every file taken and added is on the disk: "Write failed: <file>: <reason>"
    // (or "Close failed: ...") for the first that failed since the syncer was made.
    void finish();

private:
    struct Item {
        int descriptor = -1; // taken; -1: opened by `path` when its turn comes
        std::filesystem::path path;
    };
    void work() noexcept;
    void sync(const Item& item);
    void fail(const char* prefix, const std::filesystem::path& file, int error); // mutex_ held

    std::vector<std::filesystem::path> added_; // the caller's alone
    std::mutex mutex_;                         // guards everything below
    std::condition_variable changed_;
    std::deque<Item> waiting_;
    std::size_t busy_ = 0; // items taken by a thread and not yet synced
    std::size_t held_ = 0; // descriptors waiting or being synced
    std::chrono::steady_clock::time_point firstWaiting_; // when the oldest waiting file came
    bool finishing_ = false;                             // finish() was called: no more batches
    bool stopping_ = false;
    std::string failurePrefix_; // of the first failure
    std::filesystem::path failedFile_;
    int failure_ = 0;                  // its errno, 0 while there is none
    std::vector<std::thread> threads_; // started in the constructor, joined in the destructor
};

// writeFile without a sync (Sync::Later), the file then handed over open to `syncer`.
void writeFile(const std::filesystem::path& target, const std::function<void(std::ostream&)>& body,
               FileSyncer& syncer);

// The two halves of writeImage, for pictures encoded on one thread and written on another (the
// run's): the bytes of `image` in the format of `path`'s extension, "<failure>: <path>: <reason>"
// when there is none or the picture cannot be encoded; and those bytes written, the file then
// handed over to `syncer` once it has its name, "<failure>: <path>: <reason>" when that fails.
std::vector<uchar> encodeImage(const std::string& path, const cv::Mat& image,
                               const std::string& failure);
void writeEncodedImage(const std::string& path, const std::vector<uchar>& bytes,
                       const std::string& failure, FileSyncer& syncer);

// Benchmarks only: while true, nothing is synced at all (fsync and fdatasync are passed over), to
// price what taking files to the disk costs. Set it only while nothing is being written.
extern bool skipSyncs;

} // namespace analysis::detail

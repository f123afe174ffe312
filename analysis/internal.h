// Helpers shared by the analysis engine's source files (and reached by its tests): the settings
// check without a video, the checked file writers, the project text's escape translation, the run
// status file, the assignment solver of identity association and the seams of the batch run's
// walk. Not part of the public header.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "analysis/analysis.h"

namespace analysis::detail {

// The rules of validate() that need no video; throws the first failing rule's message.
void validateSettings(const Settings& settings);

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

// A file written through a plain file descriptor behind a std::ostream (precision 9), so that
// every failure keeps the system's reason. std::ofstream cannot: its buffer turns a failed
// write(2) into a flag, and errno is overwritten long before anyone asks, so a full disk read as
// a bare "Write failed". Failures throw WriteError naming `name`, the file the user knows of
// (for writeFile, the target rather than its temporary).
class OutputFile {
public:
    // Creates or truncates `path`: "Cannot write <name>: <reason>" when it cannot be opened.
    OutputFile(const std::filesystem::path& path, const std::filesystem::path& name);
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
    // flush(), then close: "Close failed: <name>: <reason>" when closing fails.
    void close();

private:
    class Buffer;
    std::unique_ptr<Buffer> buffer_;
    std::unique_ptr<std::ostream> stream_;
    std::filesystem::path name_;
};

// Writes a file through a temporary beside the target ("<target>.tmp") that is renamed over the
// target only once everything was written, flushed and closed; on any failure the target is
// untouched, the temporary removed and the exception rethrown (WriteError for the file's own
// failures, whatever `body` threw otherwise). A target that exists and is no regular file (a
// folder, a device, a FIFO) is refused before anything is opened: the rename would replace it.
// Streams get precision 9.
void writeFile(const std::filesystem::path& target, const std::function<void(std::ostream&)>& body);

// The project text with every \uXXXX escape inside a string (surrogate pairs included) replaced
// by the UTF-8 bytes it stands for, since cv::FileStorage's JSON reader refuses them. Escapes
// that stand for a quote, a backslash or a control character become the short escapes that
// reader knows, or the raw byte where it has none. A broken escape (fewer than four hex digits, a
// lone surrogate, \u0000) throws std::runtime_error "(line L, column C): <what is wrong>", where
// line and column (from 1, the column in characters) are those of its backslash.
std::string unescapeJson(const std::string& text);

// The whole text of "run_status.json": the keys "status", "video", "processed_frames",
// "tracking", "fps" and "error" laid out by cv::FileStorage, its strings strict JSON whatever they
// hold and however long they are (an error may quote a path of thousands of bytes).
std::string statusText(const Result& result, const std::string& status, const std::string& error);

// Replaces "run_status.json" in the result's run folder with statusText().
void statusFile(const Result& result, const std::string& status, const std::string& error);

// Minimum-cost assignment of each of `rows` rows to its own column of a row-major rows x cols
// cost matrix (cols >= rows), by the Hungarian method in its potentials form; among equal
// choices the lower column wins. Returns each row's 0-based column (-1 only when costs that are
// not finite leave a row without one).
std::vector<int> minCostAssignment(const std::vector<double>& cost, int rows, int cols);

// The batch run decodes ahead of its own thread into a window of at most this many frames, so
// that with the frame in hand no more than kFramesAhead + 1 decoded frames exist at once.
constexpr std::size_t kFramesAhead = 6;

// Seams around the stages of a batch run's walk, each called with the frame number; all empty in
// normal use. Tests set them to see how far the decoding runs ahead and to make it fail; the run
// benchmark times the stages with them. Set them only while no run is going.
// Called by whichever thread decodes (the decoding thread, or the run's thread when there is
// none) just before it passes over or reads a frame, and once grab or read returned.
extern std::function<void(int)> beforeDecoding;
extern std::function<void(int)> afterDecoding;
// Called by whichever thread analyses a sampled frame (the mask thread of a colour run, else the
// run's thread) just before and after its mask, blobs and region mask images are made.
extern std::function<void(int)> beforeAnalysing;
extern std::function<void(int)> afterAnalysing;

// The time that names a new run folder, in milliseconds since 1970; empty in normal use, where
// the system clock gives it. Tests set it (while no run is going) to name runs at one instant
// that they can fill in advance.
extern std::function<long long()> runFolderClock;

// Starts a thread of a batch run's walk with its body. Tests and the run benchmark put in one that
// throws std::system_error, as std::thread does when the system has no thread to give: the run's
// thread then does that thread's work itself. Set it only while no run is going.
enum class WalkThread { Decoding, Masks };
extern std::function<std::thread(WalkThread, std::function<void()>)> startWalkThread;

} // namespace analysis::detail

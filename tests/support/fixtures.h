// Fixtures made in code for every test area: a temporary folder removed afterwards, and short
// MJPG videos (which seek exactly by frame) whose content the test decides pixel by pixel.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <sys/resource.h>
#include <sys/types.h>

namespace analysis {
struct Settings;
}

namespace fixtures {

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes an MJPG AVI of `frames` frames of size `size` at `fps`; `draw(index, image)` paints
// frame `index` onto a black 8-bit BGR image. Fails the calling test when nothing was written.
void writeVideo(const std::filesystem::path& path, int frames, cv::Size size, double fps,
                const std::function<void(int, cv::Mat&)>& draw);

// Writes a video whose frame i shows a filled white square of side `side` with its top-left
// corner at (x0 + i * dx, y0): one moving object on black.
void writeMovingSquare(const std::filesystem::path& path, int frames, cv::Size size, int x0,
                       int y0, int dx, int side);

// Engine settings under which white pixels (value 128 and up, any hue and saturation) are
// objects, as the shapes these videos draw on black are; every `frameStep`-th frame sampled.
analysis::Settings whiteObjects(int frameStep = 1);

// Cuts a file down to `keep` bytes (for videos whose container promises more than it holds).
void truncateFile(const std::filesystem::path& path, std::uintmax_t keep);

// Byte offset of the chunk that holds video frame `frame` (0-based) in the "movi" list of an AVI
// file such as writeVideo produces. Cutting the file there with truncateFile leaves frames
// 0..frame-1 readable while the header still promises every frame. Fails the calling test and
// returns 0 when the file has no such chunk.
std::uintmax_t aviFrameOffset(const std::filesystem::path& path, int frame);

// The whole content of a file, byte for byte ("" when it cannot be read).
std::string readText(const std::filesystem::path& path);

// Creates or replaces a file holding exactly `text`.
void writeText(const std::filesystem::path& path, const std::string& text);

// How a program that a test ran ended, and what it wrote.
struct CommandOutcome {
    int exitCode = -1; // -1 when it could not be started or did not exit by itself
    std::string out;   // standard output
    std::string err;   // standard error, or why it could not be started
};

// Runs `program` (looked up in PATH when the name holds no slash) with `args` after its name,
// never through a shell, whatever bytes the arguments hold, in this process's environment; waits
// for it to end and collects its exit code and both output streams.
CommandOutcome runCommand(const std::string& program, const std::vector<std::string>& args);

// What `attempt` returns when run without root's rights: as root (CI runs tests so), in a forked
// child that first becomes the unprivileged "nobody" account (uid and gid 65534, and of the
// supplementary groups `groups` alone), since root passes every permission check; otherwise right
// here. -1 when the child could not give up its rights or did not finish normally. `attempt` must
// not throw.
int unprivileged(const std::function<int()>& attempt, const std::vector<unsigned>& groups = {});

// Sets the process's file mode creation mask while it lives (what new files' permissions are
// cut by), and puts the one before back.
class Umask {
public:
    explicit Umask(unsigned mask);
    ~Umask();
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    unsigned saved_;
};

// Lets the programs a test starts while this lives dump core on a signal whose default action
// does (RLIMIT_CORE raised to its hard limit), so that a test sees a core dump the program should
// not leave; puts the limit back. possible() is false where the hard limit is 0 (a container).
class CoreDumps {
public:
    CoreDumps();
    ~CoreDumps();
    CoreDumps(const CoreDumps&) = delete;
    CoreDumps& operator=(const CoreDumps&) = delete;
    bool possible() const { return possible_; }

private:
    rlim_t softLimit_;
    bool possible_;
};

// Special files for the tests of paths that must name regular files: a named pipe (opening it
// for reading waits for a writer) and a Unix socket, made at `path`.
void makeFifo(const std::filesystem::path& path);
void makeSocket(const std::filesystem::path& path);

// Runs `action` on a thread of its own and fails the calling test when it has not returned
// within `seconds`. A stuck action is then released rather than left to hang the test: every
// pipe in `fifos` is opened for writing and closed again, so that a reader waiting in its open
// goes on and finds it empty.
void expectPrompt(const std::function<void()>& action,
                  const std::vector<std::filesystem::path>& fifos, double seconds = 30.0);

// Everything written to standard error (file descriptor 2, by any thread) goes into a file of
// its own while this lives; text() is what arrived so far.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    std::string text() const;

private:
    TempDir dir_;
    int saved_ = -1; // the descriptor that was standard error before
};

// Runs `body` on a thread in a mount namespace of its own, where it may mount file systems that
// no other thread of the test, and nothing outside the process, ever sees (programs that thread
// starts see them too); they vanish with the thread. Returns "" or why mounting is not permitted
// here (a container may forbid it), found by mounting a tiny tmpfs at `probe` first.
std::string withOwnMounts(const std::filesystem::path& probe, const std::function<void()>& body);

// Mounts a tmpfs of `kib` KiB at `folder` (made when missing) in the calling thread's mount
// namespace; only inside withOwnMounts. With `inodes` above 0 it holds at most that many files,
// folders and links, its own root among them. Fails the calling test when it cannot.
void mountTmpfs(const std::filesystem::path& folder, int kib, int inodes = 0);

// Free blocks of 4 KiB (tmpfs counts whole pages) on the file system that holds `folder`.
std::uintmax_t freePages(const std::filesystem::path& folder);

// Fills the file system that holds `folder` (a small tmpfs) with one file, `folder`/"filler",
// until exactly `pages` blocks of 4 KiB are free. Fails the calling test when it cannot.
void fillLeaving(const std::filesystem::path& folder, std::uintmax_t pages);

// Fills the file system that holds `folder` (a tmpfs mounted with an inode limit) with empty
// files, `folder`/"inode-0", "inode-1" ..., until exactly `inodes` more files or folders fit.
// Fails the calling test when it cannot.
void fillInodesLeaving(const std::filesystem::path& folder, std::uintmax_t inodes);

// One system call as `strace -f -y` reported it, once it returned: the thread, the call's name,
// its arguments as strace printed them (a descriptor followed by its path in <>, strings in
// quotes) and its result (-1 for a failure).
struct SystemCall {
    int thread = 0;
    std::string name;
    std::string arguments;
    long long result = -1;
};

// Runs the current test again, alone, in a copy of this test program under strace, with the
// environment variable PELLORIN_TRACED set to `argument` (see tracedArgument), and returns the
// calls named in `calls` (strace's -e trace= list) that the copy made, in the order they
// returned. Empty, and `why` says why, when strace is missing or may not trace here; the copy's
// own failures fail the calling test.
std::vector<SystemCall> traceThisTest(const std::string& argument, const std::string& calls,
                                      std::string& why);

// In the copy that traceThisTest runs: its argument; in a normal run: null.
const char* tracedArgument();

// Starts a copy of this test program that runs the current test alone, with the environment
// variable PELLORIN_CHILD set to `argument` (see childArgument) and its standard output thrown
// away; returns its process id, or -1 (and the calling test fails) when it cannot be started. The
// caller waits for it (waitpid), or ends it first.
pid_t startThisTest(const std::string& argument);

// In the copy that startThisTest started: its argument; in a normal run: null.
const char* childArgument();

// The message of whatever `action` throws, or "" when it returns normally.
template <typename F> std::string messageOf(F&& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

} // namespace fixtures

// Temporary folders and generated videos for the tests.
#include "tests/support/fixtures.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "analysis/analysis.h"

namespace fixtures {

// The name joins the process id, a counter shared by every TempDir in the process and a random
// number; the loop tries again whenever create_directory returns false because the name already
// exists, while other errors throw out of the constructor.
TempDir::TempDir() {
    // Static, so two TempDirs made in one process never try the same counter value.
    static std::atomic<int> counter{0};
    std::random_device seed;
    for (;;) {
        auto candidate = std::filesystem::temp_directory_path() /
                         ("pellorin-test-" + std::to_string(::getpid()) + "-" +
                          std::to_string(counter++) + "-" + std::to_string(seed() % 100000));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
}

// Owner read, write and execute are added first so remove_all can enter and empty folders a test
// made unreadable or unwritable; the error_code overloads keep the destructor from throwing, and
// failures are ignored.
TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

// Each frame starts black and is handed to `draw` with its index, if `draw` is set; the ASSERTs
// return early from this void function on failure, and the calling test must check for that.
void writeVideo(const std::filesystem::path& path, int frames, cv::Size size, double fps,
                const std::function<void(int, cv::Mat&)>& draw) {
    // Frames are written with the MJPG codec at the given size and rate.
    cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, size);
    ASSERT_TRUE(writer.isOpened()) << "cannot write " << path;
    for (int i = 0; i < frames; ++i) {
        cv::Mat image = cv::Mat::zeros(size, CV_8UC3);
        if (draw)
            draw(i, image);
        writer.write(image);
    }
    // Releasing closes the file before its existence is checked.
    writer.release();
    ASSERT_TRUE(std::filesystem::exists(path));
}

// The square's left edge is at x0 + i * dx in frame i, so with x0 5 and dx 3 it sits at x 17 in
// frame 4; the video runs at 25 frames a second.
void writeMovingSquare(const std::filesystem::path& path, int frames, cv::Size size, int x0,
                       int y0, int dx, int side) {
    writeVideo(path, frames, size, 25.0, [&](int i, cv::Mat& image) {
        cv::rectangle(image, cv::Rect(x0 + i * dx, y0, side, side), cv::Scalar(255, 255, 255),
                      cv::FILLED);
    });
}

// Settings that keep any pixel with brightness 128 or more, whatever its hue (0 to 179 as OpenCV
// stores 8-bit hue) and saturation.
analysis::Settings whiteObjects(int frameStep) {
    analysis::Settings s;
    s.hsvLower = cv::Scalar(0, 0, 128, 0);
    s.hsvUpper = cv::Scalar(179, 255, 255, 0);
    s.frameStep = frameStep;
    return s;
}

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates first, so the file holds exactly `text` afterwards.
void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// resize_file shortens the file to `keep` bytes, or pads it with zero bytes if it is shorter.
void truncateFile(const std::filesystem::path& path, std::uintmax_t keep) {
    std::filesystem::resize_file(path, keep);
}

// Returns the byte offset of the chunk header (its four-character id) of video frame `frame`,
// counted from 0; on any failure it records a test failure and returns 0.
std::uintmax_t aviFrameOffset(const std::filesystem::path& path, int frame) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    // Checks that four bytes are in the file before comparing them with the id.
    auto fourcc = [&](size_t at, const char* id) {
        return at + 4 <= bytes.size() && std::memcmp(&bytes[at], id, 4) == 0;
    };
    // Assembles a little-endian 32-bit size: the bytes 10 02 00 00 (hex) give 0x0210, which is
    // 528.
    auto size32 = [&](size_t at) {
        return static_cast<size_t>(bytes[at]) | static_cast<size_t>(bytes[at + 1]) << 8 |
               static_cast<size_t>(bytes[at + 2]) << 16 | static_cast<size_t>(bytes[at + 3]) << 24;
    };
    // RIFF chunks are an id, a little-endian size and the data padded to an even length; walk
    // the top level for LIST "movi", then its chunks for video frames ("##dc" or "##db"). The
    // header holds index chunks that name "00dc" too, so a plain byte search would be wrong.
    if (!fourcc(0, "RIFF") || !fourcc(8, "AVI ")) {
        ADD_FAILURE() << path << " is not an AVI file";
        return 0;
    }
    // The walk starts after "RIFF", the file size and "AVI ", four bytes each.
    size_t at = 12;
    while (at + 12 <= bytes.size()) {
        const size_t size = size32(at + 4);
        if (fourcc(at, "LIST") && fourcc(at + 8, "movi")) {
            // The end is clamped to the file size, so a list whose declared size runs past a
            // truncated file is walked only as far as the bytes go.
            const size_t end = std::min(bytes.size(), at + 8 + size);
            int seen = 0;
            // Each step skips the 8-byte header, the data and one pad byte when the size is odd: a
            // 1001-byte chunk moves on by 1010.
            for (size_t chunk = at + 12; chunk + 8 <= end;
                 chunk += 8 + size32(chunk + 4) + (size32(chunk + 4) & 1)) {
                // Only the last two characters of the id are checked, so a video chunk of any
                // stream number counts.
                const bool video = (bytes[chunk + 2] == 'd' &&
                                    (bytes[chunk + 3] == 'c' || bytes[chunk + 3] == 'b'));
                // Video chunks are counted from 0; the post-increment compares the count before
                // this chunk.
                if (video && seen++ == frame)
                    return chunk;
            }
            // Only the first "movi" list is searched.
            break;
        }
        at += 8 + size + (size & 1);
    }
    ADD_FAILURE() << path << " has no chunk for frame " << frame;
    return 0;
}

// Runs `program`, found through PATH, with this process's environment, and waits for it; exitCode
// is set only when the program exited normally.
CommandOutcome runCommand(const std::string& program, const std::vector<std::string>& args) {
    // Both streams go to files rather than pipes: nothing to drain while waiting, however much
    // the program writes.
    TempDir streams;
    const std::string outPath = (streams / "out").string(), errPath = (streams / "err").string();
    // Copies give mutable buffers for argv; the pointers stay valid while `copies` lives, which
    // covers the spawn.
    std::vector<std::string> copies = {program};
    copies.insert(copies.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : copies)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    CommandOutcome outcome;
    // posix_spawnp returns an error number instead of setting errno, so that value is what
    // strerror gets.
    if (spawned != 0) {
        outcome.err = "cannot start " + program + ": " + std::strerror(spawned);
        return outcome;
    }
    int status = 0;
    pid_t waited = -1;
    // The wait is repeated when a signal interrupts it, so the program is always waited for.
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited == pid && WIFEXITED(status))
        outcome.exitCode = WEXITSTATUS(status);
    // Read only after the wait, so both files hold all the program wrote.
    outcome.out = readText(outPath);
    outcome.err = readText(errPath);
    return outcome;
}

// Returns what `attempt` returns, run as an unprivileged user; when not root it simply runs here.
// As root it forks, and the child drops groups, group and user before running it; only the low 8
// bits of its result survive the exit status, and 255 or a failed fork or wait gives -1.
int unprivileged(const std::function<int()>& attempt, const std::vector<unsigned>& groups) {
    if (::geteuid() != 0)
        return attempt();
    const std::vector<gid_t> supplementary(groups.begin(), groups.end());
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    // setgroups and setgid come before setuid because once the user id is dropped they can no
    // longer be changed.
    if (child == 0) {
        // Root's own supplementary groups (group 0 among them) go too.
        if (::setgroups(supplementary.size(), supplementary.data()) != 0 || ::setgid(65534) != 0 ||
            ::setuid(65534) != 0)
            ::_exit(255);
        ::_exit(attempt());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 255)
        return -1;
    return WEXITSTATUS(status);
}

// umask returns the mask it replaces; that value is kept for the destructor.
Umask::Umask(unsigned mask) : saved_(::umask(static_cast<mode_t>(mask))) {}

Umask::~Umask() {
    ::umask(static_cast<mode_t>(saved_));
}

// Raises the soft limit on core file size to the hard limit; possible_ is false when the hard
// limit is 0, since then core dumps cannot be enabled at all without privilege.
CoreDumps::CoreDumps() {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_CORE, &limit);
    softLimit_ = limit.rlim_cur;
    possible_ = limit.rlim_max != 0;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_CORE, &limit);
}

// Only the soft limit is put back; the hard limit was never changed.
CoreDumps::~CoreDumps() {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_CORE, &limit);
    limit.rlim_cur = softLimit_;
    ::setrlimit(RLIMIT_CORE, &limit);
}

// The mode is further reduced by the process umask.
void makeFifo(const std::filesystem::path& path) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path << ": " << std::strerror(errno);
}

void makeSocket(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for the terminating nul in sun_path, which the zeroed address
    // provides after strncpy.
    ASSERT_LT(path.string().size(), sizeof address.sun_path) << path;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // The socket file stays behind once the descriptor is closed.
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // errno is saved before close, which could change it.
    const int error = errno;
    ::close(fd);
    ASSERT_EQ(bound, 0) << path << ": " << std::strerror(error);
}

// Runs `action` on a worker thread and gives it `seconds` to finish; past that it records a
// failure and keeps opening each named pipe for writing, so any open blocked on one of them
// completes and the action can go on.
void expectPrompt(const std::function<void()>& action,
                  const std::vector<std::filesystem::path>& fifos, double seconds) {
    // The promise is shared with the worker so it stays alive even if the worker is detached and
    // outlives this call; the action is copied into the worker for the same reason.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread worker([action, done] {
        try {
            action();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    const auto limit = std::chrono::duration<double>(seconds);
    // Only this path rethrows what the action threw; after a timeout its outcome is not checked.
    if (finished.wait_for(limit) == std::future_status::ready) {
        worker.join();
        finished.get(); // what the action threw, thrown here
        return;
    }
    ADD_FAILURE() << "still busy after " << seconds << " s: stuck opening a named pipe?";
    // Each round lets one waiting open through; a reader that opens again waits again.
    for (int round = 0; round < 600; ++round) {
        for (const auto& fifo : fifos) {
            // A nonblocking write open of a named pipe fails when no reader is waiting and
            // succeeds, releasing the reader, when one is; closing it at once gives that reader
            // end of file.
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
        if (finished.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) {
            worker.join();
            return;
        }
    }
    worker.detach(); // still stuck after another minute: leave it to the end of the process
}

// Runs `body` on a new thread in its own mount namespace and returns an empty string; if a step
// fails, `body` does not run and the returned text names the step and the errno message.
std::string withOwnMounts(const std::filesystem::path& probe, const std::function<void()>& body) {
    std::string refused;
    // `refused` is captured by reference; the join below keeps it alive until the thread is done
    // writing it.
    std::thread thread([&] {
        const auto fail = [&](const char* step) {
            refused = std::string(step) + ": " + std::strerror(errno);
        };
        if (::unshare(CLONE_NEWNS) != 0)
            return fail("unshare");
        // Mount events must not spread back to the namespace the copy was taken from.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return fail("mount --make-rprivate /");
        std::filesystem::create_directories(probe);
        // A 4 KiB tmpfs is mounted and unmounted on `probe` only to learn whether mounting is
        // allowed here before `body` runs.
        if (::mount("tmpfs", probe.c_str(), "tmpfs", 0, "size=4k") != 0)
            return fail("mount tmpfs");
        ::umount(probe.c_str());
        body();
    });
    thread.join();
    return refused;
}

// Mounts a tmpfs of `kib` KiB; a limit on inodes is added only when `inodes` is positive.
void mountTmpfs(const std::filesystem::path& folder, int kib, int inodes) {
    std::filesystem::create_directories(folder);
    std::string options = "size=" + std::to_string(kib) + "k";
    if (inodes > 0)
        options += ",nr_inodes=" + std::to_string(inodes);
    ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()), 0)
        << folder << ": " << std::strerror(errno);
}

// Free space for unprivileged use counted in 4096-byte pages, rounded down: 10 blocks of 1024
// bytes give 2 pages; 0 if statvfs fails.
std::uintmax_t freePages(const std::filesystem::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0)
        return 0;
    return static_cast<std::uintmax_t>(info.f_bavail) * info.f_frsize / 4096;
}

// Writes 4096-byte blocks into a new file named "filler" until `pages` pages are free; O_EXCL
// makes a second call on the same folder fail to open.
void fillLeaving(const std::filesystem::path& folder, std::uintmax_t pages) {
    const std::uintmax_t free = freePages(folder);
    ASSERT_GE(free, pages) << folder;
    const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(4096, 'f');
    for (std::uintmax_t i = 0; i < free - pages; ++i)
        ASSERT_EQ(::write(fd, block.data(), block.size()), 4096) << std::strerror(errno);
    ::close(fd);
    // Exact only when each block written takes one page of the filesystem's free space.
    ASSERT_EQ(freePages(folder), pages) << folder;
}

// Creates empty files until the free inode count falls to `inodes`; each file takes one inode.
void fillInodesLeaving(const std::filesystem::path& folder, std::uintmax_t inodes) {
    const auto freeInodes = [&]() -> std::uintmax_t {
        struct statvfs info {};
        return ::statvfs(folder.c_str(), &info) == 0 ? info.f_favail : 0;
    };
    ASSERT_GE(freeInodes(), inodes) << folder;
    for (int i = 0; freeInodes() > inodes; ++i) {
        const std::filesystem::path file = folder / ("inode-" + std::to_string(i));
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << file << ": " << std::strerror(errno);
        ::close(fd);
    }
    ASSERT_EQ(freeInodes(), inodes) << folder;
}

namespace {

// Reads one line of strace's log into `call`: false for lines that are no finished call (signals,
// exits, a call that another thread interrupted, whose end comes on a later line).
bool parseCall(const std::string& line, std::map<int, SystemCall>& unfinished, SystemCall& call) {
    size_t at = 0;
    // Under -f each log line starts with the thread id, as in "1234 openat(...) = 3".
    const int thread = std::atoi(line.c_str());
    at = line.find_first_not_of("0123456789");
    // at == 0 means the line has no leading digits.
    if (at == std::string::npos || at == 0)
        return false;
    at = line.find_first_not_of(' ', at);
    if (at == std::string::npos)
        return false;
    std::string rest = line.substr(at);
    // A resumed line is rebuilt into one whole call from the saved name and arguments: saved
    // "fsync" with "3" and "<... fsync resumed>) = 0" become "fsync(3) = 0"; 9 is the length of "
    // resumed>".
    if (rest.rfind("<... ", 0) == 0) {
        const size_t resumed = rest.find(" resumed>");
        auto found = unfinished.find(thread);
        if (resumed == std::string::npos || found == unfinished.end())
            return false;
        call = found->second;
        unfinished.erase(found);
        rest = call.name + "(" + call.arguments + rest.substr(resumed + 9);
    }
    const size_t open = rest.find('(');
    // Lines starting with '-' or '+' report signals and exits, not calls.
    if (open == std::string::npos || rest[0] == '-' || rest[0] == '+')
        return false;
    call.thread = thread;
    call.name = rest.substr(0, open);
    const std::string unfinishedMark = " <unfinished ...>";
    // The first half of an interrupted call is stored by thread, with the arguments up to the
    // mark, until its resumed line arrives.
    if (rest.size() > unfinishedMark.size() &&
        rest.compare(rest.size() - unfinishedMark.size(), unfinishedMark.size(), unfinishedMark) ==
            0) {
        call.arguments = rest.substr(open + 1, rest.size() - unfinishedMark.size() - open - 1);
        unfinished[thread] = call;
        return false;
    }
    // strace pads the result of a resumed call: "<... fsync resumed>)      = 0".
    const size_t equals = rest.rfind(" = ");
    // Steps back over the padding before " = " to the closing parenthesis of the arguments.
    const size_t close = equals == std::string::npos ? equals : rest.find_last_not_of(' ', equals);
    if (close == std::string::npos || rest[close] != ')')
        return false;
    call.arguments = rest.substr(open + 1, close - open - 1);
    const std::string result = rest.substr(equals + 3);
    // A "?" result becomes -1; strtoll with base 0 also reads hex results and stops at the first
    // space, so "-1 ENOENT (...)" gives -1.
    call.result = result[0] == '?' ? -1 : std::strtoll(result.c_str(), nullptr, 0);
    return true;
}

} // namespace

// Starts this test binary again, filtered to the running test, with PELLORIN_CHILD set to
// `argument` in place of any inherited value and stdout sent to /dev/null; returns the child's pid
// for the caller to wait on, or -1 after recording a failure.
pid_t startThisTest(const std::string& argument) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // /proc/self/exe resolves to the running test binary.
    std::vector<std::string> args = {
        std::filesystem::read_symlink("/proc/self/exe").string(),
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("PELLORIN_CHILD=", 0) != 0)
            environment.push_back(*e);
    environment.push_back("PELLORIN_CHILD=" + argument);
    std::vector<char*> argv, envp;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawn, not fork: the copy starts afresh, whatever threads this program has.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // argv[0] is an absolute path, so plain posix_spawn needs no PATH search.
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start a copy of the test: " << std::strerror(spawned);
        return -1;
    }
    return pid;
}

// Null when this process was not started as a child copy.
const char* childArgument() {
    return std::getenv("PELLORIN_CHILD");
}

// Null unless this process runs under the tracing set up by traceThisTest.
const char* tracedArgument() {
    return std::getenv("PELLORIN_TRACED");
}

// First checks that strace can run at all; then runs the current test under strace with
// PELLORIN_TRACED set to `argument` and returns the parsed calls. `why` gets a reason when no
// calls come back.
std::vector<SystemCall> traceThisTest(const std::string& argument, const std::string& calls,
                                      std::string& why) {
    // Everything the child needs is made before the fork: between fork and exec a child of a
    // program with threads may only make calls that take no lock (malloc may).
    const auto runStrace = [](const std::vector<std::string>& args, const char* traced) {
        std::vector<std::string> environment;
        std::string asan;
        // ASAN_OPTIONS is taken out so detect_leaks=0 can be appended to what was set; any
        // inherited PELLORIN_TRACED is dropped so only `traced` reaches the child.
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (entry.rfind("ASAN_OPTIONS=", 0) == 0)
                asan = entry.substr(13);
            else if (entry.rfind("PELLORIN_TRACED=", 0) != 0)
                environment.push_back(entry);
        }
        if (traced)
            environment.push_back(std::string("PELLORIN_TRACED=") + traced);
        // LeakSanitizer cannot work under ptrace and would end the traced copy with an error;
        // the same code is checked for leaks where it runs untraced.
        environment.push_back("ASAN_OPTIONS=" + asan + ":detect_leaks=0");
        std::vector<char*> argv, envp;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const std::string& e : environment)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only stdout goes to /dev/null; strace's own errors still reach stderr.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::execvpe("strace", argv.data(), envp.data());
            ::_exit(127);
        }
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // strace needs ptrace, which some containers forbid.
    if (const int code = runStrace({"strace", "-f", "-qq", "-o", "/dev/null", "true"}, nullptr);
        code != 0) {
        // 127 is the code the child exits with when strace cannot be executed.
        why = code == 127 ? "strace is not installed"
                          : "strace cannot trace here (exit code " + std::to_string(code) + ")";
        return {};
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    TempDir dir;
    const std::filesystem::path log = dir / "strace.log";
    // -f follows threads and children so each line carries a thread id, -y shows paths beside
    // descriptors, -s 64 shortens strings, -e limits the calls traced and -qq drops attach and
    // exit notices.
    const int code =
        runStrace({"strace", "-f", "-qq", "-y", "-s", "64", "-e", "trace=" + calls, "-o",
                   log.string(), std::filesystem::read_symlink("/proc/self/exe").string(),
                   std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
                  argument.c_str());
    // strace exits with the traced program's status, so a failing copy of the test shows here.
    EXPECT_EQ(code, 0) << "the traced copy of the test failed";
    std::vector<SystemCall> traced;
    std::map<int, SystemCall> unfinished;
    std::istringstream lines(readText(log));
    std::string line;
    while (std::getline(lines, line)) {
        SystemCall call;
        if (parseCall(line, unfinished, call))
            traced.push_back(std::move(call));
    }
    if (traced.empty())
        why = "strace logged no call";
    return traced;
}

// stdio is flushed first so earlier buffered text goes to the real stderr; descriptor 2 is saved,
// then pointed at a file in `dir_` until destruction.
StderrCapture::StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(saved_, 0);
    EXPECT_GE(fd, 0);
    ::dup2(fd, 2);
    ::close(fd);
}

// Flushing before restoring makes text buffered during the capture land in the file, not on the
// real stderr.
StderrCapture::~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
}

// Flushes first so the file holds everything written so far; it can be read while the capture is
// still in place.
std::string StderrCapture::text() const {
    std::fflush(stderr);
    return readText(dir_ / "stderr");
}

} // namespace fixtures

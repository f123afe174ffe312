// The end of a batch run with masks: the time from its last frame to its final status, which waits
// until everything the run wrote is on the disk, on a quiet disk and while another program writes
// gigabytes to the same file system; and the whole run beside the same run with no syncs at all
// (the engine's bench-only seam). The clip, 300 frames of 1920x1080 in H.264 with a dozen moving
// discs, is generated once into the cache folder. Usage: sync_bench [rounds, default 5]
// [gigabytes the other program writes, default 6]. Runs and the other program's file go under
// TMPDIR: put it on the disk to measure, not on a tmpfs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <opencv2/videoio.hpp>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "analysis/analysis.h"
#include "analysis/internal.h"
#include "bench/bench.h"

namespace fs = std::filesystem;

namespace {

using bench::median;
using bench::processCpu;

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Another program writing to the same file system, as a copy of a video does: a child process
// that writes `gigabytes` of zeros into `file`, 1 MiB at a time, through the page cache and
// never syncing.
class Writer {
public:
    Writer(const fs::path& file, int gigabytes) : file_(file) {
        // Made before the fork: the child of a program with threads makes only calls that take
        // no lock.
        static const std::vector<char> block(1 << 20, 0);
        const long long blocks = static_cast<long long>(gigabytes) * 1024;
        const std::string path = file.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            for (long long i = 0; fd >= 0 && i < blocks; ++i) {
                if (::write(fd, block.data(), block.size()) <= 0)
                    break;
            }
            ::_exit(0);
        }
    }
    // Stops it and removes its file, whose pages still waiting to be written go with it.
    ~Writer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        std::error_code ignored;
        fs::remove(file_, ignored);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

private:
    fs::path file_;
    pid_t pid_ = -1;
};

// What the whole system holds in memory to write out (dirty or being written back), in MiB: what
// a sync of every file system would wait for.
double waitingMiB() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key, unit;
    double kib = 0, total = 0;
    while (meminfo >> key >> kib >> unit) {
        if (key == "Dirty:" || key == "Writeback:")
            total += kib;
    }
    return total / 1024;
}

struct Condition {
    std::string name;
    bool loaded = false;                        // another program writes while the run goes on
    bool syncs = true;                          // false: the engine syncs nothing at all
    std::vector<double> end, run, cpu, waiting; // per round
};

} // namespace

int main(int argc, char** argv) {
    // OpenCV's loops on the threads the programs give them.
    analysis::runLoopsOnOwnThreads();
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int gigabytes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 6;
    const fs::path clip =
        bench::cachedFile("sync-discs-1920x1080-300-h264.mp4", [](const fs::path& partial) {
            std::printf("generating %s ...\n", partial.c_str());
            std::fflush(stdout);
            return bench::writeMovingDiscs(partial.string(), 300,
                                           cv::VideoWriter::fourcc('a', 'v', 'c', '1'));
        });
    if (clip.empty()) {
        std::fprintf(stderr, "no H.264 writer on this machine\n");
        return 1;
    }
    // Runs write their folders beside the video: a scratch folder that goes away afterwards.
    const fs::path scratch =
        fs::temp_directory_path() / ("pellorin-sync-bench-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    const fs::path video = scratch / "discs.mp4";
    fs::create_symlink(fs::absolute(clip), video);

    // The white discs on dark grey; tracking, masks of the whole frame.
    analysis::Settings settings;
    settings.hsvLower = cv::Scalar(0, 0, 200, 0);
    settings.hsvUpper = cv::Scalar(179, 60, 255, 0);

    std::vector<Condition> conditions(4);
    conditions[0].name = "quiet disk";
    conditions[1].name = "quiet disk, no syncs";
    conditions[2].name = "disk being written";
    conditions[3].name = "disk being written, no syncs";
    for (size_t i = 0; i < conditions.size(); ++i) {
        conditions[i].loaded = i >= 2;
        conditions[i].syncs = i % 2 == 0;
    }

    const std::atomic<bool> cancel{false};
    // One run first, untimed: the first in a process also loads and sets up the codecs.
    fs::remove_all(analysis::run(video.string(), settings, {}, true, true, cancel, {}).runFolder);
    // Round robin: a machine whose load drifts favours no condition over another.
    for (int round = 0; round < rounds; ++round) {
        for (Condition& c : conditions) {
            analysis::detail::skipSyncs = !c.syncs;
            std::unique_ptr<Writer> writer;
            if (c.loaded)
                writer = std::make_unique<Writer>(scratch / "copy.bin", gigabytes);
            Clock::time_point lastFrame;
            const double cpuBefore = processCpu();
            const Clock::time_point start = Clock::now();
            const analysis::Result r =
                analysis::run(video.string(), settings, {}, true, true, cancel,
                              [&](float) { lastFrame = Clock::now(); });
            const Clock::time_point done = Clock::now();
            c.cpu.push_back(processCpu() - cpuBefore);
            c.waiting.push_back(waitingMiB());
            writer.reset();
            analysis::detail::skipSyncs = false;
            c.run.push_back(secondsBetween(start, done));
            c.end.push_back(secondsBetween(lastFrame, done));
            std::error_code ignored;
            fs::remove_all(r.runFolder, ignored);
            // What this round left to write goes out before the next round starts.
            ::sync();
            ::sleep(1);
        }
    }

    std::printf("masks run of %s (1920x1080, 300 frames), %d rounds; the other program writes "
                "%d GB\n",
                clip.c_str(), rounds, gigabytes);
    // "end": seconds from the run's last frame to its final status; "run": the whole run; "cpu":
    // processor seconds of the run, all threads; "waiting": MiB the system had to write out when
    // the run ended (median).
    std::printf("  %-30s %8s %8s %8s | %8s %8s %8s | %8s %8s | %8s\n", "condition", "end best",
                "end med", "end max", "run best", "run med", "run max", "cpu best", "cpu med",
                "waiting");
    for (const Condition& c : conditions) {
        std::printf("  %-30s %8.3f %8.3f %8.3f | %8.3f %8.3f %8.3f | %8.3f %8.3f | %8.0f\n",
                    c.name.c_str(), *std::min_element(c.end.begin(), c.end.end()), median(c.end),
                    *std::max_element(c.end.begin(), c.end.end()),
                    *std::min_element(c.run.begin(), c.run.end()), median(c.run),
                    *std::max_element(c.run.begin(), c.run.end()),
                    *std::min_element(c.cpu.begin(), c.cpu.end()), median(c.cpu),
                    median(c.waiting));
    }
    std::fflush(stdout);
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return 0;
}

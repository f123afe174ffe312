// pellorin-batch over eight copies of a 1920x1080 clip of 300 frames, MJPG in AVI and H.264 in
// MP4 (the full-HD moving discs of bench.h, generated once into the cache folder), as a colour
// tracking run, one video at a time against several at once: for each --jobs value, the best
// wall-clock time of a few rounds (round robin over the --jobs values), throughput in videos and
// frames per second, the speed-up over one at a time, the program's peak resident memory (getrusage
// of the child) and its peak thread count (/proc). The program's own default (no --jobs) is
// measured too, on the same footing. Usage: batch_bench [rounds, default 2] [jobs values...]
// (default 1 2 3 4 6 8 12 16). The copies and run folders go under TMPDIR. Set
// OPENCV_FFMPEG_CAPTURE_OPTIONS etc. in the environment to measure their effect: the child inherits
// it. Machine load is printed: figures from a shared machine compare only at similar load.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/videoio.hpp>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "analysis/analysis.h"
#include "bench/bench.h"

namespace fs = std::filesystem;

namespace {

using bench::loadAverage;

constexpr int kCopies = 8;
constexpr int kFrames = 300;

struct Clip {
    const char* label;
    const char* name;
    int fourcc;
};

struct Measure {
    double seconds = 0;
    double cpu = 0;   // the child's processor time, user and system, every thread
    long peakKib = 0; // the child's maximum resident set
    int peakThreads = 0;
    bool ok = false;
};

int threadsOf(pid_t pid) {
    FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (status == nullptr)
        return 0;
    char line[256];
    int threads = 0;
    while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::sscanf(line, "Threads: %d", &threads) == 1)
            break;
    std::fclose(status);
    return threads;
}

// One batch over the copies in `folder`; `jobs` 0 leaves --jobs out (the program's default).
Measure runBatch(const fs::path& folder, const fs::path& project, int jobs) {
    // Every copy's earlier run folders go first: each round writes the same amount.
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_directory())
            fs::remove_all(entry.path());
    std::vector<std::string> args = {PELLORIN_BATCH, "--project", project.string()};
    if (jobs > 0)
        args.insert(args.end(), {"--jobs", std::to_string(jobs)});
    args.push_back(folder.string());
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    Measure measure;
    std::fflush(stdout); // or the child's copy of the buffer is printed again
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    for (;;) {
        measure.peakThreads = std::max(measure.peakThreads, threadsOf(pid));
        if (wait4(pid, &status, WNOHANG, &usage) == pid)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    measure.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    measure.peakKib = usage.ru_maxrss;
    const auto toSeconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    measure.cpu = toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
    measure.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return measure;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    std::vector<int> sweep;
    for (int i = 2; i < argc; ++i)
        sweep.push_back(std::atoi(argv[i]));
    if (sweep.empty())
        sweep = {1, 2, 3, 4, 6, 8, 12, 16};

    const Clip clips[] = {
        {"MJPG", "batch-discs-1920x1080-300-mjpg.avi", cv::VideoWriter::fourcc('M', 'J', 'P', 'G')},
        {"H.264", "batch-discs-1920x1080-300-h264.mp4",
         cv::VideoWriter::fourcc('a', 'v', 'c', '1')},
    };
    const fs::path work = fs::temp_directory_path() / ("batch_bench-" + std::to_string(getpid()));
    std::printf("batch_bench: %u processors, load %s, %d copies of %d frames, best of %d rounds\n",
                std::thread::hardware_concurrency(), loadAverage().c_str(), kCopies, kFrames,
                rounds);
    if (const char* options = std::getenv("OPENCV_FFMPEG_CAPTURE_OPTIONS"))
        std::printf("OPENCV_FFMPEG_CAPTURE_OPTIONS=%s\n", options);
    // cores: processor time over wall-clock time, the processors the batch kept busy on average.
    std::printf("%-6s %-8s %8s %9s %9s %8s %7s %9s %8s\n", "clip", "jobs", "seconds", "videos/s",
                "frames/s", "speed-up", "cores", "peak MiB", "threads");

    for (const Clip& clip : clips) {
        const fs::path cached = bench::cachedFile(clip.name, [&](const fs::path& partial) {
            std::printf("generating %s ...\n", clip.name);
            std::fflush(stdout);
            return bench::writeMovingDiscs(partial.string(), kFrames, clip.fourcc);
        });
        if (cached.empty()) {
            std::printf("%s: no writer on this machine, skipped\n", clip.label);
            continue;
        }
        // Copies, not links: the program runs a file named twice only once.
        const fs::path folder = work / clip.label;
        fs::create_directories(folder);
        for (int i = 0; i < kCopies; ++i)
            fs::copy_file(
                cached,
                folder / ("copy" + std::to_string(i) + fs::path(clip.name).extension().string()),
                fs::copy_options::overwrite_existing);
        // The discs: light grey on dark grey, found by brightness alone.
        analysis::Settings settings;
        settings.hsvLower = cv::Scalar(0, 0, 128, 0);
        settings.hsvUpper = cv::Scalar(179, 255, 255, 0);
        const fs::path project = work / (std::string(clip.label) + ".json");
        analysis::saveProject(project.string(), (folder / "copy0").string(), settings, {});

        // Round robin: every --jobs value once per round, so that a load that drifts during
        // the sweep (a shared machine) weighs on all of them alike; the best round of each counts.
        std::vector<int> jobsList = sweep;
        jobsList.push_back(0); // the default
        std::vector<Measure> best(jobsList.size());
        for (int r = 0; r < rounds; ++r) {
            for (std::size_t i = 0; i < jobsList.size(); ++i) {
                const Measure m = runBatch(folder, project, jobsList[i]);
                if (!m.ok)
                    std::printf("%s --jobs %d: the batch failed\n", clip.label, jobsList[i]);
                else if (best[i].seconds == 0 || m.seconds < best[i].seconds)
                    best[i] = m;
            }
        }
        double one = 0;
        for (std::size_t i = 0; i < jobsList.size(); ++i) {
            if (jobsList[i] == 1)
                one = best[i].seconds;
        }
        for (std::size_t i = 0; i < jobsList.size(); ++i) {
            const Measure& b = best[i];
            if (b.seconds == 0)
                continue;
            std::printf("%-6s %-8s %8.2f %9.2f %9.1f %8.2f %7.2f %9.0f %8d\n", clip.label,
                        jobsList[i] == 0 ? "default" : std::to_string(jobsList[i]).c_str(),
                        b.seconds, kCopies / b.seconds, kCopies * kFrames / b.seconds,
                        one > 0 ? one / b.seconds : 0.0, b.cpu / b.seconds, b.peakKib / 1024.0,
                        b.peakThreads);
        }
        std::printf("(load now %s)\n", loadAverage().c_str());
        std::fflush(stdout);
    }
    fs::remove_all(work);
    return 0;
}

// What the program's window costs beside its work, measured on the pellorin program itself:
//  1. idle: processor time used while a 1920x1080 video stands paused and nobody touches the
//     window (the program's own processes and threads, read from /proc);
//  2. an unattended object-tracking run (`--video clip --run-tracking --frames 1`) of a 1920x1080
//     H.264 clip, against the engine's own time for the same run (analysis::run in this process,
//     with the settings, tracking and mask saving that --run-tracking uses).
// Run under a display, for example
//   xvfb-run -a -s "-screen 0 1920x1200x24 -noreset" build/bench/loop_bench [rounds] [program]
// `program` defaults to the pellorin built beside this benchmark; naming an older build compares
// the two. Machine load is printed too: on a shared machine figures are only comparable at similar
// load.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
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

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// Starts `program` with `args`, its output streams thrown away; returns its process id.
pid_t start(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    std::string name = program;
    argv.push_back(name.data());
    for (std::string& arg : copies)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::fflush(stdout); // or the child's freopen writes this process's pending output again
    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Processor seconds (user and system, every thread) the process has used so far, from
// /proc/<pid>/stat; -1 when it cannot be read.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1.0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    unsigned long long utime = 0, stime = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14)
            utime = std::stoull(field);
        if (number == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The X server of $DISPLAY when it runs on this machine as Xvfb: the process whose command line
// is "Xvfb" with the display's name among its arguments. 0 when there is none.
pid_t displayServer() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr)
        return 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream file(entry.path() / "cmdline");
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::vector<std::string> args;
        std::istringstream split(text);
        for (std::string arg; std::getline(split, arg, '\0');)
            args.push_back(arg);
        if (!args.empty() && fs::path(args[0]).filename() == "Xvfb" &&
            std::find(args.begin(), args.end(), display) != args.end())
            return static_cast<pid_t>(std::stol(name));
    }
    return 0;
}

struct Idle {
    double program = 0.0; // cores the program kept busy
    double server = 0.0;  // cores its X server kept busy meanwhile; -1 when not found
};

// Processor cores the program, and its X server for it, keep busy with `clip` open and paused,
// nobody at the window: measured over `window` seconds once `settle` seconds of start-up passed.
Idle idleCores(const std::string& program, const std::string& clip, double settle, double window) {
    const pid_t server = displayServer();
    const pid_t pid = start(program, {"--video", clip});
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    const double before = cpuSeconds(pid);
    const double serverBefore = server ? cpuSeconds(server) : -1.0;
    const auto from = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    const double after = cpuSeconds(pid);
    const double serverAfter = server ? cpuSeconds(server) : -1.0;
    const double elapsed = seconds(Clock::now() - from);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    Idle idle;
    idle.program = before < 0 || after < 0 ? -1.0 : (after - before) / elapsed;
    idle.server =
        serverBefore < 0 || serverAfter < 0 ? -1.0 : (serverAfter - serverBefore) / elapsed;
    return idle;
}

struct Timing {
    double wall = -1.0; // seconds; -1 when the run failed
    double cpu = 0.0;   // processor seconds, user and system, of every thread
};

double cpuOf(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One run of `program` with `args`, timed from its start to its end.
Timing processRun(const std::string& program, const std::vector<std::string>& args) {
    const auto from = Clock::now();
    const pid_t pid = start(program, args);
    int status = 0;
    rusage usage = {};
    wait4(pid, &status, 0, &usage);
    Timing timing;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        timing.wall = seconds(Clock::now() - from);
    timing.cpu = cpuOf(usage);
    return timing;
}

// The same run through the engine alone: the defaults that opening a video gives, tracking on,
// masks saved.
Timing engineRun(const std::string& clip) {
    std::atomic<bool> cancel{false};
    rusage before = {}, after = {};
    getrusage(RUSAGE_SELF, &before);
    const auto from = Clock::now();
    analysis::run(clip, analysis::Settings{}, {}, true, true, cancel, {});
    Timing timing;
    timing.wall = seconds(Clock::now() - from);
    getrusage(RUSAGE_SELF, &after);
    timing.cpu = cpuOf(after) - cpuOf(before);
    return timing;
}

double loadAverage() {
    double load = 0.0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // The engine's run as a process of its own (this program, started again), so that it pays
    // for loading the same libraries as the pellorin program does.
    if (argc == 3 && std::string(argv[1]) == "--engine-run")
        return engineRun(argv[2]).wall > 0 ? 0 : 1;
    const std::string program = argc > 2 ? argv[2] : PELLORIN_PROGRAM;
    const fs::path folder = fs::temp_directory_path() / "pellorin-loop-bench";
    fs::create_directories(folder);
    const std::string idleClip = (folder / "idle1080.avi").string();
    const std::string runClip = (folder / "run1080.mp4").string();
    if (!fs::exists(idleClip) &&
        !bench::writeMovingDiscs(idleClip, 60, cv::VideoWriter::fourcc('M', 'J', 'P', 'G')))
        return std::printf("cannot write %s\n", idleClip.c_str()), 1;
    if (!fs::exists(runClip) &&
        !bench::writeMovingDiscs(runClip, 150, cv::VideoWriter::fourcc('a', 'v', 'c', '1')))
        return std::printf("cannot write %s (no H.264 encoder?)\n", runClip.c_str()), 1;
    std::printf("program %s; load average %.1f on %u cores\n", program.c_str(), loadAverage(),
                std::thread::hardware_concurrency());

    // 1. Idle.
    std::vector<double> idleProgram, idleServer;
    for (int i = 0; i < std::min(rounds, 3); ++i) {
        const Idle idle = idleCores(program, idleClip, 3.0, 5.0);
        idleProgram.push_back(idle.program);
        idleServer.push_back(idle.server);
    }
    std::printf("idle, video paused, no input: program %.3f cores, its X server %.3f cores "
                "(medians of %zu, 5 s each; -1: not found)\n",
                median(idleProgram), median(idleServer), idleProgram.size());

    // 2. Unattended run against the engine, alternating so that load drifts hit both alike.
    std::vector<double> engine, engineCpu, alone, whole, wholeCpu;
    const fs::path runs = folder / "run1080_analysis";
    for (int i = 0; i < rounds; ++i) {
        const Timing e = engineRun(runClip);
        const Timing a = processRun("/proc/self/exe", {"--engine-run", runClip});
        const Timing p =
            processRun(program, {"--video", runClip, "--run-tracking", "--frames", "1"});
        if (p.wall < 0 || a.wall < 0)
            return std::printf("a run failed (is there a display?)\n"), 1;
        engine.push_back(e.wall);
        engineCpu.push_back(e.cpu);
        alone.push_back(a.wall);
        whole.push_back(p.wall);
        wholeCpu.push_back(p.cpu);
        fs::remove_all(runs);
    }
    const auto best = [](const std::vector<double>& values) {
        return *std::min_element(values.begin(), values.end());
    };
    const double e = median(engine), a = median(alone), w = median(whole);
    std::printf("unattended --run-tracking, 150 frames 1920x1080 H.264, %d rounds:\n"
                "  median: program %.2f s; engine in this process %.2f s (ratio %.2f), as a "
                "process of its own %.2f s (ratio %.2f)\n"
                "  best:   program %.2f s; engine in this process %.2f s (ratio %.2f), as a "
                "process of its own %.2f s (ratio %.2f)\n"
                "  processor time (medians): program %.2f s, engine %.2f s; load average now "
                "%.1f\n",
                rounds, w, e, w / e, a, w / a, best(whole), best(engine),
                best(whole) / best(engine), best(alone), best(whole) / best(alone),
                median(wholeCpu), median(engineCpu), loadAverage());
    return 0;
}

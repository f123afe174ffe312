// pellorin-batch's entry point: reads the command line and the project, makes the list of videos
// (this machine's share of it), prints the CSV header and runs them; see batch.h.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <opencv2/videoio.hpp>
#include <unistd.h>

#include "analysis/analysis.h"
#include "analysis/stop_signals.h"
#include "analysis/terminal_text.h"
#include "batch/batch.h"

namespace {

// The frame size of `video` in pixels, read from its header; 0 when it does not open.
int framePixels(const std::string& video) {
    if (!analysis::unreadableFileReason(video).empty())
        return 0;
    const cv::VideoCapture capture = analysis::openVideo(video);
    if (!capture.isOpened())
        return 0;
    return analysis::toInt(capture.get(cv::CAP_PROP_FRAME_WIDTH)) *
           analysis::toInt(capture.get(cv::CAP_PROP_FRAME_HEIGHT));
}

// Runs `phase` on a thread of its own while this thread waits for it or for a stop signal, which
// ends the program there and then, by that signal, whatever the phase is waiting for: a list whose
// writer never comes or never closes it, a network file system that stalls. No run has started
// yet, so there is nothing to stop in order, and the thread is ended with the process. What the
// phase throws is thrown here.
// Under a limit on threads that leaves the program its main thread alone (`ulimit -u`, a
// container's pids.max), the phase runs on this thread instead, and a stop signal that came
// meanwhile ends the program as soon as it is over: later, but the videos still run or fail one
// by one with their messages rather than the whole batch failing to start.
template <typename Phase> void untilStopped(Phase&& phase) {
    std::atomic<bool> done{false};
    std::exception_ptr failure;
    const auto body = [&] {
        try {
            phase();
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
        analysis::wake();
    };
    std::thread worker;
    try {
        worker = std::thread(body);
    } catch (const std::system_error&) {
        body();
    }
    for (;;) {
        if (const int signal = analysis::stopSignal(); signal != 0)
            analysis::endBySignal(signal);
        if (done.load())
            break;
        analysis::waitForWake(-1);
    }
    if (worker.joinable())
        worker.join();
    if (failure)
        std::rethrow_exception(failure);
}

// "1 video", "2 videos".
std::string videosText(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " video" : " videos");
}

} // namespace

int main(int argc, char** argv) {
    batch::Options options;
    if (const std::optional<int> code = batch::parseOptions(argc, argv, options))
        return *code;
    // From here on a stop signal ends the program: at once while the project and the list are
    // read, and in order, every run under way stopped as "Stop" does, once runs have started.
    analysis::catchStopSignals();
    // A reader of standard output that went away (`pellorin-batch ... | head`) would otherwise
    // end the program in the middle of its runs, leaving them "running" for good. It starts no
    // program that could inherit the ignored signal.
    std::signal(SIGPIPE, SIG_IGN);
    // Standard error carries the program's lines only, one per video started and ended in a log.
    analysis::quietLibraries();
    // A limit on threads slows the runs down, or fails a video with a message, rather than ending
    // the batch in the middle of them.
    analysis::runLoopsOnOwnThreads();

    if (options.summarize) {
        // Run folders only: no project, no list, no video opened.
        batch::Display display(stderr, false);
        batch::ListOutput output(STDOUT_FILENO);
        output.write(batch::kSummarizeHeader);
        return batch::summarizeAll(options.inputs, options.scale, display, output);
    }

    if (options.overlayOnly) {
        // Run folders only: no project, no list; each folder's own video.
        batch::Display display(stderr, false);
        batch::ListOutput output(STDOUT_FILENO);
        output.write(batch::kOverlayOnlyHeader);
        return batch::overlayAll(options.inputs, options.overlayOptions, display, output);
    }

    std::string projectVideo;
    analysis::Settings settings;
    std::vector<analysis::Region> regions;
    try {
        untilStopped(
            [&] { analysis::loadProject(options.project, projectVideo, settings, regions); });
    } catch (const cv::Exception& failure) {
        // OpenCV's own text of a file it cannot parse spans lines of source locations.
        analysis::printLine(stderr, "Cannot read project: " + options.project + ": " + failure.err);
        return batch::kNothingRun;
    } catch (const std::exception& failure) {
        analysis::printLine(stderr, failure.what());
        return batch::kNothingRun;
    }
    if (options.scale)
        settings.scale = *options.scale; // so each run's project.json and summaries carry it
    if (options.regions && regions.empty()) {
        analysis::printLine(stderr, "--regions needs a project with regions; " + options.project +
                                        " has none.");
        return batch::kNothingRun;
    }

    std::vector<batch::Item> items;
    std::vector<std::string> notes;
    if (options.inputs.empty() && options.lists.empty()) {
        items.push_back({projectVideo, ""}); // the project's own video, as the window opens it
    } else {
        try {
            untilStopped(
                [&] { items = batch::collectVideos(options.inputs, options.lists, notes); });
        } catch (const std::exception& failure) {
            analysis::printLine(stderr, failure.what());
            return batch::kNothingRun;
        }
    }
    for (const std::string& note : notes)
        analysis::printLine(stderr, note);
    if (items.empty()) {
        analysis::printLine(stderr, "No video to run.");
        return batch::kNothingRun;
    }
    const std::size_t all = items.size();
    items = batch::shareOf(items, options.shard, options.shards);

    int jobs = options.jobs;
    if (jobs == 0) {
        // The first video's header, read by a decoder that may wait on its file as long as the
        // file's disk does.
        int pixels = 0;
        if (!items.empty())
            untilStopped([&] { pixels = framePixels(items.front().video); });
        jobs = batch::defaultJobs(batch::usableCores(), batch::availableMemory(), pixels);
    }

    // Made and written before any run, so that a folder that cannot take them stops the batch
    // while nothing has run.
    std::unique_ptr<batch::SummaryTables> tables;
    if (!options.summary.empty()) {
        try {
            untilStopped([&] {
                tables = std::make_unique<batch::SummaryTables>(
                    analysis::absolutePath(options.summary), !options.regions, settings.scale,
                    items.size());
            });
        } catch (const std::exception& failure) {
            analysis::printLine(stderr, failure.what());
            return batch::kNothingRun;
        }
    }

    // A signal that came with the last phase's end: nothing has started, and nothing is printed.
    if (const int signal = analysis::stopSignal(); signal != 0)
        analysis::endBySignal(signal);

    batch::Display display(stderr, ::isatty(STDERR_FILENO) == 1);
    if (options.shards > 1)
        display.message("Shard " + std::to_string(options.shard) + "/" +
                        std::to_string(options.shards) + ": " + std::to_string(items.size()) +
                        " of " + videosText(all) + ", " + std::to_string(jobs) + " at once");
    else
        display.message(videosText(items.size()) + ", " + std::to_string(jobs) + " at once");
    batch::ListOutput output(STDOUT_FILENO);
    output.write(batch::kCsvHeader);
    return batch::runAll(items, settings, regions, !options.regions, options.masks, jobs, display,
                         output, tables.get(),
                         options.overlay ? std::optional(options.overlayOptions) : std::nullopt);
}

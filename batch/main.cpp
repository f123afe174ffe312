// pellorin-batch's entry point: reads the command line and the project, makes the list of videos
// (this machine's share of it), prints the CSV header and runs them; see batch.h.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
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

} // namespace

int main(int argc, char** argv) {
    batch::Options options;
    if (const std::optional<int> code = batch::parseOptions(argc, argv, options))
        return *code;
    // From here on a stop signal ends the batch in order, even while the list is still read.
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

    std::string projectVideo;
    analysis::Settings settings;
    std::vector<analysis::Region> regions;
    try {
        analysis::loadProject(options.project, projectVideo, settings, regions);
    } catch (const cv::Exception& failure) {
        // OpenCV's own text of a file it cannot parse spans lines of source locations.
        analysis::printLine(stderr, "Cannot read project: " + options.project + ": " + failure.err);
        return batch::kNothingRun;
    } catch (const std::exception& failure) {
        analysis::printLine(stderr, failure.what());
        return batch::kNothingRun;
    }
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
            items = batch::collectVideos(options.inputs, options.lists, notes);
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
    if (jobs == 0)
        jobs = batch::defaultJobs(batch::usableCores(), batch::availableMemory(),
                                  items.empty() ? 0 : framePixels(items.front().video));

    batch::Display display(stderr, ::isatty(STDERR_FILENO) == 1);
    if (options.shards > 1)
        display.message("Shard " + std::to_string(options.shard) + "/" +
                        std::to_string(options.shards) + ": " + std::to_string(items.size()) +
                        " of " + std::to_string(all) + " videos, " + std::to_string(jobs) +
                        " at once");
    else
        display.message(std::to_string(items.size()) + " videos, " + std::to_string(jobs) +
                        " at once");
    analysis::printLine(stdout, batch::kCsvHeader);
    return batch::runAll(items, settings, regions, !options.regions, options.masks, jobs, display);
}

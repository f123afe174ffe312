// The batch's runs: at most --jobs videos at once, each analysed by analysis::run on a new thread
// of its own, exactly as the window's job calls it; the main thread starts them, collects each
// one's outcome as it ends, prints its CSV line, keeps the display going and, on a stop signal,
// stops them all as "Stop" does.
#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <opencv2/videoio.hpp>

#include "analysis/stop_signals.h"
#include "analysis/terminal_text.h"
#include "batch/batch.h"

namespace batch {

const char* const kCsvHeader = "video,status,processed_frames,seconds,run_folder,error";

namespace {

// How the engine's run ends a failure's message once it has a run folder.
constexpr const char* kRunFolderLine = "\nRun folder: ";

// A text field of a CSV line: its exact bytes, or made safe first for a terminal.
std::string csvField(const std::string& text, bool terminal) {
    return analysis::csvField(terminal ? analysis::logLine(text) : text);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The sampled frames a run of `video` will process, for the display alone; 0 when the video does
// not tell. Looked at without decoding, and never through anything that could wait (a named pipe
// is refused before it is opened).
int samplesOf(const std::string& video, const analysis::Settings& settings) {
    if (!analysis::unreadableFileReason(video).empty())
        return 0;
    const cv::VideoCapture capture = analysis::openVideo(video);
    const int frames =
        capture.isOpened() ? analysis::toInt(capture.get(cv::CAP_PROP_FRAME_COUNT)) : 0;
    if (frames <= settings.startFrame || settings.frameStep < 1)
        return 0;
    return (frames - 1 - settings.startFrame) / settings.frameStep + 1;
}

struct Job {
    const analysis::Settings& settings;
    const std::vector<analysis::Region>& regions;
    bool tracking;
    bool saveMasks;
    const std::optional<analysis::OverlayOptions>& overlay; // --overlay
};

// The body of a run's thread. Every way out leaves an outcome and sets `ended`, then wakes the
// main thread; nothing escapes.
void runOne(Run& run, const Job& job) {
    Outcome& outcome = run.outcome;
    outcome.video = run.video;
    // Training reports up to this share of the progress; every report above it is one processed
    // frame of the walk.
    const float trainingShare = job.settings.source == analysis::BackgroundModel ? 0.2f : 0.0f;
    const auto progress = [&run, trainingShare](float fraction) {
        run.progress = fraction;
        if (fraction > trainingShare)
            ++run.frames;
    };
    try {
        const analysis::Result result =
            analysis::run(run.video, job.settings, job.regions, job.tracking, job.saveMasks,
                          run.cancel, progress);
        outcome.processedFrames = static_cast<int>(result.processedFrames.size());
        outcome.runFolder = result.runFolder;
        if (result.cancelled) {
            outcome.status = "cancelled";
        } else if (result.truncated) {
            outcome.status = "truncated";
            outcome.error = analysis::truncationMessage(result);
        } else {
            outcome.status = "complete";
        }
        // After the run, on its thread: a stop signal sets the run's cancel flag, which stops
        // the export as it stops a run. A stopped run gets no video.
        if (job.overlay && !result.cancelled && !run.cancel.load()) {
            run.overlayTotal = std::max(1, result.processedFrames.empty()
                                               ? 1
                                               : result.processedFrames.back() -
                                                     result.settings.startFrame + 1);
            overlayOfRun(result, *job.overlay, run.cancel,
                         [&run](int done, int) { run.overlayDone = done; }, outcome);
        }
    } catch (const std::exception& failure) {
        outcome.status = "failed";
        const std::string text = failure.what();
        const std::size_t line = text.rfind(kRunFolderLine);
        if (line == std::string::npos) {
            outcome.error = text; // failed before the run folder existed
            const auto* system = dynamic_cast<const std::system_error*>(&failure);
            run.starved =
                system != nullptr && system->code() == std::errc::resource_unavailable_try_again;
        } else {
            outcome.error = text.substr(0, line);
            outcome.runFolder = text.substr(line + std::char_traits<char>::length(kRunFolderLine));
            outcome.processedFrames = analysis::recordedFrames(outcome.runFolder);
        }
    } catch (...) {
        outcome.status = "failed";
        outcome.error = "Unexpected analysis failure.";
    }
    outcome.seconds = secondsSince(run.start);
    run.ended = true;
    analysis::wake();
}

} // namespace

std::string csvLine(const Outcome& outcome, bool terminal) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", outcome.seconds);
    return csvField(outcome.video, terminal) + ',' + csvField(outcome.status, terminal) + ',' +
           (outcome.processedFrames >= 0 ? std::to_string(outcome.processedFrames) : "") + ',' +
           seconds + ',' + csvField(outcome.runFolder, terminal) + ',' +
           csvField(outcome.error, terminal);
}

int runAll(const std::vector<Item>& items, const analysis::Settings& settings,
           const std::vector<analysis::Region>& regions, bool tracking, bool saveMasks, int jobs,
           Display& display, ListOutput& output, SummaryTables* tables,
           const std::optional<analysis::OverlayOptions>& overlay) {
    const Job job{settings, regions, tracking, saveMasks, overlay};
    const auto begin = std::chrono::steady_clock::now();
    const int videos = static_cast<int>(items.size());
    Totals totals;
    totals.videos = videos;
    long long endedFrames = 0;
    int overlayFailures = 0;
    std::vector<std::unique_ptr<Run>> running;
    std::size_t next = 0;
    bool stopping = false;
    // Under a limit on threads (a user's `ulimit -u`, a container's pids.max) a video whose run
    // found no thread to start, or to open the video with, waits for a run still going to end and
    // then starts again; meanwhile no other starts. Only with no other run going is that its
    // failure. Every retry waits for a run that was going, and the last run of a round has none
    // beside it, so every video ends.
    std::deque<std::size_t> again; // items to start again, before the next ones
    bool holdBack = false;         // a start found no thread: none starts until a run ends
    // Standard output failed to take a line: said once, on standard error.
    bool outputFailed = !output.failure().empty();
    const auto tellOutputFailure = [&] {
        display.message("Cannot write the list to standard output: " + output.failure() +
                        (output.readerGone() ? "; no other video starts, the runs under way finish."
                                             : "; the runs go on, without their lines."));
    };
    if (outputFailed)
        tellOutputFailure();

    const auto report = [&](const Outcome& outcome, int number) {
        ++totals.ended;
        if (outcome.status == "failed")
            ++totals.failed;
        // The run's own status stays, and the exit code says that a video is missing.
        if (outcome.overlayFailed)
            ++overlayFailures;
        endedFrames += std::max(0, outcome.processedFrames);
        display.ended(outcome, number, videos);
        if (!outcome.overlay.empty())
            display.message("overlay " + std::to_string(number) + "/" + std::to_string(videos) + ": " +
                            outcome.overlay);
        // The tables first, so that once a video's line is out its rows are on the disk.
        if (tables != nullptr && !outcome.runFolder.empty())
            if (const std::string trouble = tables->add(static_cast<std::size_t>(number - 1),
                                                        outcome.video, outcome.runFolder);
                !trouble.empty())
                display.message(trouble);
        if (!display.result(output, csvLine(outcome, output.terminal())) && !outputFailed) {
            outputFailed = true;
            tellOutputFailure();
        }
    };

    for (;;) {
        if (!stopping && analysis::stopSignal() != 0) {
            // As "Stop": each run finishes the frame in hand, writes its exports and the status
            // "cancelled". Nothing new starts.
            stopping = true;
            for (const std::unique_ptr<Run>& run : running)
                run->cancel = true;
        }
        for (auto it = running.begin(); it != running.end();) {
            Run& run = **it;
            if (!run.ended.load()) {
                ++it;
                continue;
            }
            run.thread.join();
            const bool othersGoing =
                std::any_of(running.begin(), running.end(), [&](const std::unique_ptr<Run>& r) {
                    return r.get() != &run && !r->ended.load();
                });
            if (run.starved && othersGoing && !stopping) {
                display.waiting(run.number, videos, run.video, run.outcome.error);
                again.push_back(static_cast<std::size_t>(run.number - 1));
                holdBack = true;
            } else {
                report(run.outcome, run.number);
                holdBack = holdBack && run.starved; // an ended run gave its threads back
            }
            it = running.erase(it);
        }
        // Nobody reads the list any more: no new video, as after a stop signal, but the runs
        // under way end as usual, their folders as complete as ever.
        while (!stopping && !output.readerGone() && !(holdBack && !running.empty()) &&
               running.size() < static_cast<std::size_t>(jobs) &&
               (!again.empty() || next < items.size())) {
            std::size_t index = next;
            if (!again.empty()) {
                index = again.front();
                again.pop_front();
            } else {
                ++next;
            }
            const Item& item = items[index];
            const int number = static_cast<int>(index + 1);
            if (!item.error.empty()) {
                report(Outcome{item.video, "failed", -1, 0.0, "", item.error, "", false}, number);
                continue;
            }
            auto run = std::make_unique<Run>();
            run->number = number;
            run->video = item.video;
            // Known before the run starts, so that its first line in the live block has it.
            if (display.live())
                run->samples = samplesOf(item.video, settings);
            run->start = std::chrono::steady_clock::now();
            try {
                // A new thread for every run, as the window's job gets from std::async: whatever
                // a run leaves in its thread (the random generator's state) stays with it.
                Run* target = run.get();
                run->thread = std::thread([target, &job] { runOne(*target, job); });
            } catch (const std::exception& failure) {
                // std::system_error (EAGAIN) when the system has no thread to give.
                const std::string why = std::string("Cannot start the run: ") + failure.what();
                if (!running.empty()) {
                    display.waiting(number, videos, item.video, why);
                    again.push_front(index);
                    holdBack = true;
                } else {
                    report(Outcome{item.video, "failed", -1, 0.0, "", why, "", false}, number);
                }
                continue;
            }
            display.started(*run, videos);
            running.push_back(std::move(run));
        }
        if (running.empty() &&
            (stopping || output.readerGone() || (again.empty() && next >= items.size())))
            break;

        totals.frames = endedFrames;
        totals.fraction = totals.ended;
        std::vector<const Run*> shown;
        for (const std::unique_ptr<Run>& run : running) {
            shown.push_back(run.get());
            totals.frames += run->frames.load();
            totals.fraction += run->progress.load();
        }
        totals.fraction = videos > 0 ? totals.fraction / videos : 1.0;
        totals.seconds = secondsSince(begin);
        display.refresh(shown, totals);
        // The live display is redrawn four times a second; otherwise only an ended run or a
        // signal has anything to say.
        analysis::waitForWake(display.live() ? 250 : -1);
    }

    totals.frames = endedFrames;
    totals.fraction = 1.0;
    totals.seconds = secondsSince(begin);
    display.finish(totals, analysis::stopSignal());
    if (output.lost() > 0)
        display.message(
            "The list on standard output is incomplete: " + std::to_string(output.lost()) +
            " of its " + std::to_string(totals.ended + 1) + " lines could not be written.");
    if (tables != nullptr && !tables->whole())
        display.message("The summary tables lack rows: " + tables->failure());
    if (const int signal = analysis::stopSignal(); signal != 0)
        analysis::endBySignal(signal);
    if (output.lost() > 0 || (tables != nullptr && !tables->whole()))
        return kListIncomplete;
    return totals.failed > 0 || overlayFailures > 0 ? kSomeFailed : kAllRan;
}

} // namespace batch

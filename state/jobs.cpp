// The job half of ProjectState: starting a batch analysis, a background training or a video
// export on a worker thread, the job function objects that run there, collecting the outcome once per displayed
// frame without blocking, and stopping. The worker shares only `cancel` and `progress` with the
// interface thread; its outcome comes back through the future alone.
#include "state/jobs.h"

#include <chrono>
#include <exception>
#include <utility>

namespace {

constexpr const char* kAnalysisFailure = "Unexpected analysis failure.";
constexpr const char* kCalibrationFailure = "Unexpected calibration failure.";
constexpr const char* kExportFailure = "Unexpected failure while exporting the video.";

const char* fallbackFor(int job) {
    return job == BackgroundTraining ? kCalibrationFailure
           : job == OverlayExport    ? kExportFailure
                                     : kAnalysisFailure;
}

// An outcome's empty error means "returned normally", so an exception that carries no text
// must not leave it empty: poll would then report a failed training as "Background ready" and
// install an empty model. Such an exception reads as the catch-all sentence instead.
std::string failureText(const std::exception& failure, const char* fallback) {
    const char* text = failure.what();
    return text != nullptr && *text != '\0' ? std::string(text) : std::string(fallback);
}

// The job's progress callback: one atomic store per report and nothing else.
std::function<void(float)> progressInto(ProjectState* state) {
    return [state](float fraction) { state->progress = fraction; };
}

} // namespace

namespace jobs {

ProjectState::Outcome AnalysisJob::operator()() const {
    ProjectState::Outcome outcome;
    try {
        // Whether the run was stopped travels in the result's own `cancelled` flag.
        outcome.result = operation(videoPath, settings, regions, tracking, saveMasks, state->cancel,
                                   progressInto(state));
    } catch (const std::exception& failure) {
        outcome.error = failureText(failure, kAnalysisFailure);
    } catch (...) {
        outcome.error = kAnalysisFailure;
    }
    return outcome;
}

ProjectState::Outcome TrainingJob::operator()() const {
    ProjectState::Outcome outcome;
    try {
        outcome.model = operation(videoPath, background, state->cancel, progressInto(state));
        // Read after the training returned: a stop that arrived after its last frame check
        // still counts as a stop, and the model is then not installed.
        outcome.cancelled = state->cancel;
    } catch (const std::exception& failure) {
        outcome.error = failureText(failure, kCalibrationFailure);
    } catch (...) {
        outcome.error = kCalibrationFailure;
    }
    return outcome;
}

ProjectState::Outcome ExportJob::operator()() const {
    ProjectState::Outcome outcome;
    try {
        // Three stores per frame and nothing else: the bar reads them once per drawn frame.
        ProjectState* into = state;
        outcome.overlay = operation(result, path, options, state->cancel, [into](int done, int total) {
            into->framesTotal = total;
            into->framesDone = done;
            into->progress = total > 0 ? static_cast<float>(done) / static_cast<float>(total) : 0.0f;
        });
    } catch (const std::exception& failure) {
        outcome.error = failureText(failure, kExportFailure);
    } catch (...) {
        outcome.error = kExportFailure;
    }
    return outcome;
}

} // namespace jobs

void ProjectState::startAnalysis(bool tracking, bool saveMasks) {
    if (job != Idle)
        return;
    try {
        analysis::validate(settings, regions, frameCount, frameSize);
        cancel = false;
        progress = 0.0f;
        error.clear();
        // The worker gets copies: the panels keep editing settings and regions meanwhile.
        jobs::AnalysisJob work{.state = this,
                               .videoPath = videoPath,
                               .settings = settings,
                               .regions = regions,
                               .tracking = tracking,
                               .saveMasks = saveMasks};
        pending = std::async(std::launch::async, std::move(work));
        job = BatchAnalysis;
        const analysis::BackgroundSettings& b = settings.background;
        meter.start(settings.source == analysis::BackgroundModel ? b.toFrame - b.fromFrame + 1 : 0,
                    analysis::sampledFrames(settings, frameCount));
        status = "Analyzing video...";
    } catch (const std::exception& failure) {
        error = failure.what();
        status = "Analysis could not start";
    }
}

void ProjectState::startTraining() {
    if (job != Idle)
        return;
    try {
        // Validated as for a background-model run whatever source is selected, since that is
        // what the trained model is for; the regions play no part in training.
        analysis::Settings checked = settings;
        checked.source = analysis::BackgroundModel;
        analysis::validate(checked, {}, frameCount, frameSize);
        cancel = false;
        progress = 0.0f;
        error.clear();
        jobs::TrainingJob work{
            .state = this, .videoPath = videoPath, .background = settings.background};
        pending = std::async(std::launch::async, std::move(work));
        job = BackgroundTraining;
        meter.start(settings.background.toFrame - settings.background.fromFrame + 1, 0);
        status = "Learning the background...";
    } catch (const std::exception& failure) {
        error = failure.what();
        status = "Calibration could not start";
    }
}

void ProjectState::startExport(const std::string& path) {
    if (job != Idle || !result)
        return;
    cancel = false;
    progress = 0.0f;
    framesDone = 0;
    framesTotal = 0;
    error.clear();
    exported.reset();
    exportMessage.clear();
    jobStarted = std::chrono::steady_clock::now();
    jobs::ExportJob work{
        .state = this, .result = *result, .path = path, .options = overlayOptions};
    pending = std::async(std::launch::async, std::move(work));
    job = OverlayExport;
    status = "Exporting video...";
}

void ProjectState::poll() {
    takeReading();
    if (job == Idle || !pending.valid())
        return;
    meter.update(progress.load(), ProgressMeter::Clock::now());
    // A zero wait: the interface keeps its frame rate while the worker runs.
    if (pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return;

    const int finished = job;
    job = Idle;

    Outcome outcome;
    try {
        outcome = pending.get();
    } catch (const std::exception& failure) {
        outcome = Outcome{};
        outcome.error = failureText(failure, fallbackFor(finished));
    }

    if (finished == OverlayExport) {
        // The engine's own sentence says what was kept, and which file, or why nothing was.
        if (!outcome.error.empty()) {
            exportMessage = "The video was not exported: " + outcome.error;
            error = std::move(outcome.error);
            status = "Export failed - see error details";
        } else if (outcome.overlay) {
            exportMessage = outcome.overlay->message;
            status = outcome.overlay->message;
            exported = std::move(outcome.overlay);
        }
        return;
    }

    if (!outcome.error.empty()) {
        // The previous result, model and revisions stay as they were.
        error = std::move(outcome.error);
        status = "Failed - see error details";
        // A run that failed after it began has a folder of its own, now "failed".
        if (finished == BatchAnalysis)
            listRuns();
    } else if (outcome.result) {
        // The run just made is what the window shows: a past run still being read is dropped.
        stopReading();
        publish(std::move(*outcome.result));
        ++runRevision;
        listRuns();
        if (result->cancelled)
            status = "Stopped - partial results saved";
        else if (result->truncated)
            status = "Partial - the video ended early, results saved";
        else
            status = "Complete - results saved";
    } else if (!outcome.cancelled && finished == BackgroundTraining) {
        model = std::move(outcome.model);
        // Every preview was judged against the old model (or none) and is rebuilt.
        ++previewRevision;
        maskFrame = -1;
        maskCache.release();
        status = "Background ready";
    } else {
        status = "Calibration stopped";
    }
}

void ProjectState::requestStop() {
    if (job == Idle)
        return;
    // Cooperative: the operation reads the flag before its next frame and returns by itself.
    cancel = true;
    status = "Stopping after the current frame...";
}

void ProjectState::cancelAndWait() {
    cancel = true;
    if (pending.valid()) {
        // Blocks until the worker stored its outcome (a run first finishes its closing writes),
        // then throws the outcome away unseen.
        try {
            pending.get();
        } catch (...) {
        }
    }
    job = Idle;
}

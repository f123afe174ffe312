// The job half of ProjectState: starting a batch analysis or a background training on a worker
// thread, the job function objects that run there, collecting the outcome once per displayed
// frame without blocking, and stopping. The worker shares only `cancel` and `progress` with the
// interface thread; its outcome comes back through the future alone.
#include "state/jobs.h"

#include <chrono>
#include <exception>
#include <utility>

namespace {

constexpr const char* kAnalysisFailure = "Unexpected analysis failure.";
constexpr const char* kCalibrationFailure = "Unexpected calibration failure.";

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
        status = "Learning the background...";
    } catch (const std::exception& failure) {
        error = failure.what();
        status = "Calibration could not start";
    }
}

void ProjectState::poll() {
    takeReading();
    if (job == Idle || !pending.valid())
        return;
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
        outcome.error = failureText(failure, finished == BackgroundTraining ? kCalibrationFailure
                                                                            : kAnalysisFailure);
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

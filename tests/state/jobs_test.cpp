// Background jobs of ProjectState on real worker threads: batch runs and trainings over short
// generated videos, stopping, refusals, validation at the start, failures inside the job and
// opening another video while a run is going. Waits poll with a deadline, never a fixed sleep.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "state/jobs.h"
#include "tests/support/fixtures.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kDeadline = 300s; // generous: the sanitizer builds run many times slower

// Calls poll once per "displayed frame" until the job has been collected.
::testing::AssertionResult pollUntilIdle(ProjectState& state) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (state.job != Idle) {
        if (std::chrono::steady_clock::now() > end)
            return ::testing::AssertionFailure() << "job still running at the deadline";
        state.poll();
        std::this_thread::sleep_for(1ms);
    }
    return ::testing::AssertionSuccess();
}

// Waits until the worker stored its outcome, without collecting it.
::testing::AssertionResult waitFinished(ProjectState& state) {
    if (!state.pending.valid())
        return ::testing::AssertionFailure() << "no job";
    if (state.pending.wait_for(kDeadline) != std::future_status::ready)
        return ::testing::AssertionFailure() << "job still running at the deadline";
    return ::testing::AssertionSuccess();
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A document on a generated video of one white 8x8 square moving 1 px per frame over black, with
// the colour range set to pick out the square, so every frame holds exactly one blob.
class Jobs : public ::testing::Test {
protected:
    void open(int frames, cv::Size size = cv::Size(64, 48)) {
        video = (dir / ("clip" + std::to_string(frames) + ".avi")).string();
        fixtures::writeMovingSquare(video, frames, size, 4, 20, 1, 8);
        state.resetForVideo(video, frames, 25.0f, size.width, size.height);
        state.settings.hsvLower = cv::Scalar(0, 0, 200);
        state.settings.hsvUpper = cv::Scalar(179, 255, 255);
        state.settings.minArea = 10.0;
    }

    // A stop must land while the worker still runs, however late a loaded machine lets this
    // thread make its request: a heavy refinement step (a 45-pixel ellipse dilated 20 times,
    // a few milliseconds a frame) keeps an unstopped run going for seconds.
    void slowDown() { state.settings.morphology = {{1, 2, 45, 20, true}}; }

    fixtures::TempDir dir;
    std::string video;
    ProjectState state;
};

} // namespace

TEST_F(Jobs, AnalysisIsPublishedByThePollAfterItFinished) {
    open(12);
    state.startAnalysis(true, false);
    EXPECT_EQ(state.job, BatchAnalysis);
    EXPECT_EQ(state.status, "Analyzing video...");
    EXPECT_FALSE(state.cancel);

    // The finished worker changes nothing by itself: the controls stay disabled until a poll.
    ASSERT_TRUE(waitFinished(state));
    EXPECT_EQ(state.job, BatchAnalysis);
    EXPECT_FALSE(state.result);
    EXPECT_EQ(state.resultRevision, 0u);
    EXPECT_EQ(state.progress, 1.0f); // colour source: 12 of 12 samples

    state.poll();
    EXPECT_EQ(state.job, Idle);
    EXPECT_FALSE(state.pending.valid());
    EXPECT_EQ(state.status, "Complete - results saved");
    EXPECT_TRUE(state.error.empty());
    ASSERT_TRUE(state.result);
    EXPECT_TRUE(state.result->tracking);
    EXPECT_EQ(state.result->processedFrames.size(), 12u);
    EXPECT_EQ(state.resultRevision, 1u);
    EXPECT_EQ(state.frameAxis.size(), 12u);
    EXPECT_EQ(state.countsByRegion.at(0), std::vector<double>(12, 1.0));
    ASSERT_EQ(state.lookups.pointsByObject.size(), 1u) << "one square, one identity";
    EXPECT_EQ(state.lookups.pointsByObject.at(1).size(), 12u);
    EXPECT_EQ(state.progress, 1.0f) << "kept after the end";

    // Nothing more to collect.
    state.poll();
    EXPECT_EQ(state.resultRevision, 1u);
}

TEST_F(Jobs, WorkerRunsOnCopiesTakenAtTheStart) {
    open(12);
    state.startAnalysis(false, false);
    // Edits after the start reach neither the running job nor its result.
    state.settings.minArea = 5000.0;
    state.regions.push_back({1, 0, 0, 10, 10});
    state.videoPath = "/nonexistent/elsewhere.avi";
    ASSERT_TRUE(pollUntilIdle(state));
    ASSERT_EQ(state.status, "Complete - results saved") << state.error;
    EXPECT_EQ(state.result->settings.minArea, 10.0);
    EXPECT_TRUE(state.result->regions.empty());
    EXPECT_EQ(state.result->blobs.size(), 12u);
}

TEST_F(Jobs, StoppedAnalysisPublishesItsPartialResult) {
    // Stopped right after the start (the worker is still preparing its run folder) and once the
    // first frames were reported; either way far from the end of a 1500-frame video.
    open(1500);
    slowDown();
    for (bool afterProgress : {false, true}) {
        SCOPED_TRACE(afterProgress ? "after progress" : "right after the start");
        state.startAnalysis(false, false);
        if (afterProgress) {
            const auto end = std::chrono::steady_clock::now() + kDeadline;
            while (state.progress == 0.0f && std::chrono::steady_clock::now() < end)
                std::this_thread::yield();
        }
        state.requestStop();
        EXPECT_TRUE(state.cancel);
        EXPECT_EQ(state.status, "Stopping after the current frame...");
        ASSERT_TRUE(pollUntilIdle(state));

        EXPECT_EQ(state.status, "Stopped - partial results saved");
        ASSERT_TRUE(state.result);
        EXPECT_TRUE(state.result->cancelled);
        const auto processed = state.result->processedFrames.size();
        EXPECT_LT(processed, 1500u);
        if (afterProgress) {
            EXPECT_GE(processed, 1u);
        }
        EXPECT_EQ(state.frameAxis.size(), processed);
        EXPECT_EQ(state.countsByRegion.at(0).size(), processed);
        EXPECT_LT(state.progress, 1.0f);
        EXPECT_NE(readFile(state.result->runFolder + "/run_status.json").find("cancelled"),
                  std::string::npos);
    }
    EXPECT_EQ(state.resultRevision, 2u);
}

TEST_F(Jobs, TrainingInstallsItsModelAndBumpsThePreview) {
    open(20);
    state.maskFor(cv::Mat::zeros(48, 64, CV_8UC3), 0);
    const auto preview = state.previewRevision;
    state.startTraining();
    EXPECT_EQ(state.job, BackgroundTraining);
    EXPECT_EQ(state.status, "Learning the background...");
    EXPECT_TRUE(state.model.empty()) << "not touched while training";
    ASSERT_TRUE(pollUntilIdle(state));

    EXPECT_EQ(state.status, "Background ready");
    EXPECT_TRUE(state.error.empty());
    EXPECT_FALSE(state.model.empty());
    EXPECT_EQ(state.previewRevision, preview + 1);
    EXPECT_EQ(state.maskFrame, -1);
    EXPECT_TRUE(state.maskCache.empty());
    EXPECT_EQ(state.progress, 1.0f);
    EXPECT_FALSE(state.result) << "a training publishes no result";
    EXPECT_EQ(state.settings.source, analysis::ColorRange);

    // The installed model serves the background preview.
    state.settings.source = analysis::BackgroundModel;
    state.changed(false);
    EXPECT_EQ(state.maskFor(cv::Mat::zeros(48, 64, CV_8UC3), 0).type(), CV_8UC1);
}

TEST_F(Jobs, StoppedTrainingKeepsTheOldModel) {
    // Large enough frames that the 300 training frames take far longer than the stop request.
    open(300, cv::Size(640, 480));
    state.settings.background.toFrame = 299;
    const auto old = cv::createBackgroundSubtractorMOG2();
    state.model = old;
    const auto preview = state.previewRevision;
    state.startTraining();
    state.requestStop();
    EXPECT_EQ(state.status, "Stopping after the current frame...");
    ASSERT_TRUE(pollUntilIdle(state));

    EXPECT_EQ(state.status, "Calibration stopped");
    EXPECT_TRUE(state.error.empty());
    EXPECT_EQ(state.model.get(), old.get());
    EXPECT_EQ(state.previewRevision, preview);
}

TEST_F(Jobs, StartsAreRefusedWhileAJobIsNotCollected) {
    open(12);
    state.startAnalysis(false, false);
    // Finished but not yet polled still counts as running.
    ASSERT_TRUE(waitFinished(state));
    state.error = "shown elsewhere";
    state.status = "as it was";
    state.cancel = true;
    state.progress = 0.5f;
    state.startTraining();
    state.startAnalysis(true, true);
    EXPECT_EQ(state.job, BatchAnalysis);
    EXPECT_EQ(state.status, "as it was");
    EXPECT_EQ(state.error, "shown elsewhere");
    EXPECT_TRUE(state.cancel);
    EXPECT_EQ(state.progress, 0.5f);

    state.poll();
    ASSERT_TRUE(state.result);
    EXPECT_FALSE(state.result->tracking) << "the refused start left the first job alone";
}

TEST_F(Jobs, InvalidInputAtTheStartStartsNothing) {
    struct Case {
        const char* name;
        bool training;
        std::function<void(ProjectState&)> spoil;
        const char* error;
    } cases[] = {
        {"start frame at the end", false, [](ProjectState& s) { s.settings.startFrame = 30; },
         "Start frame is beyond the end of the video."},
        {"region outside", false,
         [](ProjectState& s) {
             s.regions.push_back({1, 60, 0, 10, 10});
         },
         "Region 1 is outside the video."},
        {"unordered colour bounds", false,
         [](ProjectState& s) { s.settings.hsvLower = cv::Scalar(0, 0, 250); },
         "HSV bounds must be ordered and within their valid ranges."},
        // Checked as for the background source although the colour range stays selected.
        {"training past the end", true, [](ProjectState& s) { s.settings.background.toFrame = 30; },
         "Background calibration extends beyond the video."},
        {"training history", true, [](ProjectState& s) { s.settings.background.history = 0; },
         "Invalid background calibration settings."},
    };
    open(30);
    for (const Case& c : cases) {
        // Each case starts from a freshly opened video.
        state.resetForVideo(video, 30, 25.0f, 64, 48);
        c.spoil(state);
        const analysis::Settings before = state.settings;
        state.progress = 0.5f; // cancel is true after resetForVideo
        if (c.training)
            state.startTraining();
        else
            state.startAnalysis(true, false);
        EXPECT_EQ(state.error, c.error) << c.name;
        EXPECT_EQ(state.status,
                  c.training ? "Calibration could not start" : "Analysis could not start")
            << c.name;
        EXPECT_EQ(state.job, Idle) << c.name;
        EXPECT_FALSE(state.pending.valid()) << c.name;
        EXPECT_TRUE(state.cancel) << c.name;
        EXPECT_EQ(state.progress, 0.5f) << c.name;
        EXPECT_EQ(state.settings.source, before.source) << c.name;
    }
}

TEST_F(Jobs, TrainingIgnoresTheRegions) {
    open(12);
    state.regions.push_back({1, 60, 0, 10, 10}); // outside the frame: a run would refuse it
    state.startTraining();
    EXPECT_EQ(state.job, BackgroundTraining);
    ASSERT_TRUE(pollUntilIdle(state));
    EXPECT_EQ(state.status, "Background ready");
}

TEST_F(Jobs, FailedAnalysisKeepsTheEarlierResult) {
    open(12);
    state.startAnalysis(false, false);
    ASSERT_TRUE(pollUntilIdle(state));
    ASSERT_EQ(state.resultRevision, 1u);
    const std::string firstRun = state.result->runFolder;

    // The job opens the video itself; a path that is gone makes analysis::run throw.
    const std::string missing = (dir / "gone.avi").string();
    state.videoPath = missing;
    state.startAnalysis(false, false);
    ASSERT_EQ(state.job, BatchAnalysis);
    ASSERT_TRUE(pollUntilIdle(state));

    EXPECT_EQ(state.status, "Failed - see error details");
    EXPECT_EQ(state.error, "Cannot open video: " + missing + ": No such file or directory");
    EXPECT_EQ(state.resultRevision, 1u);
    EXPECT_EQ(state.result->runFolder, firstRun);
    EXPECT_EQ(state.frameAxis.size(), 12u);
    EXPECT_EQ(state.countsByRegion.at(0).size(), 12u);
}

TEST_F(Jobs, FailedTrainingKeepsTheOldModel) {
    open(12);
    const auto old = cv::createBackgroundSubtractorKNN();
    state.model = old;
    const auto preview = state.previewRevision;
    const std::string missing = (dir / "gone.avi").string();
    state.videoPath = missing;
    state.startTraining();
    ASSERT_TRUE(pollUntilIdle(state));

    EXPECT_EQ(state.status, "Failed - see error details");
    EXPECT_EQ(state.error, "Cannot open video for background calibration: " + missing +
                               ": No such file or directory");
    EXPECT_EQ(state.model.get(), old.get());
    EXPECT_EQ(state.previewRevision, preview);
}

TEST_F(Jobs, OpeningAnotherVideoDiscardsTheRunningJob) {
    // Stopped while running, and finished but not yet collected: never published either way.
    for (bool letItFinish : {false, true}) {
        SCOPED_TRACE(letItFinish ? "finished" : "running");
        open(letItFinish ? 12 : 400);
        if (!letItFinish)
            slowDown();
        const auto preview = state.previewRevision;
        state.startAnalysis(false, false);
        if (letItFinish) {
            ASSERT_TRUE(waitFinished(state));
        }

        state.resetForVideo(video, 30, 25.0f, 64, 48);

        EXPECT_EQ(state.job, Idle);
        EXPECT_FALSE(state.pending.valid());
        EXPECT_TRUE(state.cancel);
        EXPECT_EQ(state.status, "Ready");
        EXPECT_EQ(state.previewRevision, preview + 1);
        state.poll();
        EXPECT_EQ(state.status, "Ready");
        EXPECT_FALSE(state.result);
        EXPECT_EQ(state.resultRevision, 0u);

        // The stopped run still closed its run folder.
        const auto analysisFolder = dir / (letItFinish ? "clip12_analysis" : "clip400_analysis");
        for (const auto& run : std::filesystem::directory_iterator(analysisFolder)) {
            EXPECT_NE(readFile((run.path() / "run_status.json").string())
                          .find(letItFinish ? "complete" : "cancelled"),
                      std::string::npos);
        }
    }
}

TEST(JobsIdle, StopAndCancelWithoutAJob) {
    ProjectState state; // cancel starts false; an opened video would have left it set
    state.requestStop();
    EXPECT_FALSE(state.cancel);
    EXPECT_EQ(state.status, "Open a video to begin");

    state.cancelAndWait();
    EXPECT_TRUE(state.cancel);
    EXPECT_EQ(state.job, Idle);
    EXPECT_EQ(state.status, "Open a video to begin");
}

// ---------------------------------------------------------------------------------------------
// The job function objects with operations standing in for the engine: failures the engine
// cannot be made to produce, and a job held running until the test lets it go.
// ---------------------------------------------------------------------------------------------

namespace {

using Regions = std::vector<analysis::Region>;
using Progress = std::function<void(float)>;

struct Textless : std::exception {
    const char* what() const noexcept override { return ""; }
};

// Runs `job` on a worker as startAnalysis/startTraining would and marks the state busy.
template <typename Job> void launch(ProjectState& state, Job job, int kind) {
    state.pending = std::async(std::launch::async, std::move(job));
    state.job = kind;
}

} // namespace

TEST(JobFunctions, NothingEscapesTheWorker) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        const char* analysisError;
        const char* trainingError;
    } cases[] = {
        {"runtime_error", [] { throw std::runtime_error("Disk full."); }, "Disk full.",
         "Disk full."},
        {"not a std::exception", [] { throw 42; }, "Unexpected analysis failure.",
         "Unexpected calibration failure."},
        // An empty text would read as success, so it takes the catch-all sentence.
        {"std::exception without text", [] { throw Textless(); }, "Unexpected analysis failure.",
         "Unexpected calibration failure."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProjectState state;
        state.status = "before";
        const auto old = cv::createBackgroundSubtractorMOG2();
        state.model = old;
        const auto preview = state.previewRevision;
        auto raise = c.raise;

        jobs::AnalysisJob analysisJob;
        analysisJob.state = &state;
        analysisJob.operation = [raise](auto&&...) -> analysis::Result {
            raise();
            return {};
        };
        ProjectState::Outcome direct;
        EXPECT_NO_THROW(direct = analysisJob());
        EXPECT_EQ(direct.error, c.analysisError);
        EXPECT_FALSE(direct.result);

        launch(state, analysisJob, BatchAnalysis);
        ASSERT_TRUE(pollUntilIdle(state));
        EXPECT_EQ(state.status, "Failed - see error details");
        EXPECT_EQ(state.error, c.analysisError);
        EXPECT_FALSE(state.result);

        jobs::TrainingJob trainingJob;
        trainingJob.state = &state;
        trainingJob.operation = [raise](auto&&...) -> cv::Ptr<cv::BackgroundSubtractor> {
            raise();
            return cv::createBackgroundSubtractorKNN();
        };
        EXPECT_NO_THROW(direct = trainingJob());
        EXPECT_EQ(direct.error, c.trainingError);
        EXPECT_FALSE(direct.cancelled);
        EXPECT_TRUE(direct.model.empty());

        state.error.clear();
        launch(state, trainingJob, BackgroundTraining);
        ASSERT_TRUE(pollUntilIdle(state));
        EXPECT_EQ(state.status, "Failed - see error details");
        EXPECT_EQ(state.error, c.trainingError);
        EXPECT_EQ(state.model.get(), old.get());
        EXPECT_EQ(state.previewRevision, preview);
    }
}

TEST(JobFunctions, JobsPassTheirCopiesTheSharedCancelFlagAndAProgressStore) {
    ProjectState state;
    jobs::AnalysisJob job;
    job.state = &state;
    job.videoPath = "/videos/a.avi";
    job.settings.minArea = 42.0;
    job.regions = {{7, 0, 0, 5, 5}};
    job.tracking = true;
    job.saveMasks = true;
    job.operation = [&state](const std::string& path, const analysis::Settings& settings,
                             const std::vector<analysis::Region>& regions, bool tracking,
                             bool saveMasks, const std::atomic<bool>& cancel,
                             const std::function<void(float)>& progress) {
        EXPECT_EQ(path, "/videos/a.avi");
        EXPECT_EQ(settings.minArea, 42.0);
        EXPECT_EQ(regions.at(0).id, 7);
        EXPECT_TRUE(tracking);
        EXPECT_TRUE(saveMasks);
        EXPECT_EQ(&cancel, &state.cancel);
        progress(0.25f);
        analysis::Result result;
        result.truncated = true;
        return result;
    };
    launch(state, job, BatchAnalysis);
    ASSERT_TRUE(pollUntilIdle(state));
    EXPECT_EQ(state.progress, 0.25f);
    EXPECT_EQ(state.status, "Partial - the video ended early, results saved");
    EXPECT_EQ(state.resultRevision, 1u);

    jobs::TrainingJob training;
    training.state = &state;
    training.videoPath = "/videos/b.avi";
    training.background.history = 77;
    training.operation =
        [&state](const std::string& path, const analysis::BackgroundSettings& background,
                 const std::atomic<bool>& cancel, const std::function<void(float)>& progress) {
            EXPECT_EQ(path, "/videos/b.avi");
            EXPECT_EQ(background.history, 77);
            EXPECT_EQ(&cancel, &state.cancel);
            progress(0.5f);
            return cv::Ptr<cv::BackgroundSubtractor>(cv::createBackgroundSubtractorMOG2());
        };
    launch(state, training, BackgroundTraining);
    ASSERT_TRUE(pollUntilIdle(state));
    EXPECT_EQ(state.progress, 0.5f);
    EXPECT_EQ(state.status, "Background ready");
}

TEST(JobFunctions, StopArrivingAfterTheLastTrainingFrameStillCountsAsStopped) {
    ProjectState state;
    const auto old = cv::createBackgroundSubtractorMOG2();
    state.model = old;
    jobs::TrainingJob training;
    training.state = &state;
    // The training finished every frame and returns a model; the stop lands just after.
    training.operation = [&state](auto&&...) -> cv::Ptr<cv::BackgroundSubtractor> {
        state.cancel = true;
        return cv::createBackgroundSubtractorKNN();
    };
    launch(state, training, BackgroundTraining);
    ASSERT_TRUE(pollUntilIdle(state));
    EXPECT_EQ(state.status, "Calibration stopped");
    EXPECT_EQ(state.model.get(), old.get());
}

TEST(JobFunctions, PollNeverWaitsForARunningJob) {
    ProjectState state;
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    jobs::AnalysisJob job;
    job.state = &state;
    // Held until the test opens the gate (or a stop arrives, so a failing test cannot hang).
    job.operation = [open](const std::string&, const analysis::Settings&, const Regions&, bool,
                           bool, const std::atomic<bool>& cancel, const Progress& progress) {
        progress(0.5f);
        while (open.wait_for(1ms) != std::future_status::ready && !cancel) {
        }
        analysis::Result result;
        result.cancelled = cancel;
        return result;
    };
    launch(state, job, BatchAnalysis);
    state.status = "Analyzing video...";
    for (int frame = 0; frame < 50; ++frame)
        state.poll();
    EXPECT_EQ(state.job, BatchAnalysis);
    EXPECT_EQ(state.status, "Analyzing video...");
    EXPECT_FALSE(state.result);

    gate.set_value();
    ASSERT_TRUE(pollUntilIdle(state));
    EXPECT_EQ(state.status, "Complete - results saved");
}

TEST(JobFunctions, CancelAndWaitDiscardsTheOutcome) {
    ProjectState state;
    state.status = "Analyzing video...";
    state.progress = 0.3f;
    jobs::AnalysisJob job;
    job.state = &state;
    // Ends only when asked to stop: cancelAndWait must set the flag before it waits.
    job.operation = [](const std::string&, const analysis::Settings&, const Regions&, bool, bool,
                       const std::atomic<bool>& cancel, const Progress&) {
        while (!cancel)
            std::this_thread::yield();
        return analysis::Result{};
    };
    launch(state, job, BatchAnalysis);
    state.cancelAndWait();
    EXPECT_EQ(state.job, Idle);
    EXPECT_FALSE(state.pending.valid());
    EXPECT_EQ(state.status, "Analyzing video...");
    EXPECT_EQ(state.progress, 0.3f);
    EXPECT_FALSE(state.result);
    EXPECT_EQ(state.resultRevision, 0u);
}

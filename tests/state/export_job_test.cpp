// The export of a run's annotated video as ProjectState's job: the real engine on a worker thread
// over a run of a generated clip, the one-job rule both ways, a stop mid-export that keeps a video
// that plays, a run whose video is gone, and failures inside the job. Waits poll with a deadline,
// never a fixed sleep.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <opencv2/videoio.hpp>

#include "state/jobs.h"
#include "tests/support/fixtures.h"

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

constexpr auto kDeadline = 300s; // generous: the sanitizer builds run many times slower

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

// Every file of `folder` whose name starts with `stem`: the video and any temporary of it.
std::vector<std::string> filesNamed(const fs::path& folder, const std::string& stem) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(stem, 0) == 0)
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A document on a clip of a white square moving 1 px a frame over black, tracked in every frame,
// and the run of it published.
class Export : public ::testing::Test {
protected:
    void runOn(int frames, cv::Size size) {
        video = (dir / "clip.avi").string();
        fixtures::writeMovingSquare(video, frames, size, 4, 20, 1, 8);
        state.resetForVideo(video, frames, 25.0f, size.width, size.height);
        state.settings = fixtures::whiteObjects();
        state.startAnalysis(true, false);
        ASSERT_TRUE(pollUntilIdle(state));
        ASSERT_TRUE(state.result) << state.error;
        ASSERT_EQ(state.status, "Complete - results saved");
        folder = state.result->runFolder;
    }

    fixtures::TempDir dir;
    std::string video;
    fs::path folder;
    ProjectState state;
};

} // namespace

// The whole run written, its progress in frames, and the status saying what was written; no run
// or training starts meanwhile, and the refusal changes nothing of the export's.
TEST_F(Export, WritesTheRunsFramesAndHoldsTheOneJobRule) {
    runOn(40, cv::Size(64, 48));
    state.startExport((folder / "overlay.mp4").string());
    ASSERT_EQ(state.job, OverlayExport);
    EXPECT_EQ(state.status, "Exporting video...");
    const std::uint64_t published = state.resultRevision;
    state.startAnalysis(true, false);
    state.startTraining();
    state.startExport((folder / "second.mp4").string());
    EXPECT_EQ(state.job, OverlayExport);
    EXPECT_EQ(state.status, "Exporting video...");
    ASSERT_TRUE(pollUntilIdle(state));

    EXPECT_EQ(state.resultRevision, published) << "a run started during the export";
    EXPECT_EQ(state.error, "");
    ASSERT_TRUE(state.exported);
    EXPECT_FALSE(state.exported->stopped);
    EXPECT_EQ(state.status, state.exported->message);
    EXPECT_EQ(state.exportMessage, state.exported->message);
    EXPECT_EQ(state.status.rfind("Wrote " + state.exported->path + ": frames 0 to 39 (", 0), 0u)
        << state.status;
    EXPECT_EQ(state.framesDone.load(), 40);
    EXPECT_EQ(state.framesTotal.load(), 40);
    EXPECT_FLOAT_EQ(state.progress.load(), 1.0f);

    cv::VideoCapture back(state.exported->path);
    ASSERT_TRUE(back.isOpened());
    EXPECT_EQ(back.get(cv::CAP_PROP_FRAME_WIDTH), 64);
    EXPECT_EQ(back.get(cv::CAP_PROP_FRAME_HEIGHT), 48);
    EXPECT_NEAR(back.get(cv::CAP_PROP_FPS), 25.0, 0.01);
    int frames = 0;
    for (cv::Mat image; back.read(image);)
        ++frames;
    EXPECT_EQ(frames, 40);
    EXPECT_FALSE(fs::exists(folder / "second.mp4"));
    EXPECT_FALSE(fs::exists(folder / "second.avi"));

    // The next run's Results no longer show what was said of this one's video.
    state.startAnalysis(true, false);
    ASSERT_TRUE(pollUntilIdle(state));
    EXPECT_FALSE(state.exported);
    EXPECT_EQ(state.exportMessage, "");
}

// While a run goes, an export does not start: the run ends as it would have.
TEST_F(Export, DoesNotStartWhileARunGoes) {
    runOn(12, cv::Size(64, 48));
    state.settings.morphology = {{1, 2, 45, 20, true}}; // a slow run, still going below
    state.startAnalysis(true, false);
    ASSERT_EQ(state.job, BatchAnalysis);
    state.startExport((folder / "overlay.mp4").string());
    EXPECT_EQ(state.job, BatchAnalysis);
    EXPECT_EQ(state.status, "Analyzing video...");
    ASSERT_TRUE(pollUntilIdle(state));
    EXPECT_EQ(state.status, "Complete - results saved");
    EXPECT_TRUE(filesNamed(folder, "overlay").empty());
}

// "Stop" mid-export keeps the frames written as a video that plays to its last frame, and the
// status says which frames it holds; nothing else of it is left in the folder.
TEST_F(Export, StopMidExportKeepsAShorterVideoThatPlays) {
    runOn(600, cv::Size(320, 240));
    state.startExport((folder / "overlay.mp4").string());
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (state.framesDone.load() < 5 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    ASSERT_GE(state.framesDone.load(), 5);
    state.requestStop();
    EXPECT_EQ(state.status, "Stopping after the current frame...");
    ASSERT_TRUE(pollUntilIdle(state));

    ASSERT_TRUE(state.exported) << state.error;
    ASSERT_TRUE(state.exported->stopped) << state.status;
    const int last = state.exported->lastFrame;
    ASSERT_GE(last, 4);
    ASSERT_LT(last, 599);
    EXPECT_EQ(state.status, "Stopped at frame " + std::to_string(last) + ": " +
                                state.exported->path + " holds frames 0 to " +
                                std::to_string(last) + ".");
    EXPECT_EQ(filesNamed(folder, "overlay"),
              std::vector<std::string>{fs::path(state.exported->path).filename().string()});
    cv::VideoCapture back(state.exported->path);
    int frames = 0;
    for (cv::Mat image; back.read(image);)
        ++frames;
    EXPECT_EQ(frames, last + 1);
}

// A run folder whose video is gone: the engine's sentence in the error dialog and the Results
// line, the status a failure's, and nothing written.
TEST_F(Export, ARunWhoseVideoIsGoneFailsAndWritesNothing) {
    runOn(12, cv::Size(64, 48));
    fs::remove(video);
    state.startExport((folder / "overlay.mp4").string());
    ASSERT_TRUE(pollUntilIdle(state));
    EXPECT_EQ(state.status, "Export failed - see error details");
    EXPECT_NE(state.error.find("Cannot open the run's video: "), std::string::npos) << state.error;
    EXPECT_EQ(state.exportMessage, "The video was not exported: " + state.error);
    EXPECT_FALSE(state.exported);
    EXPECT_TRUE(filesNamed(folder, "overlay").empty());
}

// Whatever the operation throws stays on the worker and reads as the error; the outcome of a
// successful one is what the status says.
TEST(ExportJob, NothingEscapesTheWorker) {
    struct Textless : std::exception {
        const char* what() const noexcept override { return ""; }
    };
    struct Case {
        const char* name;
        std::function<void()> raise;
        const char* error;
    } cases[] = {
        {"runtime_error", [] { throw std::runtime_error("Disk full."); }, "Disk full."},
        {"not a std::exception", [] { throw 42; },
         "Unexpected failure while exporting the video."},
        {"std::exception without text", [] { throw Textless(); },
         "Unexpected failure while exporting the video."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProjectState state;
        jobs::ExportJob job;
        job.state = &state;
        auto raise = c.raise;
        job.operation = [raise](auto&&...) -> analysis::OverlayOutcome {
            raise();
            return {};
        };
        state.pending = std::async(std::launch::async, job);
        state.job = OverlayExport;
        ASSERT_TRUE(pollUntilIdle(state));
        EXPECT_EQ(state.error, c.error);
        EXPECT_EQ(state.status, "Export failed - see error details");
        EXPECT_FALSE(state.exported);
    }
}

// The batch program makes, for every video, the run folder the window's run makes: every file with
// the same bytes (the folder's name aside), for region analysis and tracking, colour and both
// background models, masks saved or not; and so whether its runs go one at a time or several at
// once. The window's side is its own job, in-process: ProjectState::startAnalysis on a fresh
// thread, as the window starts a run.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "analysis/analysis.h"
#include "state/project_state.h"
#include "tests/batch/batch_program.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using batchtest::runBatch;

// 60 frames of 160x120: a fixed grain the background models learn, a flicker of noise on it that
// differs frame by frame, and two squares crossing it. The noise gives the models' random choices
// (KNN's above all) something to decide.
void writeNoisyClip(const fs::path& path) {
    cv::Mat grain(120, 160, CV_8UC3);
    cv::RNG(11).fill(grain, cv::RNG::UNIFORM, 20, 90);
    fixtures::writeVideo(path, 60, cv::Size(160, 120), 25.0, [&](int i, cv::Mat& image) {
        grain.copyTo(image);
        cv::Mat flicker(120, 160, CV_8UC3);
        cv::RNG(100 + i).fill(flicker, cv::RNG::NORMAL, 0, 12);
        image += flicker;
        cv::rectangle(image, cv::Rect(5 + 2 * i, 20, 18, 18), cv::Scalar(250, 250, 250),
                      cv::FILLED);
        cv::rectangle(image, cv::Rect(140 - 2 * i, 80, 14, 22), cv::Scalar(230, 240, 250),
                      cv::FILLED);
    });
}

// The window's run of `video`: the job of a ProjectState that has the video open, started as the
// run buttons start it. Returns the run folder.
fs::path windowRun(const fs::path& video, const analysis::Settings& settings,
                   const std::vector<analysis::Region>& regions, bool tracking, bool saveMasks) {
    ProjectState state;
    state.resetForVideo(video.string(), 60, 25.0f, 160, 120);
    state.settings = settings;
    state.regions = regions;
    state.startAnalysis(tracking, saveMasks);
    EXPECT_EQ(state.job, BatchAnalysis) << state.error;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (state.job != Idle && std::chrono::steady_clock::now() < deadline) {
        state.poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(state.result) << state.error;
    return state.result ? fs::path(state.result->runFolder) : fs::path();
}

struct Case {
    const char* what;
    int source;
    int algorithm;
    bool regionAnalysis; // --regions, else tracking
    bool masks;
    bool withRegions;
};

TEST(SameFiles, AsTheWindowsRunAloneAndAtOnce) {
    const Case cases[] = {
        {"region analysis, colour, masks", analysis::ColorRange, analysis::MOG2, true, true, true},
        {"tracking, colour, whole frame", analysis::ColorRange, analysis::MOG2, false, false,
         false},
        {"tracking, KNN, whole frame", analysis::BackgroundModel, analysis::KNN, false, false,
         false},
        {"tracking, KNN, regions, masks", analysis::BackgroundModel, analysis::KNN, false, true,
         true},
        {"region analysis, MOG2, masks", analysis::BackgroundModel, analysis::MOG2, true, true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::TempDir dir;
        // Three copies: three files, whose runs may go at once.
        const std::vector<fs::path> videos = {dir / "one.avi", dir / "two.avi", dir / "three.avi"};
        writeNoisyClip(videos[0]);
        fs::copy_file(videos[0], videos[1]);
        fs::copy_file(videos[0], videos[2]);

        analysis::Settings settings = fixtures::whiteObjects();
        settings.minArea = 20;
        settings.source = c.source;
        settings.background.algorithm = c.algorithm;
        settings.background.fromFrame = 0;
        settings.background.toFrame = 29;
        settings.background.history = 40;
        std::vector<analysis::Region> regions;
        if (c.withRegions)
            regions = {{3, 0, 0, 100, 60}, {1, 40, 50, 120, 70}};
        const fs::path project =
            batchtest::writeProject(dir / "set.json", videos[0], settings, regions);

        std::vector<fs::path> window;
        for (const fs::path& video : videos)
            window.push_back(windowRun(video, settings, regions, !c.regionAnalysis, c.masks));
        ASSERT_FALSE(testing::Test::HasFailure());

        // One at a time (each next run on a new thread, never one a run used before), then all
        // three at once.
        for (const char* jobs : {"1", "3"}) {
            SCOPED_TRACE(std::string("--jobs ") + jobs);
            std::vector<std::string> args = {"--project", project.string(), "--jobs", jobs};
            if (c.regionAnalysis)
                args.push_back("--regions");
            if (c.masks)
                args.push_back("--masks");
            for (const fs::path& video : videos)
                args.push_back(video.string());
            const batchtest::Outcome outcome = runBatch(args);
            ASSERT_EQ(outcome.exitCode, 0) << outcome;
            for (std::size_t i = 0; i < videos.size(); ++i) {
                const std::vector<fs::path> runs = batchtest::runsOf(videos[i]);
                ASSERT_FALSE(runs.empty());
                // The newest: run folders are named by the time they were made.
                batchtest::expectSameFiles(window[i], runs.back());
            }
        }
    }
}

// What the comparison above cannot show in OpenCV 4.6, whose KNN subtractor at learning rate 0
// gives the same foreground whatever state the thread's random generator is in: every run goes on
// a thread that no other run used, as the window's std::async gives each of its runs, so that a
// subtractor or codec that leaves state in its thread cannot reach the next video. strace names
// the thread of every open; one run at a time is where a reused thread would show.
TEST(Threads, EveryRunOnANewThreadOfItsOwn) {
    fixtures::TempDir dir;
    const std::vector<fs::path> videos = {dir / "a.avi", dir / "b.avi", dir / "c.avi"};
    writeNoisyClip(videos[0]);
    fs::copy_file(videos[0], videos[1]);
    fs::copy_file(videos[0], videos[2]);
    analysis::Settings settings = fixtures::whiteObjects();
    settings.source = analysis::BackgroundModel;
    settings.background.algorithm = analysis::KNN;
    settings.background.toFrame = 29;
    const fs::path project = batchtest::writeProject(dir / "set.json", videos[0], settings);
    const fs::path trace = dir / "trace.txt";
    // LeakSanitizer cannot work under ptrace: in the address-sanitizer build the traced program
    // goes without it (the other tests run the program with it).
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string noLeakCheck =
        "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    const fixtures::CommandOutcome traced = fixtures::runCommand(
        "strace", {"-f", "-qq", "-E", noLeakCheck, "-e", "trace=openat", "-o", trace.string(),
                   PELLORIN_BATCH, "--project", project.string(), "--jobs", "1", videos[0].string(),
                   videos[1].string(), videos[2].string()});
    if (traced.exitCode != 0 && !fs::exists(trace))
        GTEST_SKIP() << "strace cannot trace here: " << traced.err;
    ASSERT_EQ(traced.exitCode, 0) << traced.out << traced.err;
    // "<tid> openat(AT_FDCWD, \"<path>\", ...": the threads that opened each video.
    std::vector<std::set<int>> threads(videos.size());
    std::istringstream lines(fixtures::readText(trace));
    int main = 0;
    for (std::string line; std::getline(lines, line);) {
        const int tid = std::atoi(line.c_str());
        if (main == 0)
            main = tid; // the first call traced is the program's own start
        for (std::size_t i = 0; i < videos.size(); ++i)
            if (line.find("\"" + videos[i].string() + "\"") != std::string::npos)
                threads[i].insert(tid);
    }
    for (std::size_t i = 0; i < videos.size(); ++i) {
        SCOPED_TRACE(videos[i].string());
        ASSERT_FALSE(threads[i].empty());
        EXPECT_EQ(threads[i].count(main), 0u) << "run on the main thread";
        for (std::size_t j = 0; j < i; ++j)
            for (int tid : threads[i])
                EXPECT_EQ(threads[j].count(tid), 0u) << "thread " << tid << " ran two videos";
    }
}

} // namespace

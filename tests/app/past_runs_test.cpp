// Past runs in the whole window, in-process: a video's runs made before the window started
// (real runs of a generated clip) listed in "Results" newest first and shown after a restart; a
// run folder's project.json opened from the command line's way in and dropped on the window,
// giving that run's settings and showing that run; damaged and "running" folders shown for what
// they hold, with what is missing said; a past run read while a run of the window goes on.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "analysis/analysis.h"
#include "app/app.h"
#include "tests/app/app_harness.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 24;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class PastRuns : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(h.sdlReady());
        for (std::unique_ptr<IModule>& panel : makePanels())
            h.app.registerModule(std::move(panel));
        h.app.init();
        fixtures::writeMovingSquare(clip, kFrames, cv::Size(160, 120), 10, 40, 4, 20);
        // Two runs of an earlier session: a region analysis of every 2nd frame, then a tracking
        // run of every frame (made later, so listed first).
        analysis::Settings regions = fixtures::whiteObjects(2);
        const std::atomic<bool> cancel{false};
        older = analysis::run(clip.string(), regions, {{1, 0, 0, 160, 120}}, false, false, cancel,
                              {})
                    .runFolder;
        newer = analysis::run(clip.string(), fixtures::whiteObjects(1), {}, true, false, cancel, {})
                    .runFolder;
        ASSERT_NE(older, newer);
    }

    // Frames until no run folder is being read (at most 20 s); the text of the last.
    std::string settle() {
        std::string text = h.frame();
        for (int i = 0; i < 2000 && h.app.state.readingRun(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            text = h.frame();
        }
        EXPECT_FALSE(h.app.state.readingRun());
        // Two more: a tab bar lays out in the frame it appears and draws from the next.
        h.frame();
        return h.frame();
    }

    static std::string nameOf(const std::string& folder) {
        return fs::path(folder).filename().string();
    }

    apptest::AppHarness h;
    fixtures::TempDir dir;
    fs::path clip = dir / "square.avi";
    std::string older, newer;
};

TEST_F(PastRuns, ARestartedWindowListsTheVideosRunsAndShowsTheNewest) {
    ASSERT_TRUE(h.app.loadVideo(clip.string()));
    h.app.selectModule(App::kResultsPanel);
    const std::string text = settle();
    ASSERT_TRUE(h.app.state.result.has_value());
    EXPECT_EQ(h.app.state.result->runFolder, newer);
    EXPECT_TRUE(has(text, "2 runs, newest first")) << text;
    EXPECT_TRUE(has(text, "Completed run")) << text;
    EXPECT_TRUE(has(text, "24 frames  /  24 detections  /  24 trajectory points")) << text;
    EXPECT_TRUE(has(text, "Object tracking")) << text;
    EXPECT_TRUE(has(text, "(" + nameOf(newer) + ")")) << text;

    // Another run of the list: the region analysis, 12 sampled frames.
    h.app.state.openRun(older);
    const std::string other = settle();
    EXPECT_EQ(h.app.state.result->runFolder, older);
    EXPECT_TRUE(has(other, "12 frames  /  12 detections  /  0 trajectory points")) << other;
    EXPECT_TRUE(has(other, "Region analysis")) << other;
    // The settings being edited stay the project's, not the shown run's.
    EXPECT_EQ(h.app.state.settings.frameStep, 1);
}

TEST_F(PastRuns, ARunReadBackBringsItsSummariesAndPicturesFromTheWorker) {
    ASSERT_TRUE(h.app.loadVideo(clip.string()));
    h.app.selectModule(App::kResultsPanel);
    settle();
    ProjectState& state = h.app.state;
    ASSERT_TRUE(state.result.has_value());
    // Made before any frame showed the Summary tab, as the engine makes them from the folder.
    ASSERT_TRUE(state.summarized);
    const analysis::Result again = analysis::readRunFolder(newer);
    const std::vector<analysis::RegionSummary> regions = analysis::summarizeRegions(again);
    const std::vector<analysis::ObjectSummary> objects = analysis::summarizeObjects(again);
    ASSERT_EQ(state.regionSummaries.size(), regions.size());
    EXPECT_EQ(state.regionSummaries[0].sampledFrames, 24);
    EXPECT_EQ(state.regionSummaries[0].framesWithObjects, regions[0].framesWithObjects);
    ASSERT_EQ(state.objectSummaries.size(), objects.size());
    EXPECT_EQ(state.objectSummaries[0].observations, objects[0].observations);
    const cv::Mat heatmap = cv::imread((fs::path(newer) / "heatmap.png").string());
    ASSERT_FALSE(heatmap.empty());
    ASSERT_EQ(state.heatmap.size(), heatmap.size());
    EXPECT_EQ(cv::norm(state.heatmap, heatmap, cv::NORM_INF), 0.0);
    EXPECT_FALSE(state.trajectoriesPicture.empty());

    // The tab shows what the worker made: it computes nothing of its own for this run.
    state.regionSummaries[0].sampledFrames = 777;
    bool found = false;
    for (int n = 0; n < GImGui->TabBars.GetMapSize(); ++n)
        if (ImGuiTabBar* bar = GImGui->TabBars.TryGetMapData(n))
            for (ImGuiTabItem& tab : bar->Tabs)
                if (std::string(ImGui::TabBarGetTabName(bar, &tab)) == "Summary") {
                    ImGui::TabBarQueueFocus(bar, &tab);
                    found = true;
                }
    ASSERT_TRUE(found);
    const std::string shown = settle();
    EXPECT_TRUE(has(shown, "777")) << shown;

    // A run of this window brings none: the tab makes them when it is first shown.
    state.startAnalysis(false, false);
    for (int i = 0; i < 3000 && state.job != Idle; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        h.frame();
    }
    ASSERT_TRUE(state.resultFromRun);
    EXPECT_FALSE(state.summarized);
    EXPECT_TRUE(state.heatmap.empty());
}

TEST_F(PastRuns, TheListFollowsFoldersAddedElsewhereAndKnowsARunOpenedThroughALink) {
    ASSERT_TRUE(h.app.loadVideo(clip.string()));
    h.app.selectModule(App::kResultsPanel);
    EXPECT_TRUE(has(settle(), "2 runs, newest first"));

    // A run made by another program (as pellorin-batch makes one) while another panel is shown
    // is listed as soon as "Results" is shown again, without opening the list.
    h.app.selectModule(0);
    h.frame();
    const std::atomic<bool> cancel{false};
    const std::string third =
        analysis::run(clip.string(), fixtures::whiteObjects(3), {}, false, false, cancel, {})
            .runFolder;
    h.frame();
    h.app.selectModule(App::kResultsPanel);
    h.frame();
    const std::string listed = h.frame();
    EXPECT_TRUE(has(listed, "3 runs, newest first")) << listed;
    ASSERT_EQ(h.app.state.runs.size(), 3u);
    EXPECT_EQ(h.app.state.runs.front().folder, third);

    // A run folder reached through a symbolic link is its entry of the list, not a stranger.
    const fs::path link = dir / "link";
    fs::create_directory_symlink(older, link);
    h.app.state.openRun(link.string());
    const std::string shown = settle();
    EXPECT_TRUE(has(shown, "(" + nameOf(older) + ")")) << shown;
    EXPECT_TRUE(has(shown, "Region analysis  12 frames")) << shown;
}

TEST_F(PastRuns, ARunFoldersProjectOpensItsSettingsAndItsRunEveryWayIn) {
    struct Case {
        const char* way;
        std::function<void(apptest::AppHarness&, const std::string&)> open;
    };
    const Case cases[] = {
        {"open project", [](apptest::AppHarness& h, const std::string& p) {
             ASSERT_TRUE(h.app.loadProject(p));
         }},
        {"drop", [](apptest::AppHarness& h, const std::string& p) {
             h.deliver(apptest::AppHarness::drop(p));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.way);
        ASSERT_TRUE(h.app.loadVideo(clip.string()));
        h.app.selectModule(0);
        h.frame();
        c.open(h, (fs::path(older) / "project.json").string());
        EXPECT_EQ(h.app.selected, App::kResultsPanel);
        EXPECT_EQ(h.app.state.settings.frameStep, 2); // the run's own settings
        ASSERT_EQ(h.app.state.regions.size(), 1u);
        const std::string text = settle();
        ASSERT_TRUE(h.app.state.result.has_value());
        EXPECT_EQ(h.app.state.result->runFolder, older);
        EXPECT_TRUE(has(text, "12 frames  /  12 detections")) << text;
    }
    // A project file that is no run's opens on the first panel, as before.
    const fs::path own = dir / "own.pellorin.json";
    h.app.saveProject(own.string());
    ASSERT_TRUE(h.app.loadProject(own.string()));
    EXPECT_EQ(h.app.selected, 0);
}

TEST_F(PastRuns, DamagedAndUnfinishedRunsShowWhatTheyHoldAndSayWhatIsMissing) {
    // The tracking run torn at its 5th trajectory line; the region analysis left "running" by a
    // crash, before its tables were written.
    const fs::path tracks = fs::path(newer) / "trajectories.csv";
    std::string text = fixtures::readText(tracks);
    std::size_t at = 0;
    for (int line = 0; line < 4; ++line)
        at = text.find('\n', at) + 1;
    fixtures::writeText(tracks, text.substr(0, at) + "9,oops\n");
    for (const char* table : {"processed_frames.csv", "blob_properties.csv"})
        fs::remove(fs::path(older) / table);
    const fs::path status = fs::path(older) / "run_status.json";
    std::string statusText = fixtures::readText(status);
    statusText.replace(statusText.find("\"complete\""), 10, "\"running\"");
    fixtures::writeText(status, statusText);

    ASSERT_TRUE(h.app.loadVideo(clip.string()));
    h.app.selectModule(App::kResultsPanel);
    std::string shown = settle();
    EXPECT_EQ(h.app.state.result->runFolder, newer);
    EXPECT_TRUE(has(shown, "Not shown, since it could not be read:")) << shown;
    EXPECT_TRUE(has(shown, "trajectories.csv: line 5 is damaged.")) << shown;
    EXPECT_TRUE(has(shown, "24 frames  /  24 detections  /  3 trajectory points")) << shown;

    h.app.state.openRun(older);
    shown = settle();
    EXPECT_EQ(h.app.state.result->runFolder, older);
    EXPECT_TRUE(has(shown, "Unfinished run")) << shown;
    EXPECT_TRUE(has(shown, "processed_frames.csv: No such file or directory")) << shown;
    EXPECT_TRUE(has(shown, "0 frames  /  0 detections")) << shown;
    // The list has it as its status file says.
    EXPECT_EQ(h.app.state.runs.back().status, "running");
}

TEST_F(PastRuns, ARunOfTheWindowWinsOverAPastRunStillBeingRead) {
    ASSERT_TRUE(h.app.loadVideo(clip.string()));
    h.app.selectModule(App::kResultsPanel);
    settle();
    h.app.state.startAnalysis(true, false);
    h.app.state.openRun(older); // read while the run goes on
    for (int i = 0; i < 3000 && h.app.state.job != Idle; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        h.frame();
    }
    ASSERT_EQ(h.app.state.job, Idle);
    settle();
    ASSERT_TRUE(h.app.state.result.has_value());
    // Whichever finished first, the window's own run is what shows at the end, and the list
    // has it at its top.
    EXPECT_TRUE(h.app.state.resultFromRun);
    EXPECT_EQ(h.app.state.runs.size(), 3u);
    EXPECT_EQ(h.app.state.runs.front().folder, h.app.state.result->runFolder);
}

} // namespace

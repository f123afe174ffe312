// The "Results" panel's "Summary" tab with the real project state and injected mouse and keys: the
// units in the headers and the scale named (the project's current one), the values converted, the
// tables sorted by a click on a header (ascending, then descending, undefined values last), the
// filter that hides objects with fewer observations, a region analysis and a run folder without
// pictures, and a long run whose rows are clipped and whose summaries are made once. Rendered for
// real (OpenGL 3.3 core context under Xvfb): the run's heatmap and trajectories pictures on screen
// as their files hold them; set PELLORIN_RESULTS_SHOTS to a folder to keep the pictures.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "analysis/analysis.h"
#include "state/project_state.h"
#include "tests/support/fixtures.h"
#include "tests/support/gl_window.h"
#include "tests/ui/frame_harness.h"
#include "tests/ui/panel_driver.h"
#include "tests/ui/panel_probe.h"
#include "tests/ui/real_frame.h"
#include "ui/chart.h"
#include "ui/panels/results_viewer.h"
#include "video/video_engine.h"

namespace {

namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

analysis::Trajectory point(int id, int frame, float x, float y, float area, int region) {
    return analysis::Trajectory{id, frame, x, y, area, region};
}

// A tracking run at 10 frames a second over frames 0 to 9 and two regions, with four objects whose
// summaries are worked out by hand (px, px/s, px²):
//   1, region 1, frames 0-3 (4 observations), 3-4-5 steps: path 15, net 15, 0.3 s, speed 50,
//      area 400;
//   2, region 2, frames 2-3 (2): one step of 10: path 10, 0.1 s, speed 100, area 100;
//   3, region 1, frame 5 (1): path 0, 0 s, no speed, area 900;
//   4, region 2, frames 4-9 (6), standing still: path 0, 0.5 s, speed 0, area 1600.
// The mean areas (400.0, 100.0, 900.0, 1600) mark the rows in the drawn text.
analysis::Result handRun(const fs::path& folder) {
    analysis::Result r;
    r.videoPath = "/videos/clip.avi";
    r.runFolder = folder.string();
    r.tracking = true;
    r.fps = 10.0;
    r.regions = {{1, 0, 0, 100, 100}, {2, 100, 0, 100, 100}};
    for (int f = 0; f < 10; ++f)
        r.processedFrames.push_back(f);
    r.trajectories = {
        point(1, 0, 0, 0, 400, 1),     point(1, 1, 3, 4, 400, 1),    point(1, 2, 6, 8, 400, 1),
        point(2, 2, 100, 100, 100, 2), point(1, 3, 9, 12, 400, 1),   point(2, 3, 100, 110, 100, 2),
        point(4, 4, 50, 50, 1600, 2),  point(3, 5, 20, 20, 900, 1),  point(4, 5, 50, 50, 1600, 2),
        point(4, 6, 50, 50, 1600, 2),  point(4, 7, 50, 50, 1600, 2), point(4, 8, 50, 50, 1600, 2),
        point(4, 9, 50, 50, 1600, 2)};
    for (const analysis::Trajectory& t : r.trajectories) {
        analysis::Blob b;
        b.frame = t.frame;
        b.regionId = t.regionId;
        b.area = t.area;
        b.centroid = cv::Point2f(t.x, t.y);
        b.bbox = cv::Rect(static_cast<int>(t.x), static_cast<int>(t.y), 10, 10);
        r.blobs.push_back(b);
    }
    std::stable_sort(
        r.blobs.begin(), r.blobs.end(),
        [](const analysis::Blob& a, const analysis::Blob& b) { return a.frame < b.frame; });
    return r;
}

// The object ids of `text` in the order their rows were drawn, told by their mean areas.
std::vector<int> rowOrder(const std::string& text,
                          const std::vector<std::pair<int, const char*>>& marks) {
    std::vector<std::pair<std::size_t, int>> found;
    for (const auto& [id, mark] : marks)
        if (const std::size_t at = text.find(mark); at != std::string::npos)
            found.emplace_back(at, id);
    std::sort(found.begin(), found.end());
    std::vector<int> ids;
    for (const auto& [at, id] : found)
        ids.push_back(id);
    return ids;
}
const std::vector<std::pair<int, const char*>> kAreaMarks = {
    {1, "400.0"}, {2, "100.0"}, {3, "900.0"}, {4, "1600"}};

// The table whose scrolling window is named after `name` ("ObjectSummary"), or null.
ImGuiTable* tableNamed(const char* name) {
    ImGuiContext& g = *GImGui;
    for (int i = 0; i < g.Tables.GetMapSize(); ++i)
        if (ImGuiTable* t = g.Tables.TryGetMapData(i))
            if (t->InnerWindow != nullptr &&
                has(t->InnerWindow->Name, std::string("/") + name + "_"))
                return t;
    return nullptr;
}

class SummaryTab : public ::testing::Test {
protected:
    void SetUp() override {
        chart::createContext();
        state.publish(handRun(dir / "run"));
        show();
    }
    void TearDown() override {
        viewer.cleanup();
        chart::destroyContext();
    }
    // Opens the tab as a click on it does.
    void show() {
        driver.frame();
        ImGuiWindow* window = uitest::windowNamed("Harness");
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(
            uitest::clickItem(harness, body, uitest::itemId(window, {"ResultTabs", "Summary"})));
        driver.frame();
    }
    // A click on the header of column `column` of the table `table`.
    void clickHeader(const char* table, int column) {
        driver.frame();
        ImGuiTable* t = tableNamed(table);
        ASSERT_NE(t, nullptr) << table;
        const ImGuiTableColumn& c = t->Columns[column];
        ASSERT_TRUE(c.IsVisibleX) << "column " << column << " is out of sight";
        driver.click(ImVec2((c.MinX + c.MaxX) * 0.5f, t->OuterRect.Min.y + 8.0f));
    }

    fixtures::TempDir dir;
    // Wide enough for every column of both tables.
    uitest::ImGuiHarness harness{ImVec2(2200.0f, 900.0f)};
    ProjectState state;
    VideoEngine video;
    ResultsViewer viewer;
    std::function<void()> body = [this] { viewer.drawUI(state, video); };
    uitest::PanelDriver driver{harness, body};
};

TEST_F(SummaryTab, HeadersNameTheUnitAndTheValuesFollowTheProjectsScale) {
    struct Case {
        analysis::Scale scale;
        std::vector<const char*> shown;
    };
    const Case cases[] = {
        {{},
         {"No scale: measures in pixels", "Path\n(px)", "Net\n(px)", "Mean speed\n(px/s)",
          "Max speed\n(px/s)", "Mean area\n(px\xC2\xB2)", "Duration\n(s)", "Time\n(s)",
          "Latency\n(s)", "Share\n(%)",
          // object 1: path 15 px, 50 px/s, area 400 px²; region 1: 15 px of paths
          "15.00", "50.00", "400.0"}},
        // 20 px per cm: object 1's path is 0.75 cm, its speed 2.5 cm/s, its area 1 cm².
        {{20.0, "cm"},
         {"Scale: 1 cm = 20 px", "Path\n(cm)", "Net\n(cm)", "Mean speed\n(cm/s)",
          "Max speed\n(cm/s)", "Mean area\n(cm\xC2\xB2)", "0.750", "2.500", "1.000",
          "written in pixels only"}},
        {{25.4, "in"}, {"Scale: 1 in = 25.4 px", "Path\n(in)", "Mean area\n(in\xC2\xB2)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(analysis::scaleText(c.scale));
        state.settings.scale = c.scale;
        const std::string text = driver.frame();
        for (const char* part : c.shown)
            EXPECT_TRUE(has(text, part)) << part << "\n" << text;
        if (c.scale.pixelsPerUnit > 0) {
            EXPECT_FALSE(has(text, "(px")) << text;
        } else {
            EXPECT_FALSE(has(text, "written in pixels only")) << "the files have this scale";
        }
    }
    // The scale only changes how the rows read: they were made once, for this result.
    EXPECT_EQ(viewer.summariesMade, 1);
    state.publish(handRun(dir / "run"));
    driver.frame();
    EXPECT_EQ(viewer.summariesMade, 2);
}

TEST_F(SummaryTab, AClickOnAHeaderSortsAscendingThenDescendingUndefinedLast) {
    EXPECT_EQ(rowOrder(driver.frame(), kAreaMarks), (std::vector<int>{1, 2, 3, 4}));
    struct Case {
        int column;
        const char* what;
        std::vector<int> ascending, descending;
    };
    const Case cases[] = {
        {4, "observations 4, 2, 1, 6", {3, 2, 1, 4}, {4, 1, 2, 3}},
        // Object 3 has no speed: last both ways.
        {8, "mean speed 50, 100, none, 0", {4, 1, 2, 3}, {2, 1, 4, 3}},
        // Equal paths (3 and 4 stand still) keep the order of their ids.
        {6, "path 15, 10, 0, 0", {3, 4, 2, 1}, {1, 2, 3, 4}},
        {1, "region 1, 2, 1, 2", {1, 3, 2, 4}, {2, 4, 1, 3}},
        {0, "object id", {1, 2, 3, 4}, {4, 3, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clickHeader("ObjectSummary", c.column);
        EXPECT_EQ(rowOrder(driver.frame(), kAreaMarks), c.ascending);
        clickHeader("ObjectSummary", c.column);
        EXPECT_EQ(rowOrder(driver.frame(), kAreaMarks), c.descending);
    }

    // The region table: region 2's objects have 6 + 2 observations over 6 frames, region 1's
    // 4 + 1 over 5; sorted by "With objects" descending, region 2 comes first. Its rows are told
    // by their summed paths: region 1 15.00 px, region 2 10.00 px.
    const std::vector<std::pair<int, const char*>> regionMarks = {{1, "Region 1"}, {2, "Region 2"}};
    const auto regionOrder = [&] {
        std::string text = driver.frame();
        return rowOrder(text.substr(0, text.find("Hide objects")), regionMarks);
    };
    EXPECT_EQ(regionOrder(), (std::vector<int>{1, 2}));
    clickHeader("RegionSummary", 2);
    clickHeader("RegionSummary", 2);
    EXPECT_EQ(regionOrder(), (std::vector<int>{2, 1}));
    // A new result keeps the order the headers show.
    state.publish(handRun(dir / "run"));
    EXPECT_EQ(regionOrder(), (std::vector<int>{2, 1}));
    EXPECT_EQ(rowOrder(driver.frame(), kAreaMarks), (std::vector<int>{4, 3, 2, 1}));
}

TEST_F(SummaryTab, TheFilterHidesObjectsWithFewerObservations) {
    EXPECT_EQ(viewer.minObservations, 1);
    EXPECT_TRUE(has(driver.frame(), "4 of 4 objects"));
    ImGuiWindow* objects = uitest::windowNamed("SummaryObjects");
    ASSERT_NE(objects, nullptr);
    const auto click = [&](std::initializer_list<uitest::IdPart> path) {
        ASSERT_TRUE(uitest::clickItem(harness, body, uitest::itemId(objects, path)));
    };
    struct Case {
        const char* typed;
        int filter;
        const char* count;
        std::vector<int> rows;
    };
    const Case cases[] = {
        {"3", 3, "2 of 4 objects", {1, 4}},       {"6", 6, "1 of 4 objects", {4}},
        {"7", 7, "0 of 4 objects", {}},           {"2", 2, "3 of 4 objects", {1, 2, 4}},
        {"0", 1, "4 of 4 objects", {1, 2, 3, 4}}, // below 1 is 1: every object
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        click({"##minObservations", ""}); // the number's text field
        ImGuiIO& io = ImGui::GetIO();
        io.AddKeyEvent(ImGuiMod_Ctrl, true);
        io.AddKeyEvent(ImGuiKey_A, true);
        driver.frame();
        io.AddKeyEvent(ImGuiKey_A, false);
        io.AddKeyEvent(ImGuiMod_Ctrl, false);
        driver.typeText(c.typed);
        driver.press(ImGuiKey_Enter);
        const std::string text = driver.frame();
        EXPECT_EQ(viewer.minObservations, c.filter);
        EXPECT_TRUE(has(text, c.count)) << text;
        EXPECT_EQ(rowOrder(text, kAreaMarks), c.rows);
    }
    // Its buttons step it; it never goes below 1.
    click({"##minObservations", "+"});
    click({"##minObservations", "+"});
    EXPECT_EQ(viewer.minObservations, 3);
    EXPECT_EQ(rowOrder(driver.frame(), kAreaMarks), (std::vector<int>{1, 4}));
    for (int i = 0; i < 4; ++i)
        click({"##minObservations", "-"});
    EXPECT_EQ(viewer.minObservations, 1);
    // The region table counts every object whatever the filter.
    EXPECT_EQ(viewer.summariesMade, 1);
}

TEST_F(SummaryTab, ARegionAnalysisAndARunFolderWithoutPictures) {
    // A tracking run whose folder has no pictures (this one was never written).
    std::string text = driver.frame();
    EXPECT_TRUE(has(text, "This run folder has no heatmap.png.")) << text;
    EXPECT_TRUE(has(text, "This run folder has no trajectories.png.")) << text;

    analysis::Result regions = handRun(dir / "run");
    regions.tracking = false;
    regions.trajectories.clear();
    state.publish(regions);
    text = driver.frame();
    EXPECT_TRUE(has(text, "A region analysis follows no objects")) << text;
    EXPECT_TRUE(has(text, "Mean\ncount")) << text;
    EXPECT_FALSE(has(text, "Path\n(")) << text;
    EXPECT_FALSE(has(text, "Hide objects")) << text;
    EXPECT_FALSE(has(text, "heatmap.png")) << text;
}

// One frame of `body` in the harness's context without Dear ImGui's log (logging, as
// ImGuiHarness::frame does to capture text, makes every clipper lay out all its rows). Returns
// the rows that the clipper of the table `table` had laid out, as Dear ImGui's own debug log of
// clippers tells them ("Clipper: Step(): display 0 to 31.").
int rowsLaidOut(const std::function<void()>& body, const char* table) {
    ImGuiContext& g = *GImGui;
    const ImGuiDebugLogFlags flags = g.DebugLogFlags;
    // Into Dear ImGui's buffer only, not onto the terminal as well.
    g.DebugLogFlags = (flags | ImGuiDebugLogFlags_EventClipper) & ~ImGuiDebugLogFlags_OutputToTTY;
    // Both, as Dear ImGui's own log window clears them: the index holds offsets into the buffer.
    g.DebugLogBuf.clear();
    g.DebugLogIndex.clear();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("Harness", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings);
    body();
    ImGui::End();
    ImGui::Render();
    g.DebugLogFlags = flags;
    std::istringstream log(g.DebugLogBuf.c_str());
    std::string line;
    bool inside = false, seen = false;
    int rows = 0;
    while (std::getline(log, line)) {
        if (has(line, "Clipper: Begin(")) {
            inside = has(line, std::string("/") + table + "_");
            seen |= inside;
        }
        int from = 0, to = 0;
        if (inside &&
            std::sscanf(line.c_str(), "%*[^:]: Step(): display %d to %d.", &from, &to) == 2)
            rows += to - from;
    }
    return seen ? rows : -1;
}

TEST(SummaryLong, OnlyTheRowsInSightAreLaidOutAndTheSummariesAreMadeOnce) {
    // 20,000 objects of one observation each.
    analysis::Result r;
    r.runFolder = "/nonexistent/run";
    r.tracking = true;
    r.fps = 25.0;
    for (int i = 1; i <= 20000; ++i) {
        r.processedFrames.push_back(i);
        r.trajectories.push_back(point(i, i, 10, 10, 10000.0f + i, 0));
    }
    chart::createContext();
    uitest::ImGuiHarness harness{ImVec2(2200.0f, 900.0f)};
    ProjectState state;
    VideoEngine video;
    ResultsViewer viewer;
    const auto body = [&] { viewer.drawUI(state, video); };
    state.publish(r);
    harness.frame(body);
    ASSERT_TRUE(uitest::clickItem(
        harness, body, uitest::itemId(uitest::windowNamed("Harness"), {"ResultTabs", "Summary"})));
    EXPECT_TRUE(has(harness.frame(body), "20000 of 20000 objects"));
    // The table is some 700 pixels high: about 30 rows of 21 pixels are in sight.
    for (int i = 0; i < 3; ++i)
        rowsLaidOut(body, "ObjectSummary");
    const int top = rowsLaidOut(body, "ObjectSummary");
    EXPECT_GT(top, 10);
    EXPECT_LT(top, 60);

    // Scrolled to the end, the same.
    ImGuiTable* table = tableNamed("ObjectSummary");
    ASSERT_NE(table, nullptr);
    ImGui::SetScrollY(table->InnerWindow, table->InnerWindow->ScrollMax.y + 1e6f);
    rowsLaidOut(body, "ObjectSummary");
    EXPECT_LT(rowsLaidOut(body, "ObjectSummary"), 60);
    EXPECT_GT(table->InnerWindow->Scroll.y, 20000.0f * 10);
    EXPECT_EQ(viewer.summariesMade, 1); // once per result, however many frames
    viewer.cleanup();
    chart::destroyContext();
}

// --- Rendered for real ---------------------------------------------------------------------------

std::string shotPath(const char* name) {
    const char* folder = std::getenv("PELLORIN_RESULTS_SHOTS");
    return folder ? (fs::path(folder) / name).string() : std::string();
}

// The screen rectangles of the user textures (not the font atlas) the last frame drew, in the
// order they were drawn.
std::vector<std::pair<ImTextureID, cv::Rect>> drawnTextures() {
    std::vector<std::pair<ImTextureID, cv::Rect>> found;
    const ImDrawData* data = ImGui::GetDrawData();
    for (const ImDrawList* list : data->CmdLists)
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            if (cmd.TexRef._TexData != nullptr || cmd.ElemCount == 0 || cmd.UserCallback)
                continue;
            ImRect box(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
            for (unsigned i = 0; i < cmd.ElemCount; ++i)
                box.Add(list->VtxBuffer[cmd.VtxOffset + list->IdxBuffer[cmd.IdxOffset + i]].pos);
            found.emplace_back(cmd.TexRef._TexID,
                               cv::Rect(cv::Point(static_cast<int>(std::lround(box.Min.x)),
                                                  static_cast<int>(std::lround(box.Min.y))),
                                        cv::Point(static_cast<int>(std::lround(box.Max.x)),
                                                  static_cast<int>(std::lround(box.Max.y)))));
        }
    return found;
}

TEST(SummaryRender, TheRunsPicturesShowAsTheirFilesHoldThem) {
    // A real tracking run: a white square crossing a 320 x 240 frame and its pictures.
    fixtures::TempDir dir;
    const fs::path clip = dir / "square.avi";
    fixtures::writeMovingSquare(clip, 40, cv::Size(320, 240), 10, 100, 6, 24);
    std::atomic<bool> cancel{false};
    analysis::Result result =
        analysis::run(clip.string(), fixtures::whiteObjects(), {}, true, false, cancel, nullptr);
    const fs::path folder = result.runFolder;
    const cv::Mat heatmap = cv::imread((folder / "heatmap.png").string());
    const cv::Mat paths = cv::imread((folder / "trajectories.png").string());
    ASSERT_FALSE(heatmap.empty());
    ASSERT_FALSE(paths.empty());

    fixtures::GlWindow gl(1400, 900, true);
    ASSERT_TRUE(gl.ok()) << gl.error();
    uitest::RealFrames frames(gl);
    ASSERT_TRUE(frames.ready());
    chart::createContext();
    ProjectState state;
    VideoEngine video;
    state.settings.scale = analysis::Scale{12.4, "cm"};
    state.publish(std::move(result));
    ResultsViewer viewer;
    bool open = true;
    const auto body = [&] {
        if (open) {
            ImGui::PushID("ResultTabs");
            ImGui::ActivateItemByID(ImGui::GetID("Summary"));
            ImGui::PopID();
            open = false;
        }
        viewer.drawUI(state, video);
    };
    const cv::Mat shot = frames.render(body, 6);
    if (const std::string path = shotPath("summary.png"); !path.empty())
        cv::imwrite(path, shot);
    const auto textures = drawnTextures();
    ASSERT_EQ(textures.size(), 2u) << "the heatmap and the trajectories";
    struct Expected {
        const char* what;
        const cv::Mat& file;
    };
    const Expected expected[] = {{"heatmap.png, above", heatmap}, {"trajectories.png", paths}};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(expected[i].what);
        const cv::Rect r = textures[i].second;
        const cv::Mat& file = expected[i].file;
        // Its own shape, fitted; the colours of its file in place (a picture swapped with the
        // other, mirrored, or with red and blue exchanged differs by far more).
        EXPECT_NEAR(static_cast<double>(r.width) / r.height,
                    static_cast<double>(file.cols) / file.rows, 0.02);
        ASSERT_TRUE((r & cv::Rect(0, 0, shot.cols, shot.rows)) == r);
        cv::Mat scaled;
        cv::resize(file, scaled, r.size(), 0, 0, cv::INTER_AREA);
        cv::Mat diff;
        cv::absdiff(shot(r), scaled, diff);
        EXPECT_LT(cv::mean(diff)[0] + cv::mean(diff)[1] + cv::mean(diff)[2], 3 * 8.0);
        // Where the file is strongly coloured (red and blue far apart: the path's teal, the
        // colour map's purple and yellow), the screen has those colours and not their mirror
        // image with red and blue exchanged.
        std::vector<cv::Mat> bgr;
        cv::split(scaled, bgr);
        cv::Mat coloured;
        cv::absdiff(bgr[0], bgr[2], coloured);
        coloured = coloured > 80;
        ASSERT_GT(cv::countNonZero(coloured), 50);
        cv::Mat swapped;
        cv::cvtColor(scaled, swapped, cv::COLOR_BGR2RGB);
        const cv::Scalar same = cv::mean(diff, coloured);
        cv::absdiff(shot(r), swapped, diff);
        const cv::Scalar mirrored = cv::mean(diff, coloured);
        EXPECT_LT(same[0] + same[1] + same[2], 3 * 20.0);
        EXPECT_GT(mirrored[0] + mirrored[1] + mirrored[2], 3 * 40.0);
    }
    // The textures go with the panel's clean-up.
    const GLuint name = static_cast<GLuint>(textures[0].first);
    EXPECT_TRUE(glIsTexture(name));
    viewer.cleanup();
    EXPECT_FALSE(glIsTexture(name));
    chart::destroyContext();
}

} // namespace

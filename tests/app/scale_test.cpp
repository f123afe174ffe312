// The scale from end to end in the whole window, in-process with the six real panels over a real
// display texture (OpenGL 3.3 core context under Xvfb) and injected mouse and keys: a line dragged
// on the "Regions" preview and its length typed set the project's scale, Ctrl+S's save writes it
// into the project file, a tracking run started with its button carries it into its own
// project.json and its summaries, and a scale typed later reaches the run folder's summaries
// through "Write CSV files again" and the "Summary" tab without running again.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "analysis/analysis.h"
#include "app/app.h"
#include "tests/support/fixtures.h"
#include "tests/support/gl_window.h"
#include "tests/ui/panel_driver.h"
#include "tests/ui/panel_probe.h"
#include "ui/panels/roi_tracker.h"

namespace {

namespace fs = std::filesystem;

// The rows of a CSV file of numbers (empty fields as NaN), by column name.
std::vector<std::map<std::string, double>> readCsv(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::vector<std::string> names;
    std::vector<std::map<std::string, double>> rows;
    const auto fields = [](const std::string& text) {
        std::vector<std::string> out;
        std::stringstream s(text);
        std::string field;
        while (std::getline(s, field, ','))
            out.push_back(field);
        if (!text.empty() && text.back() == ',')
            out.emplace_back();
        return out;
    };
    if (std::getline(in, line))
        names = fields(line);
    while (std::getline(in, line)) {
        const std::vector<std::string> values = fields(line);
        std::map<std::string, double> row;
        for (std::size_t i = 0; i < names.size() && i < values.size(); ++i)
            row[names[i]] = values[i].empty() ? NAN : std::stod(values[i]);
        rows.push_back(row);
    }
    return rows;
}

std::string headerOf(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

class ScaleInTheWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gl.ok()) << gl.error();
        for (std::unique_ptr<IModule>& panel : makePanels())
            app.registerModule(std::move(panel));
        app.init();
        // A 20-pixel white square moving right 4 pixels a frame for 30 frames: its path is
        // 29 x 4 = 116 pixels. Found by a project of white objects (no scale in it).
        fixtures::writeMovingSquare(clip, 30, cv::Size(320, 120), 10, 40, 4, 20);
        analysis::saveProject(start.string(), clip.string(), fixtures::whiteObjects(), {});
        ASSERT_TRUE(app.loadProject(start.string())) << app.state.error;
        ASSERT_EQ(app.state.settings.scale.pixelsPerUnit, 0.0);
        app.selectModule(3); // "Regions"
        driver.frame();
        driver.frame();
    }
    void TearDown() override { app.cleanup(); }

    // Where the preview shows image pixel (x, y) of the clip.
    ImVec2 at(float x, float y) {
        driver.frame();
        const ImagePlacement shown =
            uitest::shownImage(static_cast<ImTextureID>(app.video.getTextureID()), 320);
        EXPECT_GE(shown.scale, 1.0f);
        return uitest::screenOf(shown, x, y);
    }
    void typeInto(const char* window, const char* label, const char* text) {
        driver.click(window, {}, label);
        ImGuiIO& io = ImGui::GetIO();
        io.AddKeyEvent(ImGuiMod_Ctrl, true);
        io.AddKeyEvent(ImGuiKey_A, true);
        driver.frame();
        io.AddKeyEvent(ImGuiKey_A, false);
        io.AddKeyEvent(ImGuiMod_Ctrl, false);
        driver.frame();
        driver.typeText(text);
    }
    // A click on an item of the "Analysis" window reached through string ids (tab bar, tab).
    void clickInAnalysis(std::initializer_list<uitest::IdPart> path) {
        driver.frame();
        ImGuiWindow* analysisWindow = uitest::windowNamed("Analysis");
        ASSERT_NE(analysisWindow, nullptr);
        ASSERT_TRUE(uitest::clickItem(harness, body, uitest::itemId(analysisWindow, path)));
        driver.frame();
    }
    // Waits for the run the window started and lets the window take its result.
    void finishRun() {
        ASSERT_NE(app.state.job, Idle) << "no run started";
        app.state.pending.wait();
        for (int i = 0; i < 10 && app.state.job != Idle; ++i)
            driver.frame();
        ASSERT_EQ(app.state.job, Idle);
        ASSERT_TRUE(app.state.result.has_value()) << app.popupMessage;
    }

    fixtures::GlWindow gl;
    fixtures::TempDir dir;
    fs::path clip = dir / "square.avi";
    fs::path start = dir / "start.json";
    uitest::ImGuiHarness harness{ImVec2(1440.0f, 900.0f)};
    App app{gl.window()};
    std::function<void()> body = [this] {
        app.update();
        app.drawUI();
    };
    uitest::PanelDriver driver{harness, body};
};

TEST_F(ScaleInTheWindow, ALineTypedAndSavedReachesTheProjectFileAndTheRunsSummaries) {
    // The line over 200 pixels of the frame, called 5 cm: 40 pixels per cm.
    driver.click("RegionControls", {}, "Draw scale line");
    driver.drag(at(10, 100), at(210, 100));
    EXPECT_TRUE(app.state.regions.empty());
    typeInto("RegionControls", "##length", "5");
    driver.choose("RegionControls", {}, "##unit", 1, "cm");
    driver.click("RegionControls", {}, "Set scale");
    ASSERT_EQ(app.state.settings.scale.pixelsPerUnit, 40.0);
    ASSERT_EQ(app.state.settings.scale.unit, "cm");
    EXPECT_NE(driver.frame().find("1 cm = 40 px"), std::string::npos);

    // Saved as Ctrl+S saves: the dialog's answer arrives in the mailbox.
    const fs::path saved = dir / "scaled.pellorin.json";
    {
        std::lock_guard<std::mutex> lock(app.mailbox->mutex);
        app.mailbox->selections.push_back({App::SaveProject, saved.string(), ""});
    }
    driver.frame();
    ASSERT_EQ(app.state.status, "Project saved") << app.popupMessage;
    EXPECT_NE(fixtures::readText(saved).find("\"scale\""), std::string::npos);
    std::string video;
    analysis::Settings loaded;
    std::vector<analysis::Region> regions;
    analysis::loadProject(saved.string(), video, loaded, regions);
    EXPECT_EQ(loaded.scale.pixelsPerUnit, 40.0);
    EXPECT_EQ(loaded.scale.unit, "cm");

    // A tracking run started with its button carries the scale into its folder.
    app.selectModule(4);
    driver.frame();
    driver.click("TrackingControls", {}, "Run object tracking");
    finishRun();
    const fs::path run = app.state.result->runFolder;
    analysis::loadProject((run / "project.json").string(), video, loaded, regions);
    EXPECT_EQ(loaded.scale.pixelsPerUnit, 40.0);
    EXPECT_EQ(loaded.scale.unit, "cm");
    std::vector<std::map<std::string, double>> objects = readCsv(run / "object_summary.csv");
    ASSERT_EQ(objects.size(), 1u) << headerOf(run / "object_summary.csv");
    EXPECT_NEAR(objects[0]["path_length_px"], 116.0, 1.0);
    EXPECT_NEAR(objects[0]["path_length_cm"], objects[0]["path_length_px"] / 40.0, 1e-9);
    EXPECT_NEAR(objects[0]["mean_area_cm2"], objects[0]["mean_area_px2"] / 1600.0, 1e-9);
    std::vector<std::map<std::string, double>> regionRows = readCsv(run / "region_summary.csv");
    ASSERT_EQ(regionRows.size(), 1u);
    EXPECT_NEAR(regionRows[0]["path_length_cm"], objects[0]["path_length_cm"], 1e-9);

    // A scale typed afterwards, in inches: written into the summaries by "Write CSV files
    // again", shown in "Summary", and the run's own project.json stays as the run wrote it.
    app.selectModule(3);
    driver.frame();
    typeInto("RegionControls", "##pixels", "101.6");
    driver.choose("RegionControls", {}, "##unit", 3, "in");
    driver.click("RegionControls", {}, "Set##pixels");
    ASSERT_EQ(app.state.settings.scale.unit, "in");
    app.selectModule(5);
    driver.frame();
    clickInAnalysis({"ResultTabs", "Summary"});
    std::string text = driver.frame();
    EXPECT_NE(text.find("Scale: 1 in = 101.6 px"), std::string::npos) << text;
    EXPECT_NE(text.find("Path\n(in)"), std::string::npos) << text;
    EXPECT_NE(text.find("written with 1 cm = 40 px"), std::string::npos) << text;
    clickInAnalysis({"ResultTabs", "Export & settings"});
    clickInAnalysis({"ResultTabs", "Export & settings", "Write CSV files again"});
    EXPECT_EQ(app.state.status, "CSV files saved") << app.popupMessage;
    objects = readCsv(run / "object_summary.csv");
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].count("path_length_cm"), 0u) << headerOf(run / "object_summary.csv");
    EXPECT_NEAR(objects[0]["path_length_in"], objects[0]["path_length_px"] / 101.6, 1e-9);
    EXPECT_NE(headerOf(run / "region_summary.csv").find("path_length_in"), std::string::npos);
    analysis::loadProject((run / "project.json").string(), video, loaded, regions);
    EXPECT_EQ(loaded.scale.unit, "cm");
    clickInAnalysis({"ResultTabs", "Summary"});
    text = driver.frame();
    EXPECT_EQ(text.find("written with"), std::string::npos) << text;
}

} // namespace

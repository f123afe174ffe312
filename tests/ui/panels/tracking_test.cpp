// The "Object tracking" panel on generated clips whose objects are known, with a real display
// texture (OpenGL 3.3 core context under Xvfb) and injected mouse input: when the live preview
// keeps its identities and when it restarts, trail pruning, the hints, markers and labels on
// exact pixels, the settings write-back and what a running job disables. Last, both drawing
// panels rendered for real on a recorded clip, for a look at the pictures.
#include <atomic>
#include <cfloat>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "analysis/analysis.h"
#include "state/project_state.h"
#include "tests/support/fixtures.h"
#include "tests/support/gl_window.h"
#include "tests/ui/frame_harness.h"
#include "tests/ui/panel_probe.h"
#include "tests/ui/real_frame.h"
#include "ui/panels/object_tracker.h"
#include "ui/panels/roi_tracker.h"
#include "ui/ui.h"
#include "video/video_engine.h"

namespace {

using uitest::ImGuiHarness;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The clip: 200 x 150, 140 frames, light grey with 14 x 14 black squares, which the default
// colour range (value up to 140) picks out:
//   A at (10 + f, 20), in every frame, moving right one pixel per frame;
//   B at (100, 60), still, in frames 0 to 59 only;
//   C at (170 - (f - 20), 110), from frame 20 on, moving left.
// A contour through the pixel centres of a 14-pixel square has its centroid 6.5 pixels in.
constexpr int kFrames = 140;
constexpr int kSide = 14;
cv::Point2f centreA(int f) {
    return {10.0f + f + 6.5f, 26.5f};
}
cv::Point2f centreB() {
    return {106.5f, 66.5f};
}
cv::Point2f centreC(int f) {
    return {170.0f - (f - 20) + 6.5f, 116.5f};
}

void paintClipFrame(int f, cv::Mat& image) {
    image.setTo(cv::Scalar(200, 200, 200));
    const cv::Scalar black(0, 0, 0);
    cv::rectangle(image, cv::Rect(10 + f, 20, kSide, kSide), black, cv::FILLED);
    if (f < 60)
        cv::rectangle(image, cv::Rect(100, 60, kSide, kSide), black, cv::FILLED);
    if (f >= 20)
        cv::rectangle(image, cv::Rect(170 - (f - 20), 110, kSide, kSide), black, cv::FILLED);
}

class TrackingPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gl.ok()) << gl.error();
        clip = dir / "clip.avi";
        fixtures::writeVideo(clip, kFrames, cv::Size(200, 150), 25.0, paintClipFrame);
        ASSERT_TRUE(video.loadVideo(clip.string()));
        state.resetForVideo(clip.string(), video.getTotalFrames(), video.getFPS(), video.getWidth(),
                            video.getHeight());
    }
    void TearDown() override {
        state.cancelAndWait();
        video.unload();
    }

    // Draws the panel once on frame f.
    const std::string& show(int f) {
        state.currentFrame = f;
        return text = harness.frame(body);
    }
    // Steps one frame at a time from `from` to `to`, both included.
    void follow(int from, int to) {
        for (int f = from; f <= to; ++f)
            show(f);
    }
    // The id whose trail ends at frame f within 2 pixels of `at`; -1 when none does.
    int idAt(cv::Point2f at, int f) const {
        for (const auto& [id, points] : panel.trails) {
            const analysis::Trajectory& last = points.back();
            if (last.frame == f && std::abs(last.x - at.x) <= 2.0f &&
                std::abs(last.y - at.y) <= 2.0f)
                return id;
        }
        return -1;
    }
    // The preview restarted on frame f: every trail is that frame's point alone, and the ids
    // run from 1.
    bool freshAt(int f) const {
        int expectedId = 1;
        for (const auto& [id, points] : panel.trails)
            if (id != expectedId++ || points.size() != 1 || points[0].frame != f)
                return false;
        return panel.previewFrame == f && panel.tracker.nextId == expectedId;
    }
    ImGuiID controlId(std::initializer_list<uitest::IdPart> path) {
        ImGuiWindow* controls = uitest::findChildWindow("TrackingControls");
        EXPECT_NE(controls, nullptr);
        return controls == nullptr ? 0 : uitest::itemId(controls, path);
    }
    cv::Mat uploaded() const {
        cv::Mat bgr;
        cv::cvtColor(fixtures::readTexture(video.getTextureID()), bgr, cv::COLOR_RGBA2BGR);
        return bgr;
    }

    fixtures::GlWindow gl;
    fixtures::TempDir dir;
    std::filesystem::path clip;
    VideoEngine video;
    ProjectState state;
    ImGuiHarness harness{ImVec2(1200.0f, 1100.0f)}; // tall enough for the whole column
    ObjectTracker panel;
    std::function<void()> body = [this] { panel.drawUI(state, video); };
    std::string text;
};

TEST_F(TrackingPanelTest, TheFirstFrameIsTrackedWithIdsFromOne) {
    show(30);
    EXPECT_TRUE(freshAt(30));
    EXPECT_EQ(panel.trails.size(), 3u);
    EXPECT_NE(idAt(centreA(30), 30), -1);
    EXPECT_NE(idAt(centreB(), 30), -1);
    EXPECT_NE(idAt(centreC(30), 30), -1);
    EXPECT_EQ(panel.seenRevision, state.previewRevision);
}

TEST_F(TrackingPanelTest, ForwardUpToThirtyFramesKeepsTheTracksAndAnythingElseRestarts) {
    struct Case {
        const char* what;
        int from, to;
        bool restarts;
    };
    const Case cases[] = {
        {"one step forward", 100, 101, false},     {"the same frame again", 100, 100, false},
        {"a jump of exactly 30", 100, 130, false}, {"a jump of 31", 100, 131, true},
        {"one step back", 100, 99, true},          {"back to the start", 100, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        panel = ObjectTracker();
        show(c.from);
        ASSERT_TRUE(freshAt(c.from));
        const int a = idAt(centreA(c.from), c.from);
        show(c.to);
        EXPECT_EQ(panel.previewFrame, c.to);
        if (c.restarts) {
            EXPECT_TRUE(freshAt(c.to));
        } else if (c.to != c.from) {
            EXPECT_FALSE(freshAt(c.to));
        }
        if (!c.restarts) {
            // A keeps its id, and its trail holds both frames (within the 30-frame window).
            EXPECT_EQ(idAt(centreA(c.to), c.to), a);
            const auto& trail = panel.trails.at(a);
            EXPECT_EQ(trail.front().frame, c.from);
            EXPECT_EQ(trail.back().frame, c.to);
        }
    }
}

TEST_F(TrackingPanelTest, SteppingBackGivesTheObjectsOfThatFrameIdsFromOne) {
    show(15); // A and B
    const int a = idAt(centreA(15), 15);
    ASSERT_NE(a, -1);
    follow(16, 61); // C appears at 20 and takes the next id; B leaves at 60
    EXPECT_EQ(idAt(centreC(61), 61), 3);
    EXPECT_EQ(idAt(centreA(61), 61), a);
    show(60);
    EXPECT_TRUE(freshAt(60));
    EXPECT_EQ(panel.trails.size(), 2u); // A and C only
    EXPECT_LE(idAt(centreC(60), 60), 2);
    show(61);
    EXPECT_FALSE(freshAt(61)); // and forward from there keeps them again
    EXPECT_LE(idAt(centreC(61), 61), 2);
}

TEST_F(TrackingPanelTest, TrailsKeepTheLastTrailFramesAndEmptyTrailsAreDropped) {
    show(50);
    const int b = idAt(centreB(), 50);
    ASSERT_NE(b, -1);
    for (int f = 51; f <= 100; ++f) {
        SCOPED_TRACE(f);
        show(f);
        // B was last seen at 59: its trail lasts while 59 >= f - 30.
        EXPECT_EQ(panel.trails.count(b), f <= 89 ? 1u : 0u);
        for (const auto& [id, points] : panel.trails) {
            EXPECT_GE(points.front().frame, f - 30);
            for (std::size_t i = 1; i < points.size(); ++i)
                EXPECT_LT(points[i - 1].frame, points[i].frame);
        }
    }
    // On frame 100 A's trail holds frames 70 to 100; frame 69 is gone.
    const auto& a = panel.trails.at(idAt(centreA(100), 100));
    EXPECT_EQ(a.front().frame, 70);
    EXPECT_EQ(a.size(), 31u);

    // A shorter window prunes on the next drawn frame, with no new tracking step.
    panel.trailFrames = 5;
    show(100);
    EXPECT_EQ(panel.trails.at(idAt(centreA(100), 100)).front().frame, 95);
}

TEST_F(TrackingPanelTest, ASliderChangeOrTheResetButtonRestartsOnTheSameFrame) {
    struct Case {
        const char* what;
        const char* item;
        bool edits; // the click edits the project (and bumps previewRevision)
    };
    const Case cases[] = {
        {"the match distance", "##distance", true},
        {"the frames a missing object is kept", "##lost", true},
        {"the sampling step", nullptr, true},
        {"Reset preview tracks", "Reset preview tracks", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        panel = ObjectTracker();
        follow(20, 25);
        ASSERT_FALSE(freshAt(25));
        const std::uint64_t before = state.previewRevision;
        if (c.item != nullptr) {
            ASSERT_TRUE(uitest::clickItem(harness, body, controlId({c.item})));
        } else {
            state.settings.frameStep = 2; // an edit through another control or panel
            state.changed(false);
            show(25);
        }
        EXPECT_TRUE(freshAt(25));
        EXPECT_EQ(panel.trails.size(), 3u);
        EXPECT_EQ(state.previewRevision, before + (c.edits ? 1 : 0));
        EXPECT_EQ(panel.seenRevision, state.previewRevision);
    }
    // The clicks landed in the middle of each slider's range.
    EXPECT_NEAR(state.settings.matchDistance, 250.0, 10.0);
    EXPECT_NEAR(state.settings.maxLostFrames, 60, 3);
}

TEST_F(TrackingPanelTest, WithoutATrainedModelTheBackgroundSourceShowsAHint) {
    state.settings.source = analysis::BackgroundModel;
    state.changed(false);
    const char* hint =
        "Train the background model for a live preview. A batch run trains it automatically.";
    for (int f = 30; f <= 32; ++f) {
        EXPECT_TRUE(contains(show(f), hint)) << text;
        EXPECT_TRUE(panel.trails.empty());
        EXPECT_EQ(panel.previewFrame, -1); // restarted again on every drawn frame
    }
    // A model trained on the empty background: the squares are foreground.
    cv::Mat background(150, 200, CV_8UC3, cv::Scalar(200, 200, 200)), scratch;
    cv::Ptr<cv::BackgroundSubtractor> model = cv::createBackgroundSubtractorMOG2(500, 16.0, true);
    for (int i = 0; i < 20; ++i)
        model->apply(background, scratch, -1.0);
    state.model = model;
    state.changed(false); // as installing a trained model does
    EXPECT_FALSE(contains(show(33), hint));
    EXPECT_TRUE(freshAt(33));
    EXPECT_NE(idAt(centreA(33), 33), -1);
}

TEST_F(TrackingPanelTest, AFailingStepShowsItsMessageAndTriesTheSameFrameAgain) {
    follow(40, 42);
    const int a = idAt(centreA(42), 42);
    // A region that does not fit the frame, as nothing validates in the preview (put there
    // without an edit, so the preview does not restart).
    analysis::Region outside;
    outside.id = 1;
    outside.x = 150;
    outside.y = 100;
    outside.width = 100;
    outside.height = 100;
    state.regions.push_back(outside);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_TRUE(contains(show(43), "Region is outside the mask.")) << text;
        EXPECT_EQ(panel.previewFrame, 42);
        EXPECT_EQ(panel.tracker.lastFrame, 42);
        EXPECT_EQ(idAt(centreA(42), 42), a); // trails stay, pruned to frame 43
    }
    state.regions.clear();
    EXPECT_FALSE(contains(show(43), "Region is outside the mask."));
    EXPECT_EQ(panel.previewFrame, 43);
    EXPECT_EQ(idAt(centreA(43), 43), a);
}

TEST_F(TrackingPanelTest, MarkersLabelsAndTrailsLandOnTheirPixels) {
    // Trails put in place by hand on frame 100 (already tracked, so only drawing happens).
    auto point = [](int id, int frame, float x, float y) {
        analysis::Trajectory t;
        t.id = id;
        t.frame = frame;
        t.x = x;
        t.y = y;
        return t;
    };
    struct Case {
        const char* what;
        bool showTrails;
    };
    for (const Case& c : {Case{"trails shown", true}, Case{"trails hidden", false}}) {
        SCOPED_TRACE(c.what);
        analysis::Region region;
        region.id = 2;
        region.x = 4;
        region.y = 5;
        region.width = 50;
        region.height = 40;
        state.regions = {region};
        panel.showTrails = c.showTrails;
        panel.trailFrames = 30;
        panel.previewFrame = 100;
        panel.seenRevision = state.previewRevision;
        panel.trails = {
            // Found now: halves go to the even neighbour, so (100.5, 40.5) is pixel (100, 40).
            {1,
             {point(1, 98, 20.5f, 30.5f), point(1, 99, 41.5f, 30.5f),
              point(1, 100, 100.5f, 40.5f)}},
            {2, {point(2, 99, 150.0f, 100.0f)}},                             // one point, not now
            {3, {point(3, 97, 60.5f, 120.5f), point(3, 99, 61.5f, 121.5f)}}, // missed now
            {4, {point(4, 60, 5.0f, 5.0f), point(4, 69, 5.0f, 5.0f)}},       // all too old
            {5,
             {point(5, 69, 10.0f, 10.0f), point(5, 70, 10.5f, 140.5f),
              point(5, 100, 30.5f, 140.49f)}},
        };
        show(100);
        cv::Mat expected = video.getFrame(100).clone();
        cv::rectangle(expected, cv::Rect(4, 5, 50, 40), ui::regionBGR(2), 2, cv::LINE_8);
        auto line = [&](int id, std::vector<cv::Point> points) {
            if (c.showTrails)
                cv::polylines(expected, points, false, ui::regionBGR(id), 2, cv::LINE_8);
        };
        auto marker = [&](int id, cv::Point centre, cv::Point label) {
            cv::circle(expected, centre, 7, ui::regionBGR(id), 2, cv::LINE_8);
            cv::putText(expected, std::to_string(id), label, cv::FONT_HERSHEY_SIMPLEX, 0.5,
                        ui::regionBGR(id), 1, cv::LINE_8, false);
        };
        line(1, {{20, 30}, {42, 30}, {100, 40}});
        marker(1, {100, 40}, {110, 35});
        line(3, {{60, 120}, {62, 122}});
        line(5, {{10, 140}, {30, 140}}); // frame 69's point (10, 10) has left the trail
        marker(5, {30, 140}, {40, 135});
        EXPECT_EQ(cv::norm(uploaded(), expected, cv::NORM_INF), 0);

        EXPECT_EQ(panel.trails.count(4), 0u);
        EXPECT_EQ(panel.trails.at(5).size(), 2u);
        EXPECT_EQ(panel.trails.at(2).size(), 1u);
        EXPECT_EQ(panel.previewFrame, 100);
    }
}

TEST_F(TrackingPanelTest, TheSettingsAreShownAndHeldInSinglePrecision) {
    state.settings.matchDistance = 50.3; // as read from a project file
    show(0);
    EXPECT_EQ(state.settings.matchDistance, static_cast<double>(50.3f));
    EXPECT_TRUE(contains(text, "Scope: full video frame")) << text;
    for (const char* line :
         {"Tracking settings", "Maximum match distance (px)", "Keep missing objects (frames)",
          "Matching uses predicted movement and assigns detections across all objects in each "
          "region.",
          "Analysis settings", "140 frames will be analyzed", "Save binary masks",
          "Run object tracking", "Live preview", "Show trails", "Trail 30 frames",
          "Reset preview tracks",
          "Preview follows the frames you view. Completed runs and their exports are available "
          "in Results."})
        EXPECT_TRUE(contains(text, line)) << line;

    // Out of the sliders' ranges from a project: shown and kept until the user moves them;
    // a distance beyond the float range is held at the largest float, still a valid setting.
    state.settings.maxLostFrames = 100000;
    state.settings.matchDistance = 1e300;
    analysis::Region region;
    region.id = 1;
    region.width = region.height = 10;
    state.regions = {region};
    show(0);
    EXPECT_EQ(state.settings.maxLostFrames, 100000);
    EXPECT_EQ(state.settings.matchDistance, static_cast<double>(FLT_MAX));
    EXPECT_NO_THROW(
        analysis::validate(state.settings, state.regions, state.frameCount, state.frameSize));
    EXPECT_TRUE(contains(text, "Scope: 1 selected region")) << text;
    EXPECT_TRUE(contains(text, "100000")) << text;
    EXPECT_EQ(state.previewRevision, 1u); // drawing alone is no edit (1 is the video's reset)
}

TEST_F(TrackingPanelTest, WhileAJobRunsOnlyThePreviewAndItsControlsWork) {
    follow(20, 22);
    state.job = BatchAnalysis; // as far as the panel can tell; nothing runs
    const analysis::Settings before = state.settings;
    const std::uint64_t revision = state.previewRevision;
    for (const char* item :
         {"##distance", "##lost", "##step", "Save binary masks", "Run object tracking"})
        ASSERT_TRUE(uitest::clickItem(harness, body, controlId({item}))) << item;
    EXPECT_EQ(state.settings.matchDistance, before.matchDistance);
    EXPECT_EQ(state.settings.maxLostFrames, before.maxLostFrames);
    EXPECT_EQ(state.settings.frameStep, before.frameStep);
    EXPECT_FALSE(state.saveMasks);
    EXPECT_EQ(state.previewRevision, revision);
    EXPECT_EQ(state.status, "Ready");

    ASSERT_TRUE(uitest::clickItem(harness, body, controlId({"Show trails"})));
    EXPECT_FALSE(panel.showTrails);
    ASSERT_TRUE(uitest::clickItem(harness, body, controlId({"##trails"})));
    EXPECT_NEAR(panel.trailFrames, 102, 4); // the middle of 5..200
    show(23);
    EXPECT_FALSE(freshAt(23)); // the preview keeps tracking
    ASSERT_TRUE(uitest::clickItem(harness, body, controlId({"Reset preview tracks"})));
    EXPECT_TRUE(freshAt(23));
    state.job = Idle;

    // With the job gone, the run button starts a tracking run without regions.
    ASSERT_TRUE(uitest::clickItem(harness, body, controlId({"Run object tracking"})));
    EXPECT_EQ(state.job, BatchAnalysis);
    EXPECT_EQ(state.status, "Analyzing video...");
}

TEST_F(TrackingPanelTest, AFrameThatDoesNotDecodeLeavesEverythingAsItWas) {
    follow(10, 12);
    const auto trails = panel.trails;
    show(kFrames + 5);
    EXPECT_FALSE(contains(text, "could not be decoded"));
    EXPECT_EQ(panel.previewFrame, 12);
    EXPECT_EQ(panel.trails.size(), trails.size());
    show(13);
    EXPECT_FALSE(freshAt(13));
}

// --- Both panels rendered for real on a recorded clip ------------------------------------------

// People walking in Debian's OpenCV examples. Set PELLORIN_PANEL_SHOTS to a folder to keep the
// pictures ("regions.png", "tracking.png", at two window sizes).
TEST(PanelPictures, RegionsAndTrackingOnARecordedClip) {
    const std::string clip = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
    if (!std::filesystem::exists(clip))
        GTEST_SKIP() << "no " << clip;
    const char* keep = std::getenv("PELLORIN_PANEL_SHOTS");
    struct Size {
        int width, height;
        const char* suffix;
    };
    // The shell's "Analysis" window in a 1280 x 800 and a 1600 x 1000 main window.
    for (const Size& size : {Size{1044, 706, "small"}, Size{1364, 906, "large"}}) {
        SCOPED_TRACE(size.suffix);
        fixtures::GlWindow gl(size.width, size.height, true);
        ASSERT_TRUE(gl.ok()) << gl.error();
        uitest::RealFrames frames(gl);
        ASSERT_TRUE(frames.ready());
        VideoEngine video;
        ASSERT_TRUE(video.loadVideo(clip));
        ProjectState state;
        state.resetForVideo(clip, video.getTotalFrames(), video.getFPS(), video.getWidth(),
                            video.getHeight());
        // The background model as "Train background" makes it (frames 0 to 99).
        const std::atomic<bool> cancel{false};
        state.model = analysis::trainBackground(clip, state.settings.background, cancel, {});
        ASSERT_FALSE(state.model.empty());
        state.settings.source = analysis::BackgroundModel;
        state.settings.minArea = 300.0;
        state.settings.morphology = {{cv::MORPH_OPEN, cv::MORPH_ELLIPSE, 3, 1, true},
                                     {cv::MORPH_CLOSE, cv::MORPH_ELLIPSE, 9, 2, true}};
        auto region = [](int id, int x, int y, int w, int h) {
            return analysis::Region{id, x, y, w, h};
        };
        state.regions = {region(1, 20, 200, 340, 360), region(2, 380, 120, 370, 440),
                         region(3, 300, 10, 200, 100)};
        state.changed(false);

        ROITracker regions;
        regions.seenRevision = state.previewRevision;
        regions.dragging = true; // a fourth region being dragged out
        regions.dragStart = cv::Point(560, 20);
        regions.dragEnd = cv::Point(740, 100);
        state.currentFrame = 120;
        const cv::Mat regionShot = frames.render([&] { regions.drawUI(state, video); });

        ObjectTracker tracking;
        cv::Mat trackingShot;
        for (int f = 100; f <= 130; f += 2) { // steps of two frames, as playback at 50 fps
            state.currentFrame = f;
            trackingShot = frames.render([&] { tracking.drawUI(state, video); }, 1);
        }
        trackingShot = frames.render([&] { tracking.drawUI(state, video); });
        EXPECT_GE(tracking.trails.size(), 3u);
        EXPECT_EQ(tracking.previewFrame, 130);
        // No regions and no model yet: the first-region hint and the model hint over the frame.
        state.regions.clear();
        state.model.release();
        state.changed(false);
        ROITracker empty;
        const cv::Mat firstShot = frames.render([&] { empty.drawUI(state, video); });
        const cv::Mat hintShot = frames.render([&] { tracking.drawUI(state, video); });
        EXPECT_TRUE(tracking.trails.empty());
        if (keep != nullptr) {
            const std::filesystem::path folder(keep);
            cv::imwrite((folder / (std::string("regions_empty_") + size.suffix + ".png")).string(),
                        firstShot);
            cv::imwrite((folder / (std::string("tracking_hint_") + size.suffix + ".png")).string(),
                        hintShot);
            cv::imwrite((folder / (std::string("regions_") + size.suffix + ".png")).string(),
                        regionShot);
            cv::imwrite((folder / (std::string("tracking_") + size.suffix + ".png")).string(),
                        trackingShot);
        }
        video.unload();
    }
}

} // namespace

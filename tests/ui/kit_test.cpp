// The interface kit driven in-process through Dear ImGui: theme values, region colours, text
// styles, the controls column's bounds, the fitted and centred image; and one real frame under
// Xvfb with SDL3, OpenGL 3.3 and both Dear ImGui backends, checked pixel by pixel.
#include "ui/ui.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "tests/support/fixtures.h"
#include "tests/ui/frame_harness.h"
#include "tests/ui/real_frame.h"
#include "video/video_engine.h"

namespace {

using uitest::ImGuiHarness;

void expectColor(const ImVec4& actual, const ImVec4& expected) {
    EXPECT_FLOAT_EQ(actual.x, expected.x);
    EXPECT_FLOAT_EQ(actual.y, expected.y);
    EXPECT_FLOAT_EQ(actual.z, expected.z);
    EXPECT_FLOAT_EQ(actual.w, expected.w);
}

// --- Theme -------------------------------------------------------------------------------------

TEST(Theme, SetsTheListedSizesAndKeepsEveryOtherDefault) {
    ImGuiHarness harness;
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImGuiStyle defaults;
    EXPECT_EQ(style.FontSizeBase, 16.0f);
    EXPECT_EQ(style.WindowPadding.x, 20.0f);
    EXPECT_EQ(style.WindowPadding.y, 18.0f);
    EXPECT_EQ(style.WindowRounding, 0.0f);
    EXPECT_EQ(style.WindowBorderSize, 0.0f);
    EXPECT_EQ(style.ChildRounding, 10.0f);
    EXPECT_EQ(style.ChildBorderSize, 1.0f);
    EXPECT_EQ(style.PopupRounding, 8.0f);
    EXPECT_EQ(style.FramePadding.x, 10.0f);
    EXPECT_EQ(style.FramePadding.y, 7.0f);
    EXPECT_EQ(style.FrameRounding, 6.0f);
    EXPECT_EQ(style.FrameBorderSize, 0.0f);
    EXPECT_EQ(style.ItemSpacing.x, 10.0f);
    EXPECT_EQ(style.ItemSpacing.y, 10.0f);
    EXPECT_EQ(style.GrabRounding, 5.0f);
    EXPECT_EQ(style.TabRounding, 6.0f);
    // A sample of members the theme leaves alone.
    EXPECT_EQ(style.ScrollbarSize, defaults.ScrollbarSize);
    EXPECT_EQ(style.IndentSpacing, defaults.IndentSpacing);
    EXPECT_EQ(style.ItemInnerSpacing.x, defaults.ItemInnerSpacing.x);
    EXPECT_EQ(style.PopupBorderSize, defaults.PopupBorderSize);
}

TEST(Theme, SetsTheListedColoursOverDearImGuisDarkOnes) {
    ImGuiHarness harness;
    const ImVec4 accent(0.27f, 0.82f, 0.68f, 1.0f);
    struct Case {
        ImGuiCol index;
        ImVec4 color;
    };
    const Case cases[] = {
        {ImGuiCol_Text, {0.91f, 0.94f, 0.96f, 1}},
        {ImGuiCol_TextDisabled, {0.55f, 0.62f, 0.69f, 1}},
        {ImGuiCol_WindowBg, {0.075f, 0.09f, 0.115f, 1}},
        {ImGuiCol_ChildBg, {0.092f, 0.111f, 0.14f, 1}},
        {ImGuiCol_PopupBg, {0.11f, 0.13f, 0.16f, 1}},
        {ImGuiCol_Border, {0.2f, 0.24f, 0.29f, 1}},
        {ImGuiCol_FrameBg, {0.14f, 0.17f, 0.21f, 1}},
        {ImGuiCol_FrameBgHovered, {0.19f, 0.24f, 0.28f, 1}},
        {ImGuiCol_FrameBgActive, {0.22f, 0.29f, 0.33f, 1}},
        {ImGuiCol_CheckMark, accent},
        {ImGuiCol_SliderGrab, {0.12f, 0.45f, 0.38f, 1}},
        {ImGuiCol_SliderGrabActive, {0.13f, 0.47f, 0.40f, 1}},
        {ImGuiCol_Button, {0.15f, 0.23f, 0.27f, 1}},
        {ImGuiCol_ButtonHovered, {0.19f, 0.36f, 0.37f, 1}},
        {ImGuiCol_ButtonActive, {0.2f, 0.44f, 0.41f, 1}},
        {ImGuiCol_Header, {0.14f, 0.29f, 0.29f, 1}},
        {ImGuiCol_HeaderHovered, {0.18f, 0.32f, 0.34f, 1}},
        {ImGuiCol_HeaderActive, {0.21f, 0.38f, 0.38f, 1}},
        {ImGuiCol_Tab, {0.14f, 0.17f, 0.21f, 1}},         // FrameBg
        {ImGuiCol_TabSelected, {0.14f, 0.29f, 0.29f, 1}}, // Header
        {ImGuiCol_PlotHistogram, accent},
    };
    ImGuiStyle dark;
    ImGui::StyleColorsDark(&dark);
    bool listed[ImGuiCol_COUNT] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(ImGui::GetStyleColorName(c.index));
        expectColor(ImGui::GetStyle().Colors[c.index], c.color);
        listed[c.index] = true;
    }
    for (int i = 0; i < ImGuiCol_COUNT; ++i) {
        if (listed[i])
            continue;
        SCOPED_TRACE(ImGui::GetStyleColorName(i));
        expectColor(ImGui::GetStyle().Colors[i], dark.Colors[i]);
    }
    expectColor(ui::accent, accent);
}

// A slider draws its value centred over the track and its grab under the text: the text must
// read on the grab as on the track (WCAG's 4.5:1 for body text), and the grab must stand apart
// from the track. The accent grab hid the digit it covered (1.7:1).
TEST(Theme, ASlidersValueReadsOverItsGrab) {
    ImGuiHarness harness;
    const auto luminance = [](const ImVec4& c) {
        const auto linear = [](float v) {
            return v <= 0.04045f ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(c.x) + 0.7152 * linear(c.y) + 0.0722 * linear(c.z);
    };
    const auto contrast = [&](const ImVec4& a, const ImVec4& b) {
        const double la = luminance(a), lb = luminance(b);
        return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
    };
    const ImVec4* colors = ImGui::GetStyle().Colors;
    for (ImGuiCol grab : {ImGuiCol_SliderGrab, ImGuiCol_SliderGrabActive}) {
        SCOPED_TRACE(ImGui::GetStyleColorName(grab));
        EXPECT_GE(contrast(colors[ImGuiCol_Text], colors[grab]), 4.5);
        for (ImGuiCol track : {ImGuiCol_FrameBg, ImGuiCol_FrameBgHovered, ImGuiCol_FrameBgActive})
            EXPECT_GE(contrast(colors[grab], colors[track]), 1.5)
                << ImGui::GetStyleColorName(track);
    }
}

// --- Colours -----------------------------------------------------------------------------------

TEST(RegionColors, IdsCycleThroughFourEntriesAndNonPositiveIdsTakeTheFirst) {
    const ImVec4 entries[4] = {
        {0.30f, 0.84f, 0.71f, 1.0f},
        {0.48f, 0.65f, 1.00f, 1.0f},
        {1.00f, 0.70f, 0.35f, 1.0f},
        {0.84f, 0.53f, 0.91f, 1.0f},
    };
    struct Case {
        int id;
        int entry;
    };
    const Case cases[] = {{0, 0}, {-3, 0}, {1, 0}, {2, 1}, {3, 2},       {4, 3},
                          {5, 0}, {6, 1},  {8, 3}, {9, 0}, {INT_MIN, 0}, {INT_MAX, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        expectColor(ui::regionColor(c.id), entries[c.entry]);
    }
}

TEST(RegionColors, BgrScalarsAreTheSameColoursOnTheByteScale) {
    // Each channel is the float product channel * 255 widened to double, so the values are the
    // single-precision ones: 0.71f * 255 = 181.0499878..., 0.84f * 255 = 214.1999969...
    const cv::Scalar one = ui::regionBGR(1);
    EXPECT_NEAR(one[0], 181.0499878, 1e-6);
    EXPECT_NEAR(one[1], 214.1999969, 1e-6);
    EXPECT_EQ(one[2], 76.5);
    EXPECT_EQ(one[0], static_cast<double>(0.71f * 255.0f));
    EXPECT_EQ(one[1], static_cast<double>(0.84f * 255.0f));

    const cv::Scalar two = ui::regionBGR(2); // (255, 165.75, 122.4) to single precision
    EXPECT_EQ(two[0], 255.0);
    EXPECT_NEAR(two[1], 165.75, 1e-5);
    EXPECT_NEAR(two[2], 122.4, 1e-5);
    EXPECT_EQ(two[2], static_cast<double>(0.48f * 255.0f));

    for (int id : {-1, 0, 1, 2, 3, 4, 7}) {
        SCOPED_TRACE(id);
        const ImVec4 c = ui::regionColor(id);
        const cv::Scalar bgr = ui::regionBGR(id);
        EXPECT_EQ(bgr[0], static_cast<double>(c.z * 255.0f));
        EXPECT_EQ(bgr[1], static_cast<double>(c.y * 255.0f));
        EXPECT_EQ(bgr[2], static_cast<double>(c.x * 255.0f));
        EXPECT_EQ(bgr[3], 0.0);
    }
}

// --- Text styles -------------------------------------------------------------------------------

TEST(TextStyles, TextsAreShownAsTheyStand) {
    ImGuiHarness harness;
    const std::string text = harness.frame([] {
        ui::heading("Color detection", "Pick a range of %s and %d");
        ui::hint("Frame %d of %s is 100% done");
        ui::section("Preview");
    });
    EXPECT_NE(text.find("Color detection"), std::string::npos) << text;
    EXPECT_NE(text.find("Pick a range of %s and %d"), std::string::npos) << text;
    EXPECT_NE(text.find("Frame %d of %s is 100% done"), std::string::npos) << text;
    EXPECT_NE(text.find("Preview"), std::string::npos) << text;
}

TEST(TextStyles, HeadingTitleIsLargeAndSubtitleDimmed) {
    ImGuiHarness harness;
    float titleHeight = 0.0f;
    float hintHeight = 0.0f;
    ImU32 hintColor = 0;
    harness.frame([&] {
        // The title is the first item: its height is the line height at size 25.
        ImGui::PushFont(nullptr, 25.0f);
        const float large = ImGui::GetFontSize();
        ImGui::PopFont();
        const float y0 = ImGui::GetCursorPosY();
        ui::heading("Title", "Subtitle");
        const float afterHeading = ImGui::GetCursorPosY();
        ui::hint("Subtitle");
        hintHeight = ImGui::GetItemRectSize().y;
        // Title line, subtitle line and an empty Spacing() item, each followed by one item
        // spacing.
        titleHeight = afterHeading - y0 - hintHeight - 3 * ImGui::GetStyle().ItemSpacing.y;
        EXPECT_NEAR(titleHeight, large, 1.0f);
        // The hint pushes TextDisabled as the text colour only for its own line.
        hintColor = ImGui::GetColorU32(ImGuiCol_Text);
    });
    EXPECT_EQ(hintColor, ImGui::GetColorU32(ImGui::GetStyle().Colors[ImGuiCol_Text]));
    EXPECT_NEAR(hintHeight, 16.0f, 1.0f);
}

// --- Layout ------------------------------------------------------------------------------------

TEST(Layout, ControlsColumnIs32PercentBetween270And340) {
    struct Case {
        float avail;
        float width;
    };
    const Case cases[] = {
        {500, 270},  // 160 raised to the lower bound
        {1000, 320}, // 0.32 * 1000
        {2000, 340}, // 640 capped
        {875, 280},  // 0.32 * 875
        {100, 270},  // wider than the window: the lower bound wins
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.avail);
        ImGuiHarness harness(ImVec2(2200.0f, 900.0f));
        const ImVec2 padding = ImGui::GetStyle().WindowPadding;
        const ImVec2 window(c.avail + 2 * padding.x, 700.0f);
        float availSeen = 0, columnWidth = 0, columnHeight = 0, itemWidth = 0, innerWidth = 0;
        float previewX = 0, previewWidth = 0, columnRight = 0;
        bool bordered = false;
        harness.twoFrames(
            [&] {
                availSeen = ImGui::GetContentRegionAvail().x;
                const float availHeight = ImGui::GetContentRegionAvail().y;
                ui::beginControls("Controls");
                columnWidth = ImGui::GetWindowWidth();
                columnHeight = ImGui::GetWindowHeight();
                EXPECT_FLOAT_EQ(columnHeight, availHeight);
                bordered = (ImGui::GetCurrentWindow()->ChildFlags & ImGuiChildFlags_Borders) != 0;
                itemWidth = ImGui::CalcItemWidth();
                innerWidth = ImGui::GetContentRegionAvail().x;
                columnRight = ImGui::GetWindowPos().x + columnWidth;
                ui::endControls();
                previewX = ImGui::GetCursorScreenPos().x;
                ui::beginPreview("Preview");
                previewWidth = ImGui::GetWindowWidth();
                ui::endPreview();
            },
            window);
        EXPECT_FLOAT_EQ(availSeen, c.avail);
        EXPECT_FLOAT_EQ(columnWidth, c.width);
        EXPECT_TRUE(bordered);
        // Widgets fill the column: item width -1 ends them one pixel short of its right edge.
        EXPECT_FLOAT_EQ(itemWidth, innerWidth - 1.0f);
        // The preview starts on the same line, one item spacing to the right, and fills the rest.
        EXPECT_FLOAT_EQ(previewX, columnRight + ImGui::GetStyle().ItemSpacing.x);
        const float left = c.avail - c.width - ImGui::GetStyle().ItemSpacing.x;
        if (left > 0) {
            EXPECT_FLOAT_EQ(previewWidth, left);
        }
    }
}

// --- Image display -----------------------------------------------------------------------------

TEST(Image, FitsAndCentresThePictureInTheSpaceLeft) {
    struct Case {
        const char* what;
        cv::Size picture;
        float scale;
        ImVec2 offset; // from the cursor to the image's top-left corner
    };
    // The window leaves 400 x 300 pixels.
    const Case cases[] = {
        {"wide picture in a tall area: centred vertically only", {200, 100}, 2.0f, {0, 50}},
        {"tall picture in a wide area: centred horizontally only", {100, 200}, 1.5f, {125, 0}},
        {"larger picture is scaled down", {800, 600}, 0.5f, {0, 0}},
        {"same shape is scaled up to fill", {40, 30}, 10.0f, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImGuiHarness harness;
        const ImVec2 padding = ImGui::GetStyle().WindowPadding;
        VideoEngine video; // nothing loaded: no texture, nothing uploaded
        const cv::Mat picture(c.picture, CV_8UC3, cv::Scalar(10, 20, 30));
        ImagePlacement placement;
        ImVec2 cursor, itemMin, itemSize;
        bool drewImage = false;
        harness.twoFrames(
            [&] {
                EXPECT_FLOAT_EQ(ImGui::GetContentRegionAvail().x, 400.0f);
                EXPECT_FLOAT_EQ(ImGui::GetContentRegionAvail().y, 300.0f);
                cursor = ImGui::GetCursorScreenPos();
                placement = ui::image(video, picture);
                itemMin = ImGui::GetItemRectMin();
                itemSize = ImGui::GetItemRectSize();
                drewImage = uitest::drewUserTexture();
            },
            ImVec2(400 + 2 * padding.x, 300 + 2 * padding.y));
        EXPECT_FLOAT_EQ(placement.scale, c.scale);
        EXPECT_FLOAT_EQ(placement.displaySize.x, c.scale * c.picture.width);
        EXPECT_FLOAT_EQ(placement.displaySize.y, c.scale * c.picture.height);
        EXPECT_FLOAT_EQ(placement.origin.x, cursor.x + c.offset.x);
        EXPECT_FLOAT_EQ(placement.origin.y, cursor.y + c.offset.y);
        EXPECT_FLOAT_EQ(itemMin.x, placement.origin.x);
        EXPECT_FLOAT_EQ(itemMin.y, placement.origin.y);
        EXPECT_FLOAT_EQ(itemSize.x, placement.displaySize.x);
        EXPECT_FLOAT_EQ(itemSize.y, placement.displaySize.y);
        EXPECT_TRUE(drewImage);
        EXPECT_FALSE(placement.hovered); // the mouse is nowhere yet
    }
}

TEST(Image, ReportsHoverOnlyOverThePicture) {
    ImGuiHarness harness;
    VideoEngine video;
    const cv::Mat picture(cv::Size(200, 100), CV_8UC3, cv::Scalar::all(0));
    const ImVec2 padding = ImGui::GetStyle().WindowPadding;
    const ImVec2 window(400 + 2 * padding.x, 300 + 2 * padding.y);
    ImagePlacement placement;
    const auto body = [&] { placement = ui::image(video, picture); };
    harness.frame(body, window);
    // The picture spans (20, 68) to (420, 268) in screen pixels: 2x, 50 down from the padding.
    struct Case {
        ImVec2 mouse;
        bool hovered;
    };
    const Case cases[] = {
        {{220, 168}, true}, {{25, 70}, true}, {{220, 40}, false}, {{5, 5}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mouse.x << "," << c.mouse.y);
        harness.moveMouse(c.mouse);
        harness.twoFrames(body, window);
        EXPECT_EQ(placement.hovered, c.hovered);
    }
    // A screen point maps to image pixels as (p - origin) / scale.
    EXPECT_FLOAT_EQ((220 - placement.origin.x) / placement.scale, 100.0f);
    EXPECT_FLOAT_EQ((168 - placement.origin.y) / placement.scale, 50.0f);
}

TEST(Image, NoRoomLeftGivesTheSmallestScaleNotZero) {
    ImGuiHarness harness;
    VideoEngine video;
    const cv::Mat picture(cv::Size(64, 48), CV_8UC3, cv::Scalar::all(0));
    ImagePlacement placement;
    harness.frame([&] {
        ImGui::Dummy(ImGui::GetContentRegionAvail()); // fill the window
        ASSERT_LE(ImGui::GetContentRegionAvail().y, 0.0f);
        placement = ui::image(video, picture);
    });
    EXPECT_FLOAT_EQ(placement.scale, 0.001f);
    EXPECT_FLOAT_EQ(placement.displaySize.x, 0.064f);
    EXPECT_FLOAT_EQ(placement.displaySize.y, 0.048f);
}

TEST(Image, AnEmptyPictureShowsOnlyTheMessage) {
    ImGuiHarness harness;
    VideoEngine video;
    ImagePlacement placement;
    placement.scale = 7.0f; // overwritten by the call
    bool drewImage = true;
    const std::string text = harness.frame([&] {
        placement = ui::image(video, cv::Mat());
        drewImage = uitest::drewUserTexture();
    });
    EXPECT_NE(text.find("This frame could not be decoded."), std::string::npos) << text;
    EXPECT_FALSE(drewImage);
    EXPECT_EQ(placement.origin.x, 0.0f);
    EXPECT_EQ(placement.origin.y, 0.0f);
    EXPECT_EQ(placement.displaySize.x, 0.0f);
    EXPECT_EQ(placement.displaySize.y, 0.0f);
    EXPECT_EQ(placement.scale, 1.0f);
    EXPECT_FALSE(placement.hovered);
}

// --- One real frame ----------------------------------------------------------------------------

// Renders the kit in a real window (SDL3, OpenGL 3.3 core, both Dear ImGui backends) and checks
// the picture: the theme's background and the video frame fitted into the preview through the
// display texture. Set PELLORIN_TEST_SCREENSHOT to a .png path to keep the picture.
TEST(RealFrame, KitDrawsThroughBothBackends) {
    const int width = 900, height = 560;
    fixtures::GlWindow gl(width, height, true);
    ASSERT_TRUE(gl.ok()) << gl.error();
    fixtures::TempDir dir;
    const auto clip = dir / "clip.avi";
    // A flat orange frame with a blue square in its centre.
    fixtures::writeVideo(clip, 3, cv::Size(160, 120), 25.0, [](int, cv::Mat& image) {
        image.setTo(cv::Scalar(40, 140, 240));
        cv::rectangle(image, cv::Rect(60, 40, 40, 40), cv::Scalar(230, 90, 20), cv::FILLED);
    });

    uitest::RealFrames frames(gl);
    ASSERT_TRUE(frames.ready());
    VideoEngine video;
    ASSERT_TRUE(video.loadVideo(clip.string()));
    ImagePlacement placement;
    int low = 20, high = 140, mode = DetectionOverlay;
    const cv::Mat shot = frames.render([&] {
        ui::heading("Color detection", "Objects whose colour lies in a range of hue, saturation "
                                       "and brightness are detected.");
        ui::beginControls("ColorControls");
        ui::section("Hue");
        ImGui::SliderInt("##low", &low, 0, 179, "Min %d", ImGuiSliderFlags_AlwaysClamp);
        ImGui::SliderInt("##high", &high, 0, 179, "Max %d", ImGuiSliderFlags_AlwaysClamp);
        ui::hint("Hue is in OpenCV's 0 to 179 scale; 100% means the whole range.");
        ui::section("Preview");
        ImGui::Combo("##view", &mode, "Original\0Detection overlay\0Binary mask\0");
        ui::endControls();
        ui::beginPreview("ColorPreview");
        placement = ui::image(video, video.getFrame(1));
        ui::endPreview();
    });
    video.unload(); // while the context exists

    ASSERT_EQ(shot.size(), cv::Size(width, height));
    // The window background: WindowBg (0.075, 0.09, 0.115) = BGR (29, 23, 19).
    EXPECT_TRUE(uitest::near(shot.at<cv::Vec3b>(height - 3, width / 2), cv::Scalar(29, 23, 19), 2));
    // The video frame inside the preview: orange around a blue centre, as written.
    const float s = placement.scale;
    EXPECT_GT(s, 1.0f);
    const cv::Point orange(cvRound(placement.origin.x + 20 * s),
                           cvRound(placement.origin.y + 20 * s));
    const cv::Point blue(cvRound(placement.origin.x + 80 * s),
                         cvRound(placement.origin.y + 60 * s));
    EXPECT_TRUE(uitest::near(shot.at<cv::Vec3b>(orange), cv::Scalar(40, 140, 240), 8))
        << shot.at<cv::Vec3b>(orange);
    EXPECT_TRUE(uitest::near(shot.at<cv::Vec3b>(blue), cv::Scalar(230, 90, 20), 8))
        << shot.at<cv::Vec3b>(blue);
}

} // namespace

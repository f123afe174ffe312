// The playback keys in a real window, through SDL3's event queue and Dear ImGui's SDL3 backend as
// the program's frame loop delivers them, with keyboard navigation on and the six real panels: a
// key the program takes (Space, Left, Right) does only what the program says, wherever the
// navigation focus ring sits, and Dear ImGui never thinks such a key is still held.
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "tests/app/shell_frames.h"
#include "tests/support/fixtures.h"
#include "tests/ui/panel_driver.h"
#include "ui/panels/object_tracker.h"

namespace {

constexpr int kFrames = 40;

class PlaybackKeysWithNavigation : public ::testing::Test {
protected:
    void SetUp() override {
        // A dialog that is requested fails at once instead of opening, and says so.
        SDL_SetHint(SDL_HINT_FILE_DIALOG_DRIVER, "unavailable");
        ASSERT_TRUE(shell.ready()) << shell.error();
        // The display is shared with the windows of other tests, which take the keyboard focus
        // as they appear; Dear ImGui then drops every key it holds, the keys this test delivers
        // by hand among them. The window keeps the focus it has here.
        SDL_SetEventEnabled(SDL_EVENT_WINDOW_FOCUS_LOST, false);
        App& app = *shell.app;
        for (std::unique_ptr<IModule>& panel : makePanels())
            app.registerModule(std::move(panel));
        app.init();
        fixtures::writeMovingSquare(clip, kFrames, cv::Size(160, 120), 10, 40, 2, 20);
        ASSERT_TRUE(app.loadVideo(clip.string()));
        shell.render(3);
    }

    App& app() { return *shell.app; }

    // One key event as SDL3 reports it for the program's window, delivered in one frame.
    void send(SDL_Keycode key, bool down, bool repeat = false) {
        SDL_Event event{};
        event.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
        event.key.windowID = SDL_GetWindowID(app().window);
        event.key.key = key;
        event.key.scancode = SDL_GetScancodeFromKey(key, nullptr);
        event.key.down = down;
        event.key.repeat = repeat;
        ASSERT_TRUE(SDL_PushEvent(&event)) << SDL_GetError();
        shell.render(1);
    }
    // A key pressed and released, a frame each.
    void press(SDL_Keycode key) {
        send(key, true);
        send(key, false);
    }

    // Space down and up; returns whether the video plays once Space has gone down. Playback runs
    // on the wall clock, so the clock is held while the key comes up: a slow frame (a sanitizer
    // build on a busy machine) would otherwise play the short clip to its end in between.
    bool space() {
        send(SDLK_SPACE, true);
        const bool playing = app().video.isPlaying();
        app().video.pause();
        send(SDLK_SPACE, false);
        if (playing)
            app().video.play();
        return playing;
    }

    // The item that holds the navigation focus (the one Space would press), 0 when none. Read
    // whether or not its ring is drawn: a mouse moved by anything else on a shared display
    // hides the ring without moving the focus.
    static ImGuiID focusRing() { return GImGui->NavId; }

    // Whether Dear ImGui thinks any of the keys involved is held.
    static bool anyHeld() {
        for (ImGuiKey key : {ImGuiKey_Space, ImGuiKey_LeftArrow, ImGuiKey_RightArrow,
                             ImGuiKey_DownArrow, ImGuiKey_Tab})
            if (ImGui::IsKeyDown(key))
                return true;
        return false;
    }

    fixtures::TempDir dir;
    std::filesystem::path clip = dir / "clip.avi";
    apptest::ShellFrames shell;
};

TEST_F(PlaybackKeysWithNavigation, RightRightSpaceStepsTwiceThenPlays) {
    const ImGuiID ring = focusRing();
    press(SDLK_RIGHT);
    press(SDLK_RIGHT);
    EXPECT_EQ(app().state.currentFrame, 2);
    EXPECT_EQ(focusRing(), ring) << "the arrows moved the navigation focus";
    EXPECT_TRUE(space());
    EXPECT_EQ(app().state.currentFrame, 2);
    EXPECT_FALSE(anyHeld());
    // And Space again pauses, as it says.
    EXPECT_FALSE(space());
    // Held down, Right steps once; its repeats do not reach the navigation either.
    const int frame = app().state.currentFrame;
    send(SDLK_RIGHT, true);
    for (int i = 0; i < 4; ++i)
        send(SDLK_RIGHT, true, true);
    send(SDLK_RIGHT, false);
    EXPECT_EQ(app().state.currentFrame, frame + 1);
    EXPECT_EQ(focusRing(), ring) << "a repeat moved the navigation focus";
    EXPECT_FALSE(anyHeld());
}

TEST_F(PlaybackKeysWithNavigation, SpaceOnAFocusedWidgetOnlyTogglesPlayback) {
    // On "Object tracking", with the focus in each window a user may have clicked into, Down
    // (or Tab along the one row of the playback bar) moves the focus ring from widget to widget:
    // the program leaves those keys to the navigation. Wherever the ring lands (on "Save
    // project", a sidebar entry, "Run object tracking", a check box, a slider, a step button),
    // Space only plays and pauses, and Left and Right only step.
    struct Case {
        const char* what;
        const char* window; // the window (or child window) the user clicked into
        SDL_Keycode move;   // the key that moves the ring
        int moves;          // how often; the last one stops before the frame slider in the bar
        size_t widgets;     // the least number of widgets the ring must have visited
    };
    const Case cases[] = {
        {"sidebar", "Workspace", SDLK_DOWN, 12, 8},
        {"tracking controls", "TrackingControls", SDLK_DOWN, 12, 8},
        {"playback bar", "Playback", SDLK_TAB, 2, 2},
    };
    app().selectModule(4);
    shell.render(2);
    auto& tracking = dynamic_cast<ObjectTracker&>(*app().modules[4]);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        app().state.currentFrame = 10;
        ImGuiWindow* window = uitest::windowNamed(c.window);
        ASSERT_NE(window, nullptr);
        ImGui::FocusWindow(window);
        shell.render(1);
        const std::uint64_t revision = app().state.previewRevision;
        std::set<ImGuiID> visited;
        for (int moves = 1; moves <= c.moves; ++moves) {
            SCOPED_TRACE(moves);
            press(c.move);
            const ImGuiID ring = focusRing();
            ASSERT_NE(ring, 0u) << "Down placed no focus ring";
            visited.insert(ring);
            EXPECT_TRUE(space());
            EXPECT_FALSE(space());
            press(SDLK_RIGHT);
            EXPECT_EQ(app().state.currentFrame, 11);
            press(SDLK_LEFT);
            EXPECT_EQ(app().state.currentFrame, 10);
            EXPECT_EQ(focusRing(), ring) << "an arrow moved the focus ring";

            // Nothing else happened: no dialog, no run, no other panel, no edit.
            EXPECT_FALSE(app().mailbox->dialogOpen.load());
            EXPECT_EQ(app().popupMessage, "") << "a dialog was requested";
            EXPECT_EQ(app().state.job, Idle) << "a run started";
            EXPECT_EQ(app().selected, 4);
            EXPECT_EQ(app().state.previewRevision, revision) << "a setting changed";
            EXPECT_FALSE(app().state.saveMasks);
            EXPECT_TRUE(tracking.showTrails);
            EXPECT_EQ(tracking.trailFrames, 30);
            EXPECT_FALSE(ImGui::GetIO().WantTextInput);
            EXPECT_FALSE(anyHeld());
        }
        // The ring went through the window's widgets, not round one spot.
        EXPECT_GE(visited.size(), c.widgets);
    }
}

TEST_F(PlaybackKeysWithNavigation, KeysGoToATextFieldAndTheirReleaseIsSeen) {
    // Typing into the frame slider, as Enter on it (or Ctrl+click) starts: the keys are the
    // field's, and a Space released after the field has closed still reaches Dear ImGui.
    ImGuiWindow* bar = uitest::windowNamed("Playback");
    ASSERT_NE(bar, nullptr);
    const ImGuiID timeline = uitest::widgetId(bar, {}, "##timeline");
    ImGui::ActivateItemByID(timeline);
    GImGui->NavNextActivateFlags = ImGuiActivateFlags_PreferInput;
    shell.render(2);
    ASSERT_TRUE(ImGui::TempInputIsActive(timeline));
    send(SDLK_SPACE, true);
    send(SDLK_RIGHT, true);
    send(SDLK_RIGHT, false);
    EXPECT_FALSE(app().video.isPlaying());
    EXPECT_EQ(app().state.currentFrame, 0);
    press(SDLK_ESCAPE);
    EXPECT_FALSE(ImGui::TempInputIsActive(timeline));
    send(SDLK_SPACE, false);
    EXPECT_FALSE(anyHeld());
    // Back to the program's keys.
    EXPECT_TRUE(space());
}

} // namespace

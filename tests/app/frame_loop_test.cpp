// The program's frame loop in-process, in a real window: when it ends by itself, what it returns,
// and the per-frame callback that the interface benchmark times it with; that it waits for
// events while nothing changes, and that input, another thread's event, a file dialog's answer,
// playback and a job's outcome each wake it; and that without vertical sync it keeps to the
// refresh rate.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <unistd.h>

#include "app/dialogs.h"
#include "app/frame_loop.h"
#include "tests/app/idle_wait.h"
#include "tests/app/shell_frames.h"
#include "tests/support/fixtures.h"
#include "tests/support/x_display.h"
#include "ui/chart.h"

namespace {

// The loop ends by itself after the given frames when no job runs; the callback sees every frame
// once, after it was shown; the exit code passed in comes back, raised to 1 only by a tracking
// run without a result.
TEST(FrameLoop, EndsByItselfAfterItsFrames) {
    struct Case {
        int frames, exitCodeIn;
        bool runTracking;
        int exitCodeOut;
    };
    const std::vector<Case> cases = {
        {3, 0, false, 0},
        {1, 1, false, 1}, // a failed start-up load stays failed
        {2, 0, true, 1},  // no tracking run published a result
    };
    apptest::ShellFrames shell;
    ASSERT_TRUE(shell.ready()) << shell.error();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        std::vector<int> seen;
        FrameLoop loop;
        loop.exitAfterFrames = c.frames;
        loop.runTracking = c.runTracking;
        loop.afterFrame = [&](int rendered) { seen.push_back(rendered); };
        EXPECT_EQ(runFrameLoop(*shell.app, SDL_GL_GetCurrentWindow(), loop, c.exitCodeIn),
                  c.exitCodeOut);
        // The end compares the last frame with the one before it: one frame alone renders two.
        std::vector<int> expected;
        for (int i = 1; i <= std::max(c.frames, 2); ++i)
            expected.push_back(i);
        EXPECT_EQ(seen, expected);
    }
}

// A quit event ends the loop after the frame it arrived in, without an unattended end.
TEST(FrameLoop, QuitEventEndsAfterThatFrame) {
    apptest::ShellFrames shell;
    ASSERT_TRUE(shell.ready()) << shell.error();
    SDL_Event quit{};
    quit.type = SDL_EVENT_QUIT;
    ASSERT_TRUE(SDL_PushEvent(&quit)) << SDL_GetError();
    int frames = 0;
    FrameLoop loop;
    loop.afterFrame = [&](int rendered) { frames = rendered; };
    EXPECT_EQ(runFrameLoop(*shell.app, SDL_GL_GetCurrentWindow(), loop, 0), 0);
    EXPECT_EQ(frames, 1);
}

// The unattended end waits for a running job and its outcome: past the frame count, the loop
// goes on until the tracking run has published its result.
TEST(FrameLoop, UnattendedEndWaitsForTheRun) {
    fixtures::TempDir dir;
    const auto clip = dir / "clip.avi";
    fixtures::writeMovingSquare(clip, 120, cv::Size(320, 240), 0, 40, 2, 20);
    apptest::ShellFrames shell;
    ASSERT_TRUE(shell.ready()) << shell.error();
    ASSERT_TRUE(shell.app->loadVideo(clip.string()));
    shell.app->state.startAnalysis(true, true);
    ASSERT_EQ(shell.app->state.job, BatchAnalysis);
    int frames = 0;
    FrameLoop loop;
    loop.exitAfterFrames = 1;
    loop.runTracking = true;
    loop.afterFrame = [&](int rendered) { frames = rendered; };
    EXPECT_EQ(runFrameLoop(*shell.app, SDL_GL_GetCurrentWindow(), loop, 0), 0);
    EXPECT_EQ(shell.app->state.job, Idle);
    ASSERT_TRUE(shell.app->state.result);
    EXPECT_EQ(shell.app->state.result->processedFrames.size(), 120u);
    EXPECT_GE(frames, 1);
}

// --- Waiting while nothing changes ---------------------------------------------------------------

// What each frame showed, recorded by the interface thread after the frame for the thread that
// drives the test.
struct Shown {
    std::atomic<int> frames{0};
    std::atomic<int> currentFrame{-1};
    std::atomic<bool> playing{false};
    std::atomic<bool> published{false};     // a run's result
    std::atomic<std::size_t> pathLength{0}; // of the open video's path
};

// Polls `condition` every 10 ms for up to `seconds`.
bool eventually(const std::function<bool()>& condition, double seconds = 30.0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A key press sent to the window through the X server, as xdotool types it.
void typeKey(SDL_Window* window, const char* key) {
    const auto id = SDL_GetNumberProperty(SDL_GetWindowProperties(window),
                                          SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0);
    const std::string command =
        "xdotool key --window " + std::to_string(id) + " " + key + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// A paused video with nobody at the window: the loop settles and then waits for events, drawing
// nothing (the old loop drew hundreds of frames a second). Each case then brings one thing that
// must reach the screen at once, checks that it did, and that the loop waits again afterwards.
// The test runs on an X server of its own, so that no other test's window can expose ours.
TEST(FrameLoop, WaitsWhileNothingChangesAndWakesForEachChange) {
    if (std::system("command -v xdotool >/dev/null && command -v Xvfb >/dev/null") != 0)
        GTEST_SKIP() << "xdotool and Xvfb are installed by scripts/setup.sh";
    fixtures::TempDir dir;
    const auto clip = dir / "clip.avi";
    const auto second = dir / "second-clip.avi";
    fixtures::writeMovingSquare(clip, 20, cv::Size(160, 120), 0, 40, 4, 20);
    fixtures::writeMovingSquare(second, 20, cv::Size(160, 120), 0, 40, 4, 20);
    const auto longClip = dir / "long-clip.avi";
    fixtures::writeMovingSquare(longClip, 2000, cv::Size(320, 240), 0, 40, 0, 20);

    struct Case {
        const char* what;
        // On the interface thread, before the loop starts.
        std::function<void(App&)> setup;
        // From the driving thread, once the loop waits; may be empty.
        std::function<void(App&, SDL_Window*)> change;
        // What the screen then shows.
        std::function<bool(const Shown&)> shown;
    };
    const Case cases[] = {
        {"a key through the X server",
         {},
         [](App&, SDL_Window* window) { typeKey(window, "Right"); },
         [](const Shown& s) { return s.currentFrame == 1; }},
        {"an event another thread pushes",
         {},
         [](App&, SDL_Window*) {
             SDL_Event key{};
             key.type = SDL_EVENT_KEY_DOWN;
             key.key.key = SDLK_RIGHT;
             key.key.down = true;
             EXPECT_TRUE(SDL_PushEvent(&key)) << SDL_GetError();
         },
         [](const Shown& s) { return s.currentFrame == 1; }},
        {"a file dialog's answer from another thread",
         {},
         [&](App& app, SDL_Window*) {
             app.mailbox->dialogOpen = true;
             const std::string path = second.string();
             const char* files[] = {path.c_str(), nullptr};
             std::thread([&] {
                 dialogCallback(new Request{app.mailbox, App::OpenVideo, ""}, files, 0);
             }).join();
         },
         [&](const Shown& s) { return s.pathLength == second.string().size(); }},
        {"playback to the last frame",
         {},
         [](App&, SDL_Window* window) { typeKey(window, "space"); },
         [](const Shown& s) { return s.currentFrame == 19 && !s.playing; }},
        // Long enough for the loop to settle while it runs: it must then ask for the outcome by
        // itself.
        {"a run's outcome, with no input at all",
         [&](App& app) {
             ASSERT_TRUE(app.loadVideo(longClip.string()));
             app.state.startAnalysis(true, true);
         },
         {},
         [](const Shown& s) { return s.published.load(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::PrivateDisplay display;
        ASSERT_TRUE(display.ok()) << "Xvfb did not start a display";
        apptest::ShellFrames shell;
        ASSERT_TRUE(shell.ready()) << shell.error();
        App& app = *shell.app;
        SDL_Window* window = SDL_GL_GetCurrentWindow();
        ASSERT_TRUE(app.loadVideo(clip.string()));
        if (c.setup)
            c.setup(app);

        Shown shown;
        FrameLoop loop;
        loop.afterFrame = [&](int rendered) {
            shown.currentFrame = app.state.currentFrame;
            shown.playing = app.video.isPlaying();
            shown.published = app.state.result.has_value();
            shown.pathLength = app.state.videoPath.size();
            shown.frames = rendered;
        };
        const pid_t interfaceThread = gettid();
        const auto waiting = [&] { return apptest::inIdleWait(getpid(), interfaceThread); };
        std::thread driver([&] {
            const bool waited = eventually(waiting);
            EXPECT_TRUE(waited) << "the loop never waited; " << shown.frames << " frames drawn";
            if (waited) {
                const int before = shown.frames;
                std::this_thread::sleep_for(std::chrono::seconds(1));
                EXPECT_EQ(shown.frames, before) << "frames drawn while nothing changed";
                if (c.change)
                    c.change(app, window);
                EXPECT_TRUE(eventually([&] { return c.shown(shown); }))
                    << "frame " << shown.currentFrame << ", " << shown.frames << " frames";
                EXPECT_TRUE(eventually(waiting)) << "the loop did not wait again";
            }
            SDL_Event quit{};
            quit.type = SDL_EVENT_QUIT;
            SDL_PushEvent(&quit);
        });
        runFrameLoop(app, window, loop, 0);
        driver.join();
    }
}

// Xvfb has no vertical sync: its swaps return at once. The loop then keeps to the refresh rate
// (Xvfb reports none, so 60 per second) instead of drawing as fast as it can. Its deadlines are
// chained, each one period after the last, and a frame is drawn after the deadline before it, so
// once it paces, frame i + k is shown at least k - 1 periods after frame i however fast or loaded
// the machine is: not k, since frame i may have taken longer to draw than frame i + k (frame 89
// came 88 periods and its own drawing, 12 ms in one run, after frame 0, and the test asking for
// 89 periods failed). A loaded machine only makes the frames later. Counted in frames, not in a
// fixed time, which a loaded machine fills with fewer. Two ways to have no sync: none asked for
// (known from the start), and one asked for that the software renderer does not keep (the loop
// finds out from the first frames that come too fast).
TEST(FrameLoop, KeepsToTheRefreshRateWithoutVerticalSync) {
    if (std::system("command -v Xvfb >/dev/null") != 0)
        GTEST_SKIP() << "Xvfb is installed by scripts/setup.sh";
    fixtures::PrivateDisplay display;
    ASSERT_TRUE(display.ok()) << "Xvfb did not start a display";
    fixtures::TempDir dir;
    const auto clip = dir / "clip.avi";
    // 40 s at 25 fps: playback, which draws every frame, outlasts the frames counted.
    fixtures::writeMovingSquare(clip, 1000, cv::Size(160, 120), 0, 40, 0, 20);
    apptest::ShellFrames shell;
    ASSERT_TRUE(shell.ready()) << shell.error();
    App& app = *shell.app;
    ASSERT_TRUE(app.loadVideo(clip.string()));
    const double period = 1.0 / 60.0;
    constexpr int kFrames = 90;

    for (const int interval : {0, 1}) {
        SCOPED_TRACE("swap interval " + std::to_string(interval));
        SDL_GL_SetSwapInterval(interval);
        app.video.play();
        std::vector<std::chrono::steady_clock::time_point> shownAt;
        FrameLoop loop;
        loop.afterFrame = [&](int) {
            shownAt.push_back(std::chrono::steady_clock::now());
            if (shownAt.size() == kFrames) {
                SDL_Event quit{};
                quit.type = SDL_EVENT_QUIT;
                SDL_PushEvent(&quit);
            }
        };
        runFrameLoop(app, SDL_GL_GetCurrentWindow(), loop, 0);
        app.video.pause();
        ASSERT_GE(shownAt.size(), static_cast<std::size_t>(kFrames));
        // The first frames tell the loop that the swaps do not wait (at most 8 in a row that come
        // too fast, more on a loaded machine, whose frames are slower anyway); from the 30th on
        // it paces.
        const auto seconds = [&](std::size_t from, std::size_t to) {
            return std::chrono::duration<double>(shownAt[to] - shownAt[from]).count();
        };
        const std::size_t first = interval == 0 ? 0 : 30;
        const std::size_t last = kFrames - 1;
        EXPECT_GE(seconds(first, last), (last - first - 1) * period - 0.001)
            << "frames " << first << " to " << last << " took " << seconds(first, last) << " s";
    }
}

// The picture a waiting loop leaves on screen is the one further frames would draw. Dear ImGui
// draws a tab bar only from its second frame: the "Results" panel showing the result that a
// finished run has just published must have its tabs before the loop waits. A mouse movement over
// empty space then makes the loop draw again, and the picture stays the same.
TEST(FrameLoop, WaitsOnlyOnceTheWindowShowsEverything) {
    if (std::system("command -v xdotool >/dev/null && command -v Xvfb >/dev/null") != 0)
        GTEST_SKIP() << "xdotool and Xvfb are installed by scripts/setup.sh";
    fixtures::PrivateDisplay display;
    ASSERT_TRUE(display.ok()) << "Xvfb did not start a display";
    fixtures::TempDir dir;
    // Long enough for the loop to have settled before the run ends, so that its result arrives
    // while nothing else happens.
    const auto clip = dir / "clip.avi";
    fixtures::writeMovingSquare(clip, 2000, cv::Size(320, 240), 0, 40, 0, 20);
    apptest::ShellFrames shell;
    ASSERT_TRUE(shell.ready()) << shell.error();
    App& app = *shell.app;
    SDL_Window* window = SDL_GL_GetCurrentWindow();
    chart::createContext();
    for (std::unique_ptr<IModule>& panel : makePanels())
        app.registerModule(std::move(panel));
    app.init();
    ASSERT_TRUE(app.loadVideo(clip.string()));
    app.selectModule(5);
    app.state.startAnalysis(true, true);
    const auto id = static_cast<unsigned long>(SDL_GetNumberProperty(
        SDL_GetWindowProperties(window), SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0));

    Shown shown;
    FrameLoop loop;
    loop.afterFrame = [&](int rendered) {
        shown.published = app.state.result.has_value();
        shown.frames = rendered;
    };
    const pid_t interfaceThread = gettid();
    const auto waiting = [&] { return apptest::inIdleWait(getpid(), interfaceThread); };
    cv::Mat first, again;
    int framesBefore = 0, framesAfter = 0;
    // The pointer starts where the server put it, over whatever the panel shows there (a chart
    // draws its readout under it): it goes to the sidebar's empty lower part first, so that the
    // move below changes nothing on screen.
    const auto pointTo = [id](int y) {
        const std::string move = "xdotool mousemove --window " + std::to_string(id) + " 100 " +
                                 std::to_string(y) + " >/dev/null 2>&1";
        return std::system(move.c_str());
    };
    std::thread driver([&] {
        EXPECT_EQ(pointTo(870), 0);
        if (eventually([&] { return shown.published && waiting(); })) {
            first = fixtures::grabWindow(id);
            framesBefore = shown.frames;
            EXPECT_EQ(pointTo(880), 0);
            if (eventually([&] { return shown.frames > framesBefore; }) && eventually(waiting))
                again = fixtures::grabWindow(id);
            framesAfter = shown.frames;
        }
        SDL_Event quit{};
        quit.type = SDL_EVENT_QUIT;
        SDL_PushEvent(&quit);
    });
    runFrameLoop(app, window, loop, 0);
    driver.join();
    app.cleanup();
    chart::destroyContext();
    ASSERT_FALSE(first.empty()) << "the loop never waited after the run";
    ASSERT_FALSE(again.empty()) << "the mouse did not wake the loop, or it did not wait again";
    ASSERT_GT(framesAfter, framesBefore);
    ASSERT_EQ(first.size(), again.size());
    cv::Mat difference;
    cv::absdiff(first, again, difference);
    cv::cvtColor(difference, difference, cv::COLOR_BGR2GRAY);
    EXPECT_EQ(cv::countNonZero(difference), 0) << "the picture changed without a change";
    if (const char* folder = std::getenv("PELLORIN_TEST_SCREENSHOT")) {
        cv::imwrite((std::filesystem::path(folder) / "loop_waiting.png").string(), first);
        cv::imwrite((std::filesystem::path(folder) / "loop_again.png").string(), again);
    }
}

} // namespace

namespace {

// Back to 1440x900 from a window far larger than the screen: the picture the loop then leaves on
// screen when it waits again shows the new layout (the playback bar along the window's new
// bottom edge), and it got there within a few frames of the resize. The old loop waited with the
// large layout still shown until the next event (3.7 s of it when a user's mouse moved next).
TEST(FrameLoop, ShowsTheNewLayoutAfterAResize) {
    if (std::system("command -v xdotool >/dev/null && command -v Xvfb >/dev/null") != 0)
        GTEST_SKIP() << "xdotool and Xvfb are installed by scripts/setup.sh";
    fixtures::PrivateDisplay display;
    ASSERT_TRUE(display.ok()) << "Xvfb did not start a display";
    fixtures::TempDir dir;
    const auto clip = dir / "clip.avi";
    fixtures::writeMovingSquare(clip, 20, cv::Size(320, 240), 0, 40, 4, 20);
    apptest::ShellFrames shell;
    ASSERT_TRUE(shell.ready()) << shell.error();
    App& app = *shell.app;
    SDL_Window* window = SDL_GL_GetCurrentWindow();
    ASSERT_TRUE(app.loadVideo(clip.string()));
    const auto id = static_cast<unsigned long>(SDL_GetNumberProperty(
        SDL_GetWindowProperties(window), SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0));

    Shown shown;
    std::atomic<float> shownWidth{0.0f}, shownHeight{0.0f};
    FrameLoop loop;
    loop.afterFrame = [&](int rendered) {
        shownWidth = ImGui::GetIO().DisplaySize.x;
        shownHeight = ImGui::GetIO().DisplaySize.y;
        shown.frames = rendered;
    };
    const pid_t interfaceThread = gettid();
    const auto waiting = [&] { return apptest::inIdleWait(getpid(), interfaceThread); };
    const auto resize = [&](int width, int height) {
        const std::string command = "xdotool windowsize " + std::to_string(id) + " " +
                                    std::to_string(width) + " " + std::to_string(height) +
                                    " >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    };
    cv::Mat back;
    bool grown = false;
    int framesAtResize = 0, framesAfter = 0;
    std::thread driver([&] {
        if (eventually(waiting)) {
            int before = shown.frames;
            resize(2600, 1700);
            // Beyond the screen, where the X server gives no picture of the window.
            grown = eventually([&] { return shown.frames > before && waiting(); });
            framesAtResize = shown.frames;
            resize(1440, 900);
            if (eventually([&] { return shown.frames > framesAtResize && waiting(); }))
                back = fixtures::grabWindow(id);
            framesAfter = shown.frames;
        }
        SDL_Event quit{};
        quit.type = SDL_EVENT_QUIT;
        SDL_PushEvent(&quit);
    });
    runFrameLoop(app, window, loop, 0);
    driver.join();
    ASSERT_TRUE(grown) << "the loop did not draw and wait after growing";
    ASSERT_FALSE(back.empty()) << "the loop did not draw and wait after shrinking";
    if (const char* folder = std::getenv("PELLORIN_TEST_SCREENSHOT")) {
        cv::imwrite((std::filesystem::path(folder) / "resize_back.png").string(), back);
    }
    EXPECT_EQ(shownWidth.load(), 1440.0f);
    EXPECT_EQ(shownHeight.load(), 900.0f);
    ASSERT_EQ(back.cols, 1440);
    ASSERT_EQ(back.rows, 900);
    // The "Play" button, first in the playback bar: 94 points above the bottom edge, then the
    // bar's 18-point padding; its colour (0.15, 0.23, 0.27) as 8-bit BGR. In the large layout
    // that place is empty work area.
    const cv::Vec3b play = back.at<cv::Vec3b>(900 - 94 + 18 + 8, 236 + 20 + 8);
    EXPECT_LE(std::abs(play[0] - 69) + std::abs(play[1] - 59) + std::abs(play[2] - 38), 9)
        << play;
    // A few frames: the resize's events and the settling after them.
    EXPECT_LE(framesAfter - framesAtResize, 8);
}

} // namespace

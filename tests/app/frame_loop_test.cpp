// The program's frame loop in-process, in a real window: when it ends by itself, what it returns,
// and the per-frame callback that the interface benchmark times it with.
#include <algorithm>
#include <string>
#include <vector>

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include "app/frame_loop.h"
#include "tests/app/shell_frames.h"
#include "tests/support/fixtures.h"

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

} // namespace

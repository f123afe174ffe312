// The terminal shows only the program's own messages: a program of its own, so that the libraries
// are quieted, as main does, before this process opens its first video.
#include <string>

#include <gtest/gtest.h>

#include "tests/app/app_harness.h"
#include "tests/support/fixtures.h"

namespace {

// OpenCV tries its GStreamer backend after FFmpeg refuses a file that is no video, and that
// backend now and then leaves "GStreamer-CRITICAL ... Trying to dispose element ..." on standard
// error as it gives up (in 17 and in 21 of 100 opens when measured; 45 and 29 such messages in
// two runs of these 60 loads without quieting). Once the libraries are quiet, no open prints:
// sixty opens in one process would show the old fault with a chance of about 1 - 0.83^60, more
// than 99.99 percent.
TEST(ForeignNoise, AFileThatIsNoVideoPrintsNothingHoweverOftenItIsTried) {
    quietLibraries();
    fixtures::TempDir dir;
    fixtures::writeText(dir / "notes.avi", "not a video");
    fixtures::writeMovingSquare(dir / "clip.avi", 5, cv::Size(160, 120), 10, 40, 4, 20);
    apptest::AppHarness h;
    fixtures::StderrCapture captured;
    int refused = 0;
    for (int i = 0; i < 60; ++i)
        refused += h.app.loadVideo((dir / "notes.avi").string()) ? 0 : 1;
    EXPECT_EQ(refused, 60);
    EXPECT_EQ(h.app.state.error, "Could not read this video. Check the file and its codec.");
    // Quieting changes no backend: a real video still opens.
    EXPECT_TRUE(h.app.loadVideo((dir / "clip.avi").string())) << h.app.state.error;
    EXPECT_EQ(captured.text(), "");
}

} // namespace

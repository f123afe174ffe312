// The progress bar's words from a job's fraction and the clock: frames done of all in each stage
// of a job (a background model's training, then the sampled frames), the rate of the last seconds
// and the time left, with the fractions exactly as the engine reports them.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "analysis/analysis.h"
#include "state/progress_meter.h"

namespace {

using Clock = ProgressMeter::Clock;
using std::chrono::milliseconds;

// The fraction a run reports after `k` of `n` sampled frames, computed as the engine computes it
// (single precision, in this order).
float runFraction(float share, int k, int n) {
    return share + ((1.0f - share) * static_cast<float>(k)) / static_cast<float>(n);
}

TEST(ProgressMeter, FramesDoneOfAllInEachStage) {
    const float share = analysis::kTrainingShare;
    struct Case {
        const char* what;
        int training, run;
        float fraction;
        bool inTraining;
        int done, total;
    };
    const Case cases[] = {
        {"training job, 40 of 100", 100, 0, 40.0f / 100.0f, true, 40, 100},
        {"colour run, 1 of 30000", 0, 30000, runFraction(0.0f, 1, 30000), false, 1, 30000},
        {"colour run, 29999 of 30000", 0, 30000, runFraction(0.0f, 29999, 30000), false, 29999,
         30000},
        {"background run, training 7 of 50", 50, 1000, (7.0f / 50.0f) * share, true, 7, 50},
        {"background run, training done", 50, 1000, 1.0f * share, true, 50, 50},
        {"background run, frame 1 of 1000", 50, 1000, runFraction(share, 1, 1000), false, 1, 1000},
        {"background run, 12345 of 30000", 50, 30000, runFraction(share, 12345, 30000), false,
         12345, 30000},
        {"background run, last frame", 50, 13, runFraction(share, 13, 13), false, 13, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgressMeter meter;
        const auto t0 = Clock::now();
        meter.start(c.training, c.run);
        meter.update(c.fraction, t0 + milliseconds(100));
        EXPECT_EQ(meter.training(), c.inTraining);
        EXPECT_EQ(meter.done(), c.done);
        EXPECT_EQ(meter.total(), c.total);
    }
}

// 50 frames a second from 0.5 s to 4 s of a 1,000-frame run: 200 done, 800 left take 16 s. The
// time before the first frame (opening the video) is not counted, the first second of frames
// says nothing of the rate, and a new stage starts its rate afresh.
TEST(ProgressMeter, RateAndTimeLeftFromTheLastSeconds) {
    ProgressMeter meter;
    const auto t0 = Clock::now();
    meter.start(0, 1000);
    meter.update(runFraction(0.0f, 25, 1000), t0 + milliseconds(500));
    EXPECT_EQ(meter.rate(), 0.0);
    EXPECT_EQ(meter.text(), "Analyzing: 25 of 1,000 frames");
    for (int tenth = 6; tenth <= 40; ++tenth)
        meter.update(runFraction(0.0f, tenth * 5, 1000), t0 + milliseconds(tenth * 100));
    EXPECT_NEAR(meter.rate(), 50.0, 1e-9);
    EXPECT_NEAR(meter.secondsLeft(), 16.0, 1e-9);
    EXPECT_EQ(meter.text(), "Analyzing: 200 of 1,000 frames, 50.0 fps, 0:16 left");

    // The pace halves: after 5 s more the rate is the new one alone.
    for (int tenth = 41; tenth <= 90; ++tenth)
        meter.update(runFraction(0.0f, 200 + (tenth - 40) * 25 / 10, 1000),
                     t0 + milliseconds(tenth * 100));
    EXPECT_NEAR(meter.rate(), 25.0, 0.6);

    // A background run: training, then its frames at a rate of their own.
    const float share = analysis::kTrainingShare;
    meter.start(100, 5000);
    for (int tenth = 1; tenth <= 20; ++tenth)
        meter.update(tenth * 5 / 100.0f * share, t0 + milliseconds(tenth * 100));
    EXPECT_EQ(meter.text(), "Learning the background: 100 of 100 frames, 50.0 fps, 0:00 left");
    meter.update(runFraction(share, 3, 5000), t0 + milliseconds(2100));
    EXPECT_EQ(meter.text(), "Analyzing: 3 of 5,000 frames");
}

TEST(ProgressMeter, NumbersAndClock) {
    EXPECT_EQ(groupedNumber(0), "0");
    EXPECT_EQ(groupedNumber(999), "999");
    EXPECT_EQ(groupedNumber(1000), "1,000");
    EXPECT_EQ(groupedNumber(1234567), "1,234,567");
    EXPECT_EQ(clockText(0.0), "0:00");
    EXPECT_EQ(clockText(6.2), "0:07"); // rounded up: 0:00 only when nothing is left
    EXPECT_EQ(clockText(750.0), "12:30");
    EXPECT_EQ(clockText(3723.0), "1:02:03");
}

} // namespace

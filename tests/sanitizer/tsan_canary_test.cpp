// Thread-sanitizer builds only: a deliberate race inside a cv::parallel_for_ body, the kind of
// loop analysis/masks.cpp runs. CTest passes this test only when TSan reports the race, so a
// suppression or a thread pool that hides our loop bodies from TSan breaks the build's own check
// instead of letting real races through unseen.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace {

int counter = 0; // shared by every stripe, with no lock: the race TSan must report

void tsanCanaryUnsynchronisedIncrement() {
    counter += 1;
}

TEST(TsanCanary, RaceInParallelLoopBodyIsReported) {
    ASSERT_GE(cv::getNumThreads(), 2) << "the loop must run on more than one thread";
    // Each stripe waits a little, so no single thread can take all of them.
    cv::parallel_for_(cv::Range(0, 16), [](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            tsanCanaryUnsynchronisedIncrement();
        }
    });
    EXPECT_GT(counter, 0);
}

} // namespace

// OpenCV's parallel loops on the engine's own threads (analysis::runLoopsOnOwnThreads): every
// stripe of a loop runs exactly once, whatever the thread count, nested loops, loops from several
// threads at once and a body that throws; the stripes really are shared among threads; under a
// limit on threads a loop still runs (a child under `prlimit --nproc`), and no thread of the pool
// is left when the process's static destructors have run (a child looks at /proc/self/task then).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include "analysis/analysis.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;

// Installed once for this whole test program, as both programs do at start.
class OwnThreads : public ::testing::Test {
protected:
    void SetUp() override { analysis::runLoopsOnOwnThreads(); }
    void TearDown() override { cv::setNumThreads(-1); }
};

// Runs one loop over `range` and returns how many times each index of it ran.
std::vector<int> timesEachRan(cv::Range range, double stripes) {
    std::vector<std::atomic<int>> counts(static_cast<std::size_t>(range.size()));
    cv::parallel_for_(
        range,
        [&](const cv::Range& part) {
            for (int i = part.start; i < part.end; ++i)
                counts[static_cast<std::size_t>(i - range.start)].fetch_add(1);
        },
        stripes);
    std::vector<int> result;
    for (const std::atomic<int>& count : counts)
        result.push_back(count.load());
    return result;
}

TEST_F(OwnThreads, EveryStripeRunsExactlyOnce) {
    struct Case {
        int threads; // cv::setNumThreads: 0 and 1 run on the calling thread alone
        cv::Range range;
        double stripes; // -1: OpenCV's default, a stripe per index
    };
    const Case cases[] = {
        {-1, {0, 1000}, -1},     {8, {17, 1017}, 7},    {3, {0, 1000}, 1000}, {16, {0, 5}, 5},
        {8, {0, 1}, -1},         {2, {-50, 50}, 3},     {1, {0, 300}, -1},    {0, {0, 300}, 8},
        {5, {0, 100000}, 64},    {8, {0, 64}, 1},       {7, {0, 3}, 100},
    };
    for (const Case& c : cases) {
        cv::setNumThreads(c.threads);
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(std::to_string(c.threads) + " threads, [" + std::to_string(c.range.start) +
                         ", " + std::to_string(c.range.end) + "), " + std::to_string(c.stripes) +
                         " stripes, round " + std::to_string(round));
            const std::vector<int> counts = timesEachRan(c.range, c.stripes);
            for (std::size_t i = 0; i < counts.size(); ++i)
                ASSERT_EQ(counts[i], 1) << "index " << c.range.start + static_cast<int>(i);
        }
    }
}

// A loop's stripes go to more than the calling thread: the first stripe holds its thread until
// another thread has run one (or a minute has passed, which only a pool that runs a loop on one
// thread takes).
TEST_F(OwnThreads, AStripeThatWaitsLeavesTheOthersToOtherThreads) {
    for (const int threads : {2, 4, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        cv::setNumThreads(threads);
        std::mutex mutex;
        std::condition_variable changed;
        std::thread::id first;
        bool another = false;
        std::atomic<int> ran{0};
        cv::parallel_for_(
            cv::Range(0, 16),
            [&](const cv::Range& part) {
                std::unique_lock<std::mutex> lock(mutex);
                if (part.start == 0) {
                    first = std::this_thread::get_id();
                    changed.wait_for(lock, std::chrono::minutes(1), [&] { return another; });
                } else if (first != std::thread::id() && std::this_thread::get_id() != first) {
                    another = true;
                    changed.notify_all();
                }
                ran += part.size();
            },
            16);
        EXPECT_TRUE(another) << "every stripe ran on the thread of the first";
        EXPECT_EQ(ran.load(), 16);
    }
}

// A loop inside a loop (OpenCV runs the inner one on its caller), and loops started from several
// threads at once (one runs on the pool, the others each on its own caller): every index once.
TEST_F(OwnThreads, NestedLoopsAndLoopsFromSeveralThreadsRunEveryStripeOnce) {
    cv::setNumThreads(8);
    constexpr int kOuter = 12, kInner = 50;
    std::vector<std::atomic<int>> nested(kOuter * kInner);
    cv::parallel_for_(cv::Range(0, kOuter), [&](const cv::Range& outer) {
        for (int o = outer.start; o < outer.end; ++o)
            cv::parallel_for_(cv::Range(0, kInner), [&](const cv::Range& inner) {
                for (int i = inner.start; i < inner.end; ++i)
                    nested[static_cast<std::size_t>(o * kInner + i)].fetch_add(1);
            });
    });
    for (std::size_t i = 0; i < nested.size(); ++i)
        ASSERT_EQ(nested[i].load(), 1) << "outer " << i / kInner << ", inner " << i % kInner;

    constexpr int kCallers = 6, kLoops = 200, kSize = 97;
    std::vector<int> wrong(kCallers, 0);
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t)
        callers.emplace_back([&, t] {
            for (int loop = 0; loop < kLoops; ++loop)
                for (const int count : timesEachRan(cv::Range(0, kSize), -1))
                    wrong[static_cast<std::size_t>(t)] += count != 1;
        });
    for (std::thread& caller : callers)
        caller.join();
    for (int t = 0; t < kCallers; ++t)
        EXPECT_EQ(wrong[static_cast<std::size_t>(t)], 0) << "caller " << t;
}

// A body that throws: the loop's caller gets the exception once the loop is over, and the pool
// goes on with the next loop as before.
TEST_F(OwnThreads, AThrowingBodyReachesTheCallerAndThePoolGoesOn) {
    for (const int threads : {1, 3, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        cv::setNumThreads(threads);
        for (int round = 0; round < 10; ++round) {
            EXPECT_THROW(cv::parallel_for_(
                             cv::Range(0, 64),
                             [](const cv::Range& part) {
                                 if (part.start <= 37 && 37 < part.end)
                                     throw std::runtime_error("stripe 37");
                             },
                             64),
                         std::runtime_error);
            const std::vector<int> counts = timesEachRan(cv::Range(0, 500), -1);
            for (std::size_t i = 0; i < counts.size(); ++i)
                ASSERT_EQ(counts[i], 1) << "index " << i << " after a throw";
        }
    }
}

// --- Children -----------------------------------------------------------------------------------

// The child's side: loops on the engine's threads, each index counted; prints "loops: N wrong"
// and, once every static destructor has run, "left: N", the threads of the process other than
// the one ending it.
bool loopsChild() {
    return std::getenv("PELLORIN_LOOPS_CHILD") != nullptr;
}

__attribute__((destructor)) void threadsLeftAtTheEnd() {
    if (!loopsChild())
        return;
    int others = -1; // the process's own thread is one of the entries
    std::error_code error;
    for (fs::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error))
        ++others;
    // Standard output's buffers are gone by now; straight to its descriptor.
    const std::string line = "left: " + std::to_string(others) + "\n";
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
}

TEST(LoopsChild, RunsLoops) {
    if (!loopsChild())
        GTEST_SKIP() << "run by OwnThreadsChild only";
    analysis::runLoopsOnOwnThreads();
    int wrong = 0;
    for (int loop = 0; loop < 50; ++loop)
        for (const int count : timesEachRan(cv::Range(0, 256), -1))
            wrong += count != 1;
    std::printf("loops: %d wrong\n", wrong);
    std::fflush(stdout);
}

// What the child printed after `key`, up to the line's end; "?" when it printed no such line.
std::string printed(const std::string& out, const std::string& key) {
    const std::size_t at = out.find(key);
    if (at == std::string::npos)
        return "?";
    const std::size_t from = at + key.size();
    return out.substr(from, out.find('\n', from) - from);
}

TEST(OwnThreadsChild, UnderALimitOnThreadsEveryLoopRunsToTheEnd) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the ThreadSanitizer build's test programs start a pool of their own before "
                    "main, which the limit ends";
#endif
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the child as a user of its own under the limit";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const unsigned uid = 0x6c000000u + static_cast<unsigned>(::getpid() % 0x10000) * 16u;
    // One thread: the child's own, no worker starts. Then a few workers of the machine's count.
    for (const int limit : {1, 2, 3, 5}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        std::vector<std::string> command = {"120",
                                            "prlimit",
                                            "--nproc=" + std::to_string(limit),
                                            "--",
                                            "setpriv",
                                            "--reuid=" + std::to_string(uid),
                                            "--regid=" + std::to_string(uid),
                                            "--clear-groups",
                                            "--",
                                            "env",
                                            "PELLORIN_LOOPS_CHILD=1",
                                            "OPENCV_FOR_THREADS_NUM=8"};
#if defined(__SANITIZE_ADDRESS__)
        // LeakSanitizer's check at the end needs a thread of its own, which the limit refuses.
        const char* options = std::getenv("ASAN_OPTIONS");
        command.push_back(std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") +
                          ":detect_leaks=0");
#endif
        command.push_back(self);
        command.push_back("--gtest_filter=LoopsChild.*");
        // A stuck child ends at the timeout: exit code 124; TBB's std::terminate 134.
        const fixtures::CommandOutcome child = fixtures::runCommand("timeout", command);
        EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
        EXPECT_EQ(printed(child.out, "loops: "), "0 wrong") << child.out << child.err;
    }
}

TEST(OwnThreadsChild, NoThreadOfThePoolOutlivesTheStaticDestructors) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer keeps a thread of its own to the end";
#endif
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const fixtures::CommandOutcome child = fixtures::runCommand(
        "env", {"PELLORIN_LOOPS_CHILD=1", "OPENCV_FOR_THREADS_NUM=8", self,
                "--gtest_filter=LoopsChild.*"});
    ASSERT_EQ(child.exitCode, 0) << child.out << child.err;
    EXPECT_EQ(printed(child.out, "loops: "), "0 wrong") << child.out;
    // Checked after the destructors, where LeakSanitizer's check and exit_group follow: a thread
    // still running there may be in the middle of a loop body as the process is torn down.
    EXPECT_EQ(printed(child.out, "left: "), "0") << child.out;
}

} // namespace

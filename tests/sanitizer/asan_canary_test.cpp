// Address-sanitizer builds only: deliberate faults in our own code that the build must report, one
// per CTest entry (chosen with --gtest_filter). They pass only on the sanitizer's report, so an
// option or suppression that stops our code being checked breaks the build's own check.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace {

// Volatile, so that the compiler cannot see through the faults below and drop them.
volatile int kOne = 1;
char* volatile canaryBuffer = nullptr;
void* volatile canaryLeakedAllocation = nullptr;

TEST(AsanCanary, HeapOverflowIsReported) {
    canaryBuffer = static_cast<char*>(std::malloc(8));
    std::memset(canaryBuffer, 0, 8 + kOne); // one byte past the end
    std::free(canaryBuffer);
}

[[gnu::noinline]] void asanCanaryLoseMemory() {
    canaryLeakedAllocation = std::malloc(64);
    canaryLeakedAllocation = nullptr; // the only pointer to it is gone
}

TEST(AsanCanary, LeakIsReported) {
    asanCanaryLoseMemory();
}

TEST(AsanCanary, UndefinedBehaviourIsReported) {
    int big = 0x7fffffff;
    big += kOne; // signed overflow
    EXPECT_NE(big, 0);
}

} // namespace

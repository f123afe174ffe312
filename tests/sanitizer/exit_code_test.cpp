// Sanitizer builds only: a child program with a deliberate fault, run through the helper that runs
// the pellorin program in its tests, ends with the sanitizers' own exit code and fails the test
// that ran it. Without that code a memory error in the program ends with 1, the code of its own
// expected failures, and a test that expects 1 passes. This fails as soon as the setting leaves
// the tests' environment, or the helper stops turning the code into a failure.
#include <ostream>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/app/run_program.h"

namespace {

struct Case {
    const char* fault;  // the fault program's argument
    const char* report; // a line of the sanitizer's report
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.fault;
}

#if defined(__SANITIZE_THREAD__)
const Case kCases[] = {
    {"race", "WARNING: ThreadSanitizer: data race"},
};
#else
const Case kCases[] = {
    {"heap-overflow", "ERROR: AddressSanitizer: heap-buffer-overflow"},
    {"leak", "ERROR: LeakSanitizer: detected memory leaks"},
    {"undefined", "runtime error: signed integer overflow"},
};
#endif

class SanitizerExitCode : public testing::TestWithParam<Case> {};

TEST_P(SanitizerExitCode, EndsTheChildWithItsOwnCodeAndFailsTheTest) {
    const Case& c = GetParam();
    testing::TestPartResultArray failures;
    apptest::Outcome outcome;
    {
        testing::ScopedFakeTestPartResultReporter capture(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        outcome = apptest::runProgram({c.fault}, false);
    }
    EXPECT_EQ(outcome.exitCode, apptest::kSanitizerExitCode) << outcome;
    EXPECT_NE(outcome.err.find(c.report), std::string::npos) << outcome;
    ASSERT_EQ(failures.size(), 1);
    EXPECT_TRUE(failures.GetTestPartResult(0).nonfatally_failed());
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find(c.report),
              std::string::npos)
        << failures.GetTestPartResult(0).message();
}

INSTANTIATE_TEST_SUITE_P(Faults, SanitizerExitCode, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             std::string name = info.param.fault;
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

// The same program without a fault ends with 0 and fails nothing: the code above comes from the
// sanitizer's report, not from the program.
TEST(SanitizerExitCodeBaseline, NoFaultEndsWithZero) {
    const apptest::Outcome outcome = apptest::runProgram({"none"}, false);
    EXPECT_EQ(outcome.exitCode, 0) << outcome;
    EXPECT_EQ(outcome.err, "");
}

} // namespace

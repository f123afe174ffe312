// Address-sanitizer builds only: the leak check at exit gets through a block of dynamic
// thread-local storage at the one place where gcc 12's LeakSanitizer misreads its size (see
// dynamic_tls_program.cpp), with the tests' own sanitizer settings, and still tells a lost block
// from one that only thread-local storage points to.
#include <ostream>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/app/run_program.h"

namespace {

struct Case {
    const char* mode;   // the program's argument
    int exitCode;       // 0, or the sanitizers' exit code
    const char* report; // a line the leak check must print; nullptr: it prints nothing
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.mode;
}

const Case kCases[] = {
    {"hold", 0, nullptr},
    {"leak", apptest::kSanitizerExitCode, "ERROR: LeakSanitizer: detected memory leaks"},
};

class DynamicTls : public testing::TestWithParam<Case> {};

TEST_P(DynamicTls, TheLeakCheckAtExitGetsThroughAndJudgesRight) {
    const Case& c = GetParam();
    testing::TestPartResultArray failures; // runProgram's own failure on the sanitizers' code
    apptest::Outcome outcome;
    {
        testing::ScopedFakeTestPartResultReporter capture(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        outcome = apptest::runProgram({c.mode}, false);
    }
    EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome;
    EXPECT_EQ(outcome.err.find("Tracer caught signal"), std::string::npos) << outcome;
    EXPECT_EQ(outcome.err.find("LeakSanitizer has encountered a fatal error"), std::string::npos)
        << outcome;
    if (c.report == nullptr) {
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(failures.size(), 0);
    } else {
        EXPECT_NE(outcome.err.find(c.report), std::string::npos) << outcome;
        // The one lost block, not the one the thread-local slot keeps.
        EXPECT_NE(outcome.err.find("1 allocation(s)"), std::string::npos) << outcome;
        EXPECT_EQ(failures.size(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, DynamicTls, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.mode);
                         });

} // namespace

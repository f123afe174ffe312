// The command line, run as the program itself with no display at all: every message with its
// stream and exit code. A command line that wrongly went on to start the interface would fail
// to start SDL3 here and print "SDL_Init error: " on standard output, so an exact, empty
// standard output proves that no window was attempted.
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/run_program.h"

namespace {

const std::string kUsage = "pellorin [--video FILE | --project FILE] [--view 0..5] [--frame N]\n"
                           "         [--run-tracking] [--play]\n"
                           "         [--screenshot FILE.png --frames N]\n";
const std::string kRange = "View must be 0..5; frame values must be nonnegative.\n";
const std::string kBoth = "Choose --video or --project.\n";
const std::string kTracking = "--run-tracking requires a video or project.\n";
// libstdc++'s text for both std::invalid_argument and std::out_of_range from std::stoi.
const std::string kStoi = "stoi\n";

struct Case {
    const char* what;
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    std::string err;
};

const Case kCases[] = {
    {"help alone", {"--help"}, 0, kUsage, ""},
    {"help after options", {"--video", "clip.avi", "--view", "3", "--help"}, 0, kUsage, ""},
    {"nothing after help is read", {"--help", "--bogus", "--view", "9"}, 0, kUsage, ""},
    {"help skips validation", {"--video", "a", "--project", "b", "--help"}, 0, kUsage, ""},
    {"unknown option before help", {"--bogus", "--help"}, 1, "", "Unknown option: --bogus\n"},
    {"conversion error before help", {"--frames", "abc", "--help"}, 1, "", kStoi},
    {"positional argument", {"clip.avi"}, 1, "", "Unknown option: clip.avi\n"},
    {"short form", {"-h"}, 1, "", "Unknown option: -h\n"},
    {"capitals", {"--Help"}, 1, "", "Unknown option: --Help\n"},
    {"equals form", {"--video=clip.avi"}, 1, "", "Unknown option: --video=clip.avi\n"},
    {"missing video value", {"--video"}, 1, "", "Missing value for --video\n"},
    {"missing frames value", {"--view", "2", "--frames"}, 1, "", "Missing value for --frames\n"},
    {"missing screenshot value", {"--screenshot"}, 1, "", "Missing value for --screenshot\n"},
    {"letters", {"--frames", "abc"}, 1, "", kStoi},
    {"empty number", {"--view", ""}, 1, "", kStoi},
    {"above int32", {"--frame", "2147483648"}, 1, "", kStoi},
    {"below int32", {"--frames", "-2147483649"}, 1, "", kStoi},
    {"view 6", {"--view", "6"}, 1, "", kRange},
    {"view -1", {"--view", "-1"}, 1, "", kRange},
    {"frame -3", {"--frame", "-3"}, 1, "", kRange},
    {"frames -1", {"--frames", "-1"}, 1, "", kRange},
    // std::stoi takes the leading digits: "12abc" is 12, out of the view range; "5abc" is 5.
    {"digits then letters", {"--view", "12abc"}, 1, "", kRange},
    {"leading digits accepted", {"--view", "5abc", "--video", "a", "--project", "b"}, 1, "", kBoth},
    {"largest int32 accepted", {"--frame", "2147483647", "--view", "7"}, 1, "", kRange},
    {"video and project", {"--video", "a", "--project", "b"}, 1, "", kBoth},
    {"tracking alone", {"--run-tracking"}, 1, "", kTracking},
    {"tracking repeated", {"--run-tracking", "--play", "--run-tracking"}, 1, "", kTracking},
    // Rule 1 is checked before rule 2, and rule 2 before rule 3.
    {"first rule first", {"--view", "8", "--video", "a", "--project", "b"}, 1, "", kRange},
    {"second rule before third",
     {"--run-tracking", "--video", "a", "--project", "b"},
     1,
     "",
     kBoth},
    // A later value replaces an earlier one.
    {"repeated value replaced",
     {"--view", "9", "--view", "2", "--video", "a", "--project", "b"},
     1,
     "",
     kBoth},
    {"repeated value replaces a good one", {"--view", "2", "--view", "9"}, 1, "", kRange},
    // Values are taken verbatim, also when they look like options.
    {"value that looks like a flag", {"--video", "--play", "--project", "p"}, 1, "", kBoth},
    {"value that looks like help", {"--video", "--help", "--project", "p"}, 1, "", kBoth},
    {"empty video value counts as none", {"--video", "", "--run-tracking"}, 1, "", kTracking},
    // An argument is quoted back as visible escapes: the title and screen-clearing sequence, a C1
    // control in UTF-8 (U+009B, the one-character CSI) and a byte that is no UTF-8 cannot drive
    // the terminal; text in UTF-8 reads as typed.
    {"escape sequence in an argument",
     {"--\x1b]0;title\x07\x1b[2J"},
     1,
     "",
     "Unknown option: --\\x1b]0;title\\x07\\x1b[2J\n"},
    {"C1 control in an argument", {"--\xc2\x9b[31m"}, 1, "", "Unknown option: --\\u009b[31m\n"},
    {"raw byte in an argument", {"--caf\xe9"}, 1, "", "Unknown option: --caf\\xe9\n"},
    {"line break in an argument", {"--a\nb"}, 1, "", "Unknown option: --a | b\n"},
    {"UTF-8 in an argument", {"--vidéo"}, 1, "", "Unknown option: --vidéo\n"},
};

class CommandLine : public testing::TestWithParam<Case> {};

TEST_P(CommandLine, PrintsOneMessageOnItsStreamAndExits) {
    const Case& c = GetParam();
    const apptest::Outcome outcome = apptest::runProgram(c.args, /*display=*/false);
    EXPECT_EQ(outcome.exitCode, c.exitCode);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLine, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             std::string name = info.param.what;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

// With a valid command line and no display, SDL3's own error is printed on standard output
// (where the program has always printed it) and the program ends with 1 instead of hanging.
TEST(NoDisplay, PrintsSdlsErrorAndExitsWithOne) {
    const apptest::Outcome outcome = apptest::runProgram({"--frames", "1"}, /*display=*/false);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.out.rfind("SDL_Init error: ", 0), 0u) << outcome.out;
    EXPECT_EQ(outcome.out.back(), '\n');
    EXPECT_GT(outcome.out.size(), std::string("SDL_Init error: \n").size());
    EXPECT_EQ(outcome.err, "");
}

// SDL3's error text is printed as it comes, and it can quote the environment: a video driver
// named with an escape sequence comes back in "SDL_Init error: " as visible escapes.
TEST(NoDisplay, SdlsErrorCannotDriveTheTerminal) {
    ASSERT_EQ(setenv("SDL_VIDEO_DRIVER", "x\x1b]0;title\x07\x1b[2J", 1), 0);
    const apptest::Outcome outcome = apptest::runProgram({"--frames", "1"}, /*display=*/false);
    unsetenv("SDL_VIDEO_DRIVER");
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.out, "SDL_Init error: x\\x1b]0;title\\x07\\x1b[2J not available\n");
    EXPECT_EQ(outcome.err, "");
}

} // namespace

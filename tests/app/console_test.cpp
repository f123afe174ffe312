// What the program prints on its terminal, in-process: lines that no text can turn into terminal
// commands (the escaping checked against glibc's own UTF-8 decoder), SDL3's log going out the
// same way, and the line a run that was cut short, or that a stop signal ended, leaves in the log
// of a run that ends by itself.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <SDL3/SDL_log.h>
#include <gtest/gtest.h>
#include <iconv.h>

#include "analysis/analysis.h"
#include "app/app.h"
#include "tests/app/app_harness.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;

std::string hex2(int value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02x", value);
    return text;
}

struct Case {
    std::string what;
    std::string message;
    std::string line;
};

std::vector<Case> escapeCases() {
    std::vector<Case> cases = {
        // The title and screen-clearing sequence of a hostile file name, as "\x1b" and the like.
        {"escape sequence", "/v/clip\x1b]0;title\x07\x1b[2J.avi",
         "/v/clip\\x1b]0;title\\x07\\x1b[2J.avi"},
        {"NUL inside", std::string("a\0b", 3), "a\\x00b"},
        {"DEL", "a\x7f.", "a\\x7f."},
        // Line breaks still separate; a control beside them is escaped, not joined.
        {"breaks and controls", "first\r\n\x1b[31msecond\n", "first | \\x1b[31msecond"},
        {"vertical tab and form feed are no line breaks", "a\vb\fc", "a\\x0bb\\x0cc"},
        // Raw bytes 0x80 to 0x9F, which an 8-bit terminal takes as C1 controls (0x9B is CSI).
        {"raw CSI byte", "a\x9b[2J", "a\\x9b[2J"},
        {"raw NEL byte", "a\x85.", "a\\x85."},
        // Byte sequences that are not UTF-8, each byte shown.
        {"Latin-1 e acute", "caf\xe9.avi", "caf\\xe9.avi"},
        {"overlong ESC", "a\xc0\x9b[2J", "a\\xc0\\x9b[2J"},
        {"overlong ESC in three bytes", "a\xe0\x80\x9b", "a\\xe0\\x80\\x9b"},
        {"surrogate", "a\xed\xa0\x80.", "a\\xed\\xa0\\x80."},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"F5 lead", "\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
        {"cut short at the end", "caf\xc3", "caf\\xc3"},
        {"cut short before a control", "\xe6\x97\x1b", "\\xe6\\x97\\x1b"},
        {"lone C2 before text", "\xc2.", "\\xc2."},
        // Text that stays as it is.
        {"accents", "vidéo été", "vidéo été"},
        {"CJK", "日本/映像.avi", "日本/映像.avi"},
        {"outside the BMP", "clip \xf0\x9f\x98\x80.avi", "clip \xf0\x9f\x98\x80.avi"},
        {"no-break space, first after C1", "a\xc2\xa0.", "a\xc2\xa0."},
        {"last code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"backslash and percent", "C:\\x1b 100% %s", "C:\\x1b 100% %s"},
        {"tab", "a\tb", "a\\x09b"},
    };
    // Every C0 control but the two line breaks, every C1 control as UTF-8 (C2 80 to C2 9F).
    for (int c = 0; c < 0x20; ++c)
        if (c != '\n' && c != '\r')
            cases.push_back({"C0 " + hex2(c), "<" + std::string(1, static_cast<char>(c)) + ">",
                             "<\\x" + hex2(c) + ">"});
    for (int c = 0x80; c < 0xa0; ++c)
        cases.push_back({"C1 U+00" + hex2(c), std::string("<\xc2") + static_cast<char>(c) + ">",
                         "<\\u00" + hex2(c) + ">"});
    return cases;
}

TEST(LogLine, ShowsWhatATerminalWouldActOnAsVisibleEscapes) {
    for (const Case& c : escapeCases())
        EXPECT_EQ(logLine(c.message), c.line) << c.what;
}

// Decodes `text` with glibc's UTF-8 decoder; false when it is not well-formed UTF-8.
bool decodeUtf8(const std::string& text, std::u32string& decoded) {
    iconv_t convert = iconv_open("UTF-32LE", "UTF-8");
    if (convert == reinterpret_cast<iconv_t>(-1))
        return false;
    std::string in = text;
    std::u32string out(text.size() + 1, U'\0');
    char* inPointer = in.data();
    std::size_t inLeft = in.size();
    char* outPointer = reinterpret_cast<char*>(out.data());
    std::size_t outLeft = out.size() * sizeof(char32_t);
    const std::size_t done = iconv(convert, &inPointer, &inLeft, &outPointer, &outLeft);
    iconv_close(convert);
    if (done == static_cast<std::size_t>(-1) || inLeft != 0)
        return false;
    out.resize(out.size() - outLeft / sizeof(char32_t));
    decoded = out;
    return true;
}

// Whatever the message, its line is well-formed UTF-8 (by a decoder that is not ours) holding no
// C0 control, no DEL and no C1 control: every string of one and two bytes, and every three-byte
// string that begins with a lead byte of a longer sequence.
TEST(LogLine, NoMessageGivesALineATerminalWouldActOn) {
    std::vector<std::string> messages;
    for (int a = 0; a < 256; ++a) {
        messages.push_back(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b) {
            messages.push_back({static_cast<char>(a), static_cast<char>(b)});
            if (a >= 0xe0)
                for (int c = 0x70; c < 0xc0; ++c)
                    messages.push_back(
                        {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        }
    }
    int failures = 0;
    for (const std::string& message : messages) {
        const std::string line = logLine(message);
        std::u32string decoded;
        bool safe = decodeUtf8(line, decoded);
        for (char32_t c : decoded)
            safe = safe && c >= 0x20 && !(c >= 0x7f && c < 0xa0);
        if (!safe && ++failures <= 10) {
            std::string bytes;
            for (unsigned char c : message)
                bytes += hex2(c) + " ";
            ADD_FAILURE() << "message " << bytes << "gives an unsafe line";
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(PrintLine, PrintsTheSafeLineAndALineBreak) {
    fixtures::StderrCapture captured;
    printLine(stderr, "Unknown option: --\x1b[2J\nnext");
    printLine(stderr, "");
    EXPECT_EQ(captured.text(), "Unknown option: --\\x1b[2J | next\n\n");
}

// SDL3 prints its own log on standard error unless told otherwise; once the libraries are quiet
// it goes out through the same escaping, with SDL3's own prefix.
TEST(PrintLine, SdlsLogGoesOutTheSameWay) {
    quietLibraries();
    fixtures::StderrCapture captured;
    SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "%s", "no device \x1b]0;title\x07");
    SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "%s", "late\n");
    EXPECT_EQ(captured.text(), "ERROR: no device \\x1b]0;title\\x07\nWARNING: late\n");
}

// --- A run cut short -----------------------------------------------------------------------------

analysis::Result resultOf(bool cancelled, bool truncated, std::vector<int> frames, int badFrame) {
    analysis::Result result;
    result.runFolder = "/v/clip_analysis/run-7-0";
    result.cancelled = cancelled;
    result.truncated = truncated;
    result.processedFrames = std::move(frames);
    result.badFrame = truncated ? badFrame : -1;
    return result;
}

TEST(CutShortMessage, SaysHowAndWhereTheRunEnded) {
    const struct {
        const char* what;
        analysis::Result result;
        std::string message;
    } cases[] = {
        {"complete", resultOf(false, false, {0, 2, 4}, -1), ""},
        {"stopped", resultOf(true, false, {0, 5, 10}, -1),
         "The run was stopped after frame 10.\nRun folder: /v/clip_analysis/run-7-0"},
        {"stopped before any frame", resultOf(true, false, {}, -1),
         "The run was stopped before its first frame.\nRun folder: /v/clip_analysis/run-7-0"},
        // A frame passed over between samples can be the one that failed.
        {"truncated", resultOf(false, true, {0, 5, 10}, 13),
         "The video ended or could not be decoded at frame 13.\n"
         "Run folder: /v/clip_analysis/run-7-0"},
        {"stopped wins", resultOf(true, true, {0}, 3),
         "The run was stopped after frame 0.\nRun folder: /v/clip_analysis/run-7-0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cutShortMessage(c.result), c.message) << c.what;
}

// A stop signal during the run names itself in the run's line; one after the run's end comes
// after what the run's own line says, and a whole run has a line as well then.
TEST(StoppedBySignalMessage, SaysWhichSignalAndWhereTheRunEnded) {
    const struct {
        const char* what;
        analysis::Result result;
        int signal;
        bool stopped;
        std::string message;
    } cases[] = {
        {"stopped by it", resultOf(true, false, {0, 5, 10}, -1), SIGTERM, true,
         "The run was stopped by SIGTERM after frame 10.\nRun folder: /v/clip_analysis/run-7-0"},
        {"stopped by it before any frame", resultOf(true, false, {}, -1), SIGINT, true,
         "The run was stopped by SIGINT before its first frame.\n"
         "Run folder: /v/clip_analysis/run-7-0"},
        // Its last frame done as the signal came: the run was whole.
        {"finished as it came", resultOf(false, false, {0, 2, 4}, -1), SIGHUP, true,
         "The run had finished after frame 4; SIGHUP then ended the program.\n"
         "Run folder: /v/clip_analysis/run-7-0"},
        {"whole run before it", resultOf(false, false, {0, 2, 4}, -1), SIGTERM, false,
         "The run had finished after frame 4; SIGTERM then ended the program.\n"
         "Run folder: /v/clip_analysis/run-7-0"},
        {"stopped with Stop before it", resultOf(true, false, {0, 5}, -1), SIGTERM, false,
         "The run was stopped after frame 5; SIGTERM then ended the program.\n"
         "Run folder: /v/clip_analysis/run-7-0"},
        {"cut short before it", resultOf(false, true, {0, 5, 10}, 13), SIGINT, false,
         "The video ended or could not be decoded at frame 13; SIGINT then ended the program.\n"
         "Run folder: /v/clip_analysis/run-7-0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stoppedBySignalMessage(c.result, c.signal, c.stopped), c.message) << c.what;
}

// The frames of App until the job has finished and its outcome is taken.
void framesUntilIdle(apptest::AppHarness& h) {
    for (int i = 0; i < 6000 && h.app.state.job != Idle; ++i) {
        h.frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(h.app.state.job, Idle);
}

// A run whose video ends before its reported frame count, with and without the echo of a run that
// ends by itself: one line with the status file's own words and the run folder, or nothing. Every
// fifth frame is sampled, so the frame that ends the run is one passed over between samples.
TEST(Update, ARunCutShortIsPrintedOnlyWhenAsked) {
    fixtures::TempDir dir;
    const fs::path clip = dir / "short.avi";
    // 12 frames promised by the header, 7 in the file.
    fixtures::writeMovingSquare(clip, 12, cv::Size(160, 120), 10, 40, 8, 20);
    fixtures::truncateFile(clip, fixtures::aviFrameOffset(clip, 7));
    for (bool echo : {false, true}) {
        SCOPED_TRACE(echo);
        apptest::AppHarness h;
        h.app.echoErrors = echo;
        ASSERT_TRUE(h.app.loadVideo(clip.string())) << h.app.state.error;
        h.app.state.settings.frameStep = 5;
        fixtures::StderrCapture captured;
        h.app.state.startAnalysis(true, false);
        framesUntilIdle(h);
        h.frame(); // nothing new: nothing printed again
        ASSERT_TRUE(h.app.state.result);
        const analysis::Result& result = *h.app.state.result;
        ASSERT_TRUE(result.truncated);
        EXPECT_EQ(result.processedFrames, (std::vector<int>{0, 5}));
        EXPECT_EQ(result.badFrame, 7);
        const std::string status =
            fixtures::readText(fs::path(result.runFolder) / "run_status.json");
        EXPECT_NE(status.find("\"The video ended or could not be decoded at frame 7.\""),
                  std::string::npos)
            << status;
        EXPECT_EQ(captured.text(), echo ? "The video ended or could not be decoded at frame 7. | "
                                          "Run folder: " +
                                              result.runFolder + "\n"
                                        : "");
        fs::remove_all(dir / "short_analysis");
    }
}

// A run stopped while it goes: the line names the last frame the published result analysed.
TEST(Update, AStoppedRunIsPrintedWithItsLastFrame) {
    fixtures::TempDir dir;
    const fs::path clip = dir / "long.avi";
    fixtures::writeMovingSquare(clip, 3000, cv::Size(320, 240), 0, 40, 0, 20);
    apptest::AppHarness h;
    h.app.echoErrors = true;
    ASSERT_TRUE(h.app.loadVideo(clip.string())) << h.app.state.error;
    fixtures::StderrCapture captured;
    h.app.state.startAnalysis(true, false);
    while (h.app.state.job != Idle && h.app.state.progress.load() <= 0.0f)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    h.app.state.requestStop();
    framesUntilIdle(h);
    ASSERT_TRUE(h.app.state.result);
    const analysis::Result& result = *h.app.state.result;
    ASSERT_TRUE(result.cancelled);
    ASSERT_FALSE(result.processedFrames.empty());
    EXPECT_EQ(captured.text(), "The run was stopped after frame " +
                                   std::to_string(result.processedFrames.back()) +
                                   ". | Run folder: " + result.runFolder + "\n");
}

// A stop signal that ends the program after its run has ended, in-process: the line of a run
// that ends by itself says so with the run's last frame and folder; in interactive use, or with no
// run, nothing is printed.
TEST(StopForSignal, AfterTheRunSaysHowItHadEnded) {
    fixtures::TempDir dir;
    const fs::path clip = dir / "clip.avi";
    fixtures::writeMovingSquare(clip, 12, cv::Size(160, 120), 10, 40, 8, 20);
    const struct {
        const char* what;
        bool echo;
        bool run;
    } cases[] = {
        {"run ending by itself", true, true},
        {"interactive", false, true},
        {"no run at all", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        apptest::AppHarness h;
        h.app.echoErrors = c.echo;
        ASSERT_TRUE(h.app.loadVideo(clip.string())) << h.app.state.error;
        h.app.state.settings.frameStep = 5;
        if (c.run) {
            h.app.state.startAnalysis(true, false);
            framesUntilIdle(h);
            ASSERT_TRUE(h.app.state.result);
        }
        fixtures::StderrCapture captured;
        h.app.stopForSignal(SIGTERM);
        EXPECT_EQ(captured.text(),
                  c.echo && c.run ? "The run had finished after frame 10; SIGTERM then ended the "
                                    "program. | Run folder: " +
                                        h.app.state.result->runFolder + "\n"
                                  : "");
        fs::remove_all(dir / "clip_analysis");
    }
}

} // namespace

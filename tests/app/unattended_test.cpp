// Unattended runs of the program itself under Xvfb: the screenshot (size, orientation, colour
// channels), a frame count without a picture, failed start-up loads and runs with their messages
// on standard error (and none in interactive use), an object-tracking run that the program waits
// for (its run folder checked file by file) and one that fails, and screenshots that cannot be
// written (a full disk among them), with the reason printed.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <sys/mount.h>

#include "analysis/analysis.h"
#include "tests/app/run_program.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using apptest::runProgram;

// Theme colours as 8-bit BGR: the window background (0.075, 0.09, 0.115) and the button
// (0.15, 0.23, 0.27), each channel times 255 and rounded.
const cv::Vec3b kWindowBg(29, 23, 19);
const cv::Vec3b kButton(69, 59, 38);

bool near(const cv::Vec4b& pixel, const cv::Vec3b& bgr) {
    for (int c = 0; c < 3; ++c)
        if (std::abs(pixel[c] - bgr[c]) > 2)
            return false;
    return true;
}

std::vector<fs::path> entries(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder))
        found.push_back(entry.path());
    return found;
}

TEST(Screenshot, AloneWritesAnUprightBgraPictureOfTheWindow) {
    fixtures::TempDir dir;
    const fs::path shot = dir / "window.png";
    const apptest::Outcome outcome = runProgram({"--screenshot", shot.string()}, true);
    ASSERT_EQ(outcome.exitCode, 0) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");

    const cv::Mat image = cv::imread(shot.string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(image.empty());
    // Xvfb has no high-density scaling: the framebuffer is the window's 1440 by 900.
    EXPECT_EQ(image.type(), CV_8UC4);
    EXPECT_EQ(image.cols, 1440);
    EXPECT_EQ(image.rows, 900);
    // "Open video" spans the sidebar near the top (y 101 to 141 after the title); the same
    // place counted from the bottom is plain sidebar. Upside down, these swap; with red and
    // blue exchanged, neither colour matches.
    EXPECT_TRUE(near(image.at<cv::Vec4b>(120, 40), kButton)) << image.at<cv::Vec4b>(120, 40);
    EXPECT_TRUE(near(image.at<cv::Vec4b>(900 - 120, 40), kWindowBg))
        << image.at<cv::Vec4b>(900 - 120, 40);
    // The bottom-right corner is the "Playback" bar, the top-right the work area.
    EXPECT_TRUE(near(image.at<cv::Vec4b>(895, 1435), kWindowBg));
    EXPECT_TRUE(near(image.at<cv::Vec4b>(5, 1435), kWindowBg));
    // The accent-coloured "VIDEO ANALYSIS" under the title: its strongest pixel is green over
    // blue over red, as (0.27, 0.82, 0.68) is.
    cv::Vec4b strongest(0, 0, 0, 0);
    for (int y = 50; y < 75; ++y)
        for (int x = 15; x < 140; ++x)
            if (image.at<cv::Vec4b>(y, x)[1] > strongest[1])
                strongest = image.at<cv::Vec4b>(y, x);
    EXPECT_GT(strongest[1], 150);
    EXPECT_GT(strongest[1], strongest[0]);
    EXPECT_GT(strongest[0], strongest[2] + 50);
}

TEST(Screenshot, NoPictureWithFramesAlone) {
    fixtures::TempDir dir;
    const apptest::Outcome outcome = runProgram({"--frames", "5"}, true, dir.path());
    EXPECT_EQ(outcome.exitCode, 0) << outcome.out << outcome.err;
    EXPECT_TRUE(entries(dir.path()).empty());
}

// A picture that cannot be written ends the program with 1 and says which file and why, on
// standard error. The full disk is a real one, a small tmpfs filled to its last page, mounted in
// a mount namespace of the test's own that the program, started from there, shares (skipped,
// with the reason, where mounting is not permitted); cv::imwrite reported such a picture as
// written.
TEST(Screenshot, UnwritablePictureIsReportedWithItsReasonAndGivesOne) {
    fixtures::TempDir dir;
    const fs::path disk = dir / "disk";
    const struct {
        const char* name;
        fs::path shot;
        std::string reason;
        bool onFullDisk;
    } cases[] = {
        {"missing folder", dir / "missing" / "window.png", "No such file or directory", false},
        {"full disk", disk / "full.png", "No space left on device", true},
        {"unknown picture type", dir / "window.txt",
         "no picture format is known for this file name's extension", false},
    };
    std::string refused;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto attempt = [&] {
            const apptest::Outcome outcome = runProgram({"--screenshot", c.shot.string()}, true);
            EXPECT_EQ(outcome.exitCode, 1) << outcome;
            EXPECT_EQ(outcome.err,
                      "Failed to save screenshot: " + c.shot.string() + ": " + c.reason + "\n");
            EXPECT_EQ(outcome.out, "");
            EXPECT_FALSE(fs::exists(c.shot));
        };
        if (!c.onFullDisk) {
            attempt();
            continue;
        }
        refused = fixtures::withOwnMounts(dir / "probe", [&] {
            fixtures::mountTmpfs(disk, 64);
            fixtures::fillLeaving(disk, 0);
            attempt();
            EXPECT_EQ(entries(disk), std::vector<fs::path>{disk / "filler"});
            ::umount(disk.c_str());
        });
    }
    if (!refused.empty())
        GTEST_SKIP()
            << "The full disk needs a small tmpfs, and mounting one is not permitted here ("
            << refused << ")";
}

// The sidebar's panel rows are 34 points high plus 10 of spacing; the selected one is drawn in
// the header colour (0.14, 0.29, 0.29).
TEST(Startup, ViewSelectsThePanelRow) {
    fixtures::TempDir dir;
    fixtures::writeMovingSquare(dir / "clip.avi", 10, cv::Size(160, 120), 10, 40, 4, 20);
    const cv::Vec3b header(74, 74, 36);
    for (int view : {0, 5}) {
        const fs::path shot = dir / ("view" + std::to_string(view) + ".png");
        const apptest::Outcome outcome =
            runProgram({"--video", (dir / "clip.avi").string(), "--view", std::to_string(view),
                        "--screenshot", shot.string()},
                       true);
        ASSERT_EQ(outcome.exitCode, 0) << outcome;
        const cv::Mat image = cv::imread(shot.string(), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(image.empty());
        for (int row = 0; row < 6; ++row) {
            const cv::Vec4b pixel = image.at<cv::Vec4b>(240 + row * 44, 180);
            EXPECT_EQ(near(pixel, header), row == view) << "view " << view << " row " << row;
        }
    }
}

// A project whose run fails once under way, "short.json" in `dir`: the background model trains
// over frames 50 to 59 of a video whose header promises 60 frames but whose data ends before
// frame 57 ("Cannot decode calibration frame 57").
void failingRun(const fs::path& dir) {
    fixtures::writeMovingSquare(dir / "short.avi", 60, cv::Size(160, 120), 0, 40, 1, 20);
    fixtures::truncateFile(dir / "short.avi", fixtures::aviFrameOffset(dir / "short.avi", 57));
    analysis::Settings training;
    training.source = analysis::BackgroundModel;
    training.background.fromFrame = 50;
    training.background.toFrame = 59;
    analysis::saveProject((dir / "short.json").string(), (dir / "short.avi").string(), training,
                          {});
}

// The picture of a run that failed shows the error dialog: the program ends only once the dialog
// is on screen (its title bar, Dear ImGui's active title colour (0.16, 0.29, 0.48), is there),
// not in the frame in which the failure arrived.
TEST(Screenshot, AFailedRunsPictureShowsTheErrorDialog) {
    fixtures::TempDir dir;
    failingRun(dir.path());
    const fs::path shot = dir / "window.png";
    const apptest::Outcome outcome =
        runProgram({"--project", (dir / "short.json").string(), "--run-tracking", "--frames", "1",
                    "--screenshot", shot.string()},
                   true);
    EXPECT_EQ(outcome.exitCode, 1) << outcome;
    const cv::Mat image = cv::imread(shot.string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(image.empty());
    const cv::Vec3b title(122, 74, 41);
    int titlePixels = 0;
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x)
            titlePixels += near(image.at<cv::Vec4b>(y, x), title) ? 1 : 0;
    // The bar is 540 wide and about 25 high; nothing else on screen has its colour.
    EXPECT_GT(titlePixels, 5000);
}

TEST(StartupLoad, UnreadableVideoEndsWithOneAfterItsFrames) {
    fixtures::TempDir dir;
    fixtures::writeText(dir / "broken.avi", "not a video");
    const fs::path shot = dir / "window.png";
    const apptest::Outcome outcome = runProgram(
        {"--video", (dir / "broken.avi").string(), "--frames", "3", "--screenshot", shot.string()},
        true);
    EXPECT_EQ(outcome.exitCode, 1) << outcome;
    // The dialog's message, on the stream a script's log keeps; the picture still got written.
    EXPECT_EQ(outcome.err, "Could not read this video. Check the file and its codec.\n");
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(fs::exists(shot));
}

// A run that ends by itself prints what its error dialog showed, one message to a line, since
// nobody may see the window; it ends at once also when the file is a named pipe, which the
// program refuses before opening it. `expected` is the whole of standard error; a "*" at its end
// stands for the rest of the line.
TEST(StartupLoad, EveryFailureOfAnUnattendedRunIsPrinted) {
    fixtures::TempDir dir;
    const std::string d = dir.path().string();
    fixtures::writeMovingSquare(dir / "clip.avi", 12, cv::Size(160, 120), 10, 40, 8, 20);
    fixtures::writeText(dir / "notes.avi", "not a video");
    fixtures::makeFifo(dir / "fifo.avi");
    fixtures::makeFifo(dir / "fifo.json");
    // A project cut off in the middle: the parser's message, whatever its words, on one line.
    fixtures::writeText(dir / "cut.json", "{\"version\": 1, \"video\": \"clip.avi\",");
    analysis::saveProject(d + "/wide.json", d + "/clip.avi", analysis::Settings{},
                          {analysis::Region{1, 150, 10, 100, 40}});
    failingRun(dir.path());
    // A run that cannot start: a plain file is where its analysis folder would go.
    fs::copy_file(dir / "clip.avi", dir / "blocked.avi");
    fixtures::writeText(dir / "blocked_analysis", "in the way");

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string expected;
    };
    const Case cases[] = {
        {"not a video",
         {"--video", d + "/notes.avi", "--frames", "3"},
         "Could not read this video. Check the file and its codec.\n"},
        {"a missing video",
         {"--video", d + "/missing.avi", "--screenshot", d + "/shot.png"},
         "Could not read this video: " + d + "/missing.avi: No such file or directory.\n"},
        {"a named pipe as video",
         {"--video", d + "/fifo.avi", "--frames", "3"},
         "Could not read this video: " + d + "/fifo.avi is a named pipe, not a regular file.\n"},
        {"a named pipe as project",
         {"--project", d + "/fifo.json", "--frames", "3"},
         "Cannot open project: " + d + "/fifo.json is a named pipe, not a regular file\n"},
        {"a device as video",
         {"--video", "/dev/null", "--frames", "3"},
         "Could not read this video: /dev/null is a device, not a regular file.\n"},
        {"a broken project", {"--project", d + "/cut.json", "--frames", "3"}, "*"},
        {"a region outside the frame",
         {"--project", d + "/wide.json", "--frames", "3"},
         "Region 1 is outside the video.\n"},
        {"a run that fails under way",
         {"--project", d + "/short.json", "--run-tracking", "--frames", "1"},
         "Cannot decode calibration frame 57 | Run folder: " + d + "/short_analysis/run-*"},
        {"a run that cannot start",
         {"--video", d + "/blocked.avi", "--run-tracking", "--frames", "1"},
         "*" + d + "/blocked_analysis*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const apptest::Outcome outcome = runProgram(c.args, true, {}, 60);
        EXPECT_EQ(outcome.exitCode, 1) << outcome;
        EXPECT_EQ(outcome.out, "");
        // One line, ending in a line break, and nothing else.
        ASSERT_FALSE(outcome.err.empty());
        EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
        const std::string& want = c.expected;
        if (want.back() != '*') {
            EXPECT_EQ(outcome.err, want);
        } else {
            // "*" alone is any line; a leading "*" lets the line begin with anything.
            const std::string head = want.substr(0, want.size() - 1);
            if (!head.empty() && head.front() == '*')
                EXPECT_NE(outcome.err.find(head.substr(1)), std::string::npos) << outcome.err;
            else
                EXPECT_EQ(outcome.err.rfind(head, 0), 0u) << outcome.err;
        }
    }
}

// Used interactively (no --frames, no --screenshot) the program prints nothing new: the message
// is for the dialog alone. The window is closed once it exists, and exit code 1 shows that the
// start-up load failed and its message went through the dialog before the end.
TEST(StartupLoad, InteractiveUsePrintsNothing) {
    fixtures::TempDir dir;
    fixtures::writeText(dir / "notes.avi", "not a video");
    const auto windowShown = [](pid_t pid) {
        const std::string command = "xdotool search --pid " + std::to_string(pid) + " 2>/dev/null";
        FILE* search = popen(command.c_str(), "r");
        if (search == nullptr)
            return false;
        char line[64];
        const bool found = std::fgets(line, sizeof line, search) != nullptr;
        pclose(search);
        return found;
    };
    const apptest::Outcome outcome =
        runProgram({"--video", (dir / "notes.avi").string()}, true, {}, 60, windowShown);
    EXPECT_EQ(outcome.exitCode, 1) << outcome;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, "");
}

// Damaged data in the middle of a video: FFmpeg's decoder complains about it on standard error
// by itself ("[mjpeg @ 0x...] ..."), but the program's terminal shows only the program's own
// messages. The run itself goes on and ends as the engine decides.
TEST(ForeignNoise, ADamagedVideoPrintsNothingOfTheDecoders) {
    fixtures::TempDir dir;
    const fs::path video = dir / "damaged.avi";
    fixtures::writeVideo(video, 12, cv::Size(160, 120), 25.0, [](int i, cv::Mat& image) {
        cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(255 - i));
    });
    // Garbles the entropy-coded data of frame 6, well past its headers.
    const std::uintmax_t at = fixtures::aviFrameOffset(video, 6) + 1000;
    std::string bytes = fixtures::readText(video);
    ASSERT_LT(at + 2000, bytes.size());
    for (std::uintmax_t i = at; i < at + 2000; ++i)
        bytes[i] = static_cast<char>(i * 131 % 251);
    fixtures::writeText(video, bytes);
    const apptest::Outcome outcome =
        runProgram({"--video", video.string(), "--run-tracking", "--frames", "1"}, true);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(fs::exists(dir / "damaged_analysis"));
}

// A file name can hold anything but "/" and NUL: the title and screen-clearing sequence of a
// hostile name reaches standard error as visible escapes, in every message that quotes it, and
// the only control byte there is the line feed that ends each line. The project's video is
// missing; the other video's run is cut short, and its line quotes its run folder.
TEST(Terminal, MessagesQuotingAHostileNameCannotDriveTheTerminal) {
    fixtures::TempDir dir;
    const std::string hostile = "clip\x1b]0;title\x07\x1b[2J";
    const std::string shown = "clip\\x1b]0;title\\x07\\x1b[2J";
    const std::string d = dir.path().string();
    analysis::saveProject(d + "/project.json", d + "/" + hostile + ".avi", analysis::Settings{},
                          {});
    fixtures::writeMovingSquare(dir / (hostile + "-short.avi"), 12, cv::Size(160, 120), 10, 40, 8,
                                20);
    fixtures::truncateFile(dir / (hostile + "-short.avi"),
                           fixtures::aviFrameOffset(dir / (hostile + "-short.avi"), 5));
    const struct {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        std::string err; // "*" stands for the run folder's number
    } cases[] = {
        {"the project's missing video",
         {"--project", d + "/project.json", "--frames", "1"},
         1,
         "The project's video could not be opened: " + d + "/" + shown +
             ".avi: No such file or directory\n"},
        {"a run cut short",
         {"--video", d + "/" + hostile + "-short.avi", "--run-tracking", "--frames", "1"},
         0,
         "The video ended or could not be decoded at frame 5. | Run folder: " + d + "/" + shown +
             "-short_analysis/run-*\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const apptest::Outcome outcome = runProgram(c.args, true);
        EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome;
        EXPECT_EQ(outcome.out, "");
        for (std::size_t i = 0; i < outcome.err.size(); ++i) {
            const unsigned char byte = static_cast<unsigned char>(outcome.err[i]);
            EXPECT_TRUE(byte >= 0x20 || (byte == '\n' && i + 1 == outcome.err.size()))
                << "byte " << int(byte) << " at " << i << " of " << outcome.err;
        }
        const std::size_t star = c.err.find('*');
        if (star == std::string::npos) {
            EXPECT_EQ(outcome.err, c.err);
        } else {
            EXPECT_EQ(outcome.err.substr(0, star), c.err.substr(0, star)) << outcome.err;
            EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
        }
    }
}

// A white 20-pixel square moving 8 pixels right per frame over 12 frames, and a project that
// detects it (value 200 and above) and nothing else.
struct TrackingClip {
    fixtures::TempDir dir;
    fs::path video = dir / "square.avi";
    fs::path project = dir / "square.json";
    TrackingClip() {
        fixtures::writeMovingSquare(video, 12, cv::Size(160, 120), 10, 40, 8, 20);
        analysis::Settings settings;
        settings.hsvLower = cv::Scalar(0, 0, 200);
        settings.hsvUpper = cv::Scalar(179, 255, 255);
        settings.minArea = 50.0;
        analysis::saveProject(project.string(), video.string(), settings, {});
    }
};

TEST(RunTracking, WaitsForTheRunAndWritesItsFolder) {
    TrackingClip clip;
    const apptest::Outcome outcome =
        runProgram({"--project", clip.project.string(), "--run-tracking", "--frames", "1"}, true);
    ASSERT_EQ(outcome.exitCode, 0) << outcome.out << outcome.err;

    const std::vector<fs::path> runs = entries(clip.dir / "square_analysis");
    ASSERT_EQ(runs.size(), 1u);
    const fs::path run = runs[0];
    EXPECT_NE(fixtures::readText(run / "run_status.json").find("complete"), std::string::npos);

    std::string frames = "frame_number\n";
    std::string blobs = "frame_number,roi_index,blob_index,area,x,y,width,height\n";
    for (int i = 0; i < 12; ++i) {
        frames += std::to_string(i) + "\n";
        // The contour of a filled 20 by 20 square encloses 19 * 19 = 361 square pixels.
        blobs += std::to_string(i) + ",0,0,361," + std::to_string(10 + 8 * i) + ",40,20,20\n";
    }
    EXPECT_EQ(fixtures::readText(run / "processed_frames.csv"), frames);
    EXPECT_EQ(fixtures::readText(run / "blob_properties.csv"), blobs);
    EXPECT_EQ(fixtures::readText(run / "rois_metadata.csv"), "ROI_Index,x,y,width,height\n");
    // One object, id 1, in every frame, at the square's centre (x0 + 9.5, 49.5).
    std::string points = "object_id,frame,x,y,area,roi_index\n";
    for (int i = 0; i < 12; ++i) {
        const double x = 10 + 8 * i + 9.5;
        char line[96];
        std::snprintf(line, sizeof line, "1,%d,%.9g,49.5,361,0\n", i, x);
        points += line;
    }
    EXPECT_EQ(fixtures::readText(run / "trajectories.csv"), points);
    // --run-tracking also saves the masks: one per sampled frame of region 0.
    EXPECT_TRUE(fs::exists(run / "roi_0" / "masks" / "mask_frame_00011.png"));
}

// The picture of a run's end shows "Results" as the window does, tab bar included: Dear ImGui
// lays a new tab bar out in its first frame and draws its tabs only from the second, and the
// frame in which the run's result first appears is never the last. With --frames 1 the program
// would otherwise end in that very frame. The tab bar lies right of the sidebar, below the
// status line: the selected tab "Charts" in the header colour (0.14, 0.29, 0.29), the three
// others in the frame colour (0.14, 0.17, 0.21); nothing else in that band has either colour.
TEST(RunTracking, ThePictureOfTheResultsShowsItsTabBar) {
    TrackingClip clip;
    const fs::path shot = clip.dir / "results.png";
    const apptest::Outcome outcome =
        runProgram({"--project", clip.project.string(), "--run-tracking", "--view", "5", "--frames",
                    "1", "--screenshot", shot.string()},
                   true);
    ASSERT_EQ(outcome.exitCode, 0) << outcome;
    const cv::Mat image = cv::imread(shot.string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(image.empty());
    const cv::Vec3b selectedTab(74, 74, 36);
    const cv::Vec3b otherTab(54, 43, 36);
    int selected = 0, others = 0;
    // The tabs sit under the "Run" list of the video's runs and the "Export video" row.
    for (int y = 212; y < 258; ++y)
        for (int x = 250; x < 800; ++x) {
            selected += near(image.at<cv::Vec4b>(y, x), selectedTab) ? 1 : 0;
            others += near(image.at<cv::Vec4b>(y, x), otherTab) ? 1 : 0;
        }
    EXPECT_GT(selected, 1000);
    EXPECT_GT(others, 3000);
}

TEST(RunTracking, SecondVideoOptionIsTheOneOpened) {
    TrackingClip clip;
    fixtures::writeMovingSquare(clip.dir / "second.avi", 5, cv::Size(160, 120), 10, 40, 8, 20);
    const apptest::Outcome outcome =
        runProgram({"--video", clip.video.string(), "--video", (clip.dir / "second.avi").string(),
                    "--run-tracking", "--frames", "1"},
                   true);
    EXPECT_EQ(outcome.exitCode, 0) << outcome;
    EXPECT_TRUE(fs::exists(clip.dir / "second_analysis"));
    EXPECT_FALSE(fs::exists(clip.dir / "square_analysis"));
}

// Closing the window (the request a window manager sends) while a run goes, and agreeing that the
// run stops (Enter: "Stop and close"), stops the run and waits for it: its folder is complete and
// marked, and the program ends normally. The window closes once the run has saved the mask of
// frame 50 of 3000, so the run is surely still going.
TEST(RunTracking, QuitWhileARunGoesStopsItCleanly) {
    fixtures::TempDir dir;
    const fs::path video = dir / "long.avi";
    fixtures::writeMovingSquare(video, 3000, cv::Size(320, 240), 0, 40, 0, 20);
    const auto underWay = [&](pid_t) {
        if (!fs::is_directory(dir / "long_analysis"))
            return false;
        const std::vector<fs::path> runs = entries(dir / "long_analysis");
        return !runs.empty() && fs::exists(runs[0] / "roi_0" / "masks" / "mask_frame_00050.png");
    };
    bool closed = false;
    auto closedAt = std::chrono::steady_clock::now();
    const apptest::Action closeAndAgree = [&](pid_t pid) {
        if (!closed) {
            closed = apptest::closeWindow(pid);
            closedAt = std::chrono::steady_clock::now();
            return false;
        }
        if (std::chrono::steady_clock::now() - closedAt < std::chrono::seconds(1))
            return false; // the question shows first
        const std::string command =
            "W=$(xdotool search --onlyvisible --pid " + std::to_string(pid) +
            " --name Pellorin 2>/dev/null | head -1); [ -n \"$W\" ] && "
            "xdotool key --window \"$W\" Return >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    };
    const apptest::Outcome outcome = runProgram({"--video", video.string(), "--run-tracking"},
                                                true, {}, 120, underWay, closeAndAgree);
    EXPECT_EQ(outcome.exitCode, 0) << outcome; // no unattended end, so no missing-result rule
    const std::vector<fs::path> runs = entries(dir / "long_analysis");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NE(fixtures::readText(runs[0] / "run_status.json").find("cancelled"), std::string::npos);
    for (const char* name : {"blob_properties.csv", "processed_frames.csv", "trajectories.csv"})
        EXPECT_TRUE(fs::exists(runs[0] / name)) << name;
}

// A video that ends before its reported frame count is no failure (exit code 0), but a run that
// ends by itself says on standard error where it ended, in the words of its status file, and
// which folder holds what it saved. Used interactively it prints nothing.
TEST(RunTracking, ARunCutShortSaysWhereItEnded) {
    TrackingClip clip;
    // The header promises 12 frames; the data ends before frame 7.
    fixtures::truncateFile(clip.video, fixtures::aviFrameOffset(clip.video, 7));
    const apptest::Outcome outcome =
        runProgram({"--video", clip.video.string(), "--run-tracking", "--frames", "1"}, true);
    EXPECT_EQ(outcome.exitCode, 0) << outcome;
    const std::vector<fs::path> runs = entries(clip.dir / "square_analysis");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NE(fixtures::readText(runs[0] / "run_status.json")
                  .find("\"The video ended or could not be decoded at frame 7.\""),
              std::string::npos);
    EXPECT_EQ(outcome.err, "The video ended or could not be decoded at frame 7. | Run folder: " +
                               runs[0].string() + "\n");
    EXPECT_EQ(outcome.out, "");
}

TEST(RunTracking, FailedRunEndsWithOne) {
    TrackingClip clip;
    // A plain file where the run wants its analysis folder: the run fails on the worker.
    fixtures::writeText(clip.dir / "square_analysis", "in the way");
    const apptest::Outcome outcome =
        runProgram({"--video", clip.video.string(), "--run-tracking", "--frames", "1"}, true);
    EXPECT_EQ(outcome.exitCode, 1) << outcome;
    // The file system's own words, naming the folder it could not make.
    EXPECT_NE(outcome.err.find((clip.dir / "square_analysis").string()), std::string::npos)
        << outcome.err;
}

// The window's run is the engine's: on a full disk (a small tmpfs, filled so that the run's
// "project.json" fits and the space for its final status does not) the run fails before its
// "running" status, the one line on standard error is the writer's message with no run folder to
// name, and the disk holds only what it held before (the run folder and "clip_analysis" stayed,
// with the project in them).
TEST(RunTracking, ARunThatFailsBeforeRunningLeavesNothingOnAFullDisk) {
    fixtures::TempDir dir;
    const std::string refused = fixtures::withOwnMounts(dir / "probe", [&] {
        const fs::path disk = dir / "disk";
        fixtures::mountTmpfs(disk, 1024);
        const fs::path video = disk / "clip.avi";
        fixtures::writeMovingSquare(video, 12, cv::Size(160, 120), 10, 40, 8, 20);
        fixtures::fillLeaving(disk, 1);
        const auto sorted = [](std::vector<fs::path> paths) {
            std::sort(paths.begin(), paths.end());
            return paths;
        };
        const std::vector<fs::path> before = sorted(entries(disk));
        const apptest::Outcome outcome =
            runProgram({"--video", video.string(), "--run-tracking", "--frames", "1"}, true);
        EXPECT_EQ(outcome.exitCode, 1) << outcome;
        const std::string head = "Cannot write " + (disk / "clip_analysis" / "run-").string();
        const std::string tail = "-0/run_status.json: No space left on device\n";
        EXPECT_EQ(outcome.err.rfind(head, 0), 0u) << outcome.err;
        ASSERT_GE(outcome.err.size(), head.size() + tail.size()) << outcome.err;
        EXPECT_EQ(outcome.err.substr(outcome.err.size() - tail.size()), tail) << outcome.err;
        EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
        EXPECT_EQ(sorted(entries(disk)), before);
        ::umount(disk.c_str());
    });
    if (!refused.empty())
        GTEST_SKIP() << "Mounting a small tmpfs is not permitted here (" << refused << ")";
}

} // namespace

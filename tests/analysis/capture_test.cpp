// Opening videos the engine's one way (analysis::openVideo): every file opens with the back end,
// and to the frames, that cv::CAP_ANY gives it, whatever number of threads open files at once; and
// under a limit on threads a video that FFmpeg cannot start its decoding threads for is refused
// with EAGAIN, never handed to another back end (other decoding, or GStreamer waiting for good
// for a thread of its own), as a child test program run by `prlimit --nproc` shows.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "analysis/analysis.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;

// How a file opened: the back end, the frame count and the first frame's bytes; "-" when it did
// not open.
struct Opened {
    std::string backend = "-";
    int frames = 0;
    std::vector<unsigned char> first;
    bool operator==(const Opened& other) const {
        return backend == other.backend && frames == other.frames && first == other.first;
    }
};

Opened describe(cv::VideoCapture& capture) {
    Opened opened;
    if (!capture.isOpened())
        return opened;
    opened.backend = capture.getBackendName();
    opened.frames = analysis::toInt(capture.get(cv::CAP_PROP_FRAME_COUNT));
    cv::Mat frame;
    if (capture.read(frame) && !frame.empty()) {
        const cv::Mat whole = frame.clone();
        opened.first.assign(whole.datastart, whole.dataend);
    }
    return opened;
}

// A clip in a codec whose FFmpeg decoder starts threads of its own as it opens (H.264, else
// MPEG-4). False when neither can be written.
bool writeThreadedClip(const fs::path& path) {
    for (const char* fourcc : {"avc1", "mp4v"}) {
        cv::VideoWriter writer(path.string(), cv::CAP_FFMPEG,
                               cv::VideoWriter::fourcc(fourcc[0], fourcc[1], fourcc[2], fourcc[3]),
                               25.0, cv::Size(160, 120));
        if (!writer.isOpened())
            continue;
        for (int i = 0; i < 12; ++i) {
            cv::Mat image = cv::Mat::zeros(120, 160, CV_8UC3);
            cv::circle(image, cv::Point(20 + 8 * i, 60), 14, cv::Scalar(40, 200, 255), cv::FILLED);
            writer.write(image);
        }
        return true;
    }
    return false;
}

TEST(OpenVideo, EveryFileOpensAsCapAnyOpensItFromManyThreadsAtOnce) {
    fixtures::TempDir dir;
    std::vector<fs::path> files = {dir / "clip.avi",  dir / "picture.avi", dir / "notes.mp4",
                                   dir / "empty.avi", dir / "cut.avi",     dir / "._clip.avi"};
    fixtures::writeMovingSquare(files[0], 10, cv::Size(96, 64), 4, 20, 3, 12);
    // A picture named as a video: one frame, through FFmpeg's image reader.
    cv::Mat picture(48, 64, CV_8UC3, cv::Scalar(10, 120, 240));
    ASSERT_TRUE(cv::imwrite((dir / "picture.png").string(), picture));
    fs::rename(dir / "picture.png", files[1]);
    fixtures::writeText(files[2], "not a video\n");
    fixtures::writeText(files[3], "");
    fs::copy_file(files[0], files[4]);
    fixtures::truncateFile(files[4], 300);
    fixtures::writeText(files[5], std::string("\x00\x05\x16\x07\x00\x02\x00\x00", 8) +
                                      "Mac OS X        " + std::string(58, '\0'));
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer gPhoto2's probe of a file that is no video takes tens of seconds (its
    // camera drivers, loaded one by one): one such file beside the videos, opened by two threads
    // at once, reaches what the sanitizer looks for in our code.
    files.resize(3);
    constexpr int kThreads = 2;
#else
    constexpr int kThreads = 4;
#endif
    if (writeThreadedClip(dir / "threaded.mp4"))
        files.push_back(dir / "threaded.mp4");

    // As cv::CAP_ANY opens each, one file at a time.
    std::vector<Opened> expected;
    for (const fs::path& file : files) {
        cv::VideoCapture capture(file.string(), cv::CAP_ANY);
        expected.push_back(describe(capture));
    }
    EXPECT_EQ(expected[0].backend, "FFMPEG");
    EXPECT_EQ(expected[0].frames, 10);
    EXPECT_EQ(expected[2].backend, "-");

    // Several threads, each opening every file, all at once.
    std::vector<std::vector<Opened>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < files.size(); ++i) {
                const fs::path& file = files[(i + t) % files.size()];
                std::error_code error;
                cv::VideoCapture capture = analysis::openVideo(file.string(), error);
                EXPECT_FALSE(error) << file << ": " << error.message();
                seen[t].push_back(describe(capture));
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::size_t f = (i + t) % files.size();
            EXPECT_TRUE(seen[t][i] == expected[f])
                << files[f] << " opened with " << seen[t][i].backend << ", " << seen[t][i].frames
                << " frames, where cv::CAP_ANY gives " << expected[f].backend << ", "
                << expected[f].frames;
        }
}

// The child's side: opens the file PELLORIN_OPEN_VIDEO names and prints how.
TEST(OpenVideoChild, OpensTheNamedFile) {
    const char* path = std::getenv("PELLORIN_OPEN_VIDEO");
    if (path == nullptr)
        GTEST_SKIP() << "run by OpenVideo.UnderALimitOnThreads only";
    std::error_code error;
    cv::VideoCapture capture = analysis::openVideo(path, error);
    std::printf("opened: %s %d\n", capture.isOpened() ? capture.getBackendName().c_str() : "-",
                error.value());
}

TEST(OpenVideo, UnderALimitOnThreadsAVideoOpensWithFfmpegOrIsRefusedWithEagain) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the ThreadSanitizer build's test programs start a pool of their own before "
                    "main, which the limit ends";
#endif
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to open as a user of its own under the limit";
    fixtures::TempDir dir;
    const fs::path threaded = dir / "threaded.mp4";
    ASSERT_TRUE(writeThreadedClip(threaded)) << "no codec to write a threaded clip with";
    const fs::path mjpg = dir / "clip.avi";
    fixtures::writeMovingSquare(mjpg, 10, cv::Size(96, 64), 4, 20, 3, 12);
    const fs::path text = dir / "notes.mp4";
    fixtures::writeText(text, "not a video\n");

    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const unsigned uid = 0x6b000000u + static_cast<unsigned>(::getpid() % 0x10000) * 16u;
    struct Case {
        fs::path file;
        int limit;
        std::vector<std::string> allowed; // what the child may print
    };
    const std::string eagain = std::to_string(EAGAIN);
    const Case cases[] = {
        // One thread, the child's own: the threaded clip's decoder cannot start.
        {threaded, 1, {"- " + eagain}},
        {threaded, 3, {"- " + eagain}},
        // Enough for FFmpeg's decoding threads.
        {threaded, 64, {"FFMPEG 0"}},
        // MJPG's decoder starts no threads.
        {mjpg, 1, {"FFMPEG 0"}},
        // No back end reads it; whether that is the file's fault cannot be told without threads.
        {text, 1, {"- " + eagain}},
        {text, 64, {"- 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.filename().string() + " under " + std::to_string(c.limit));
        // A stuck child ends at the timeout: exit code 124.
        std::vector<std::string> command = {"120",
                                            "prlimit",
                                            "--nproc=" + std::to_string(c.limit),
                                            "--",
                                            "setpriv",
                                            "--reuid=" + std::to_string(uid),
                                            "--regid=" + std::to_string(uid),
                                            "--clear-groups",
                                            "--",
                                            "env",
                                            "PELLORIN_OPEN_VIDEO=" + c.file.string()};
#if defined(__SANITIZE_ADDRESS__)
        // LeakSanitizer's check at the end needs a thread of its own, which the limit refuses.
        const char* options = std::getenv("ASAN_OPTIONS");
        command.push_back(std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") +
                          ":detect_leaks=0");
#endif
        command.push_back(self);
        command.push_back("--gtest_filter=OpenVideoChild.*");
        const fixtures::CommandOutcome child = fixtures::runCommand("timeout", command);
        ASSERT_EQ(child.exitCode, 0) << child.out << child.err;
        const std::size_t at = child.out.find("opened: ");
        ASSERT_NE(at, std::string::npos) << child.out;
        const std::string printed = child.out.substr(at + 8, child.out.find('\n', at) - at - 8);
        EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), printed), c.allowed.end())
            << printed;
    }
}

} // namespace

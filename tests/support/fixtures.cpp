// Temporary folders and generated videos for the tests.
#include "tests/support/fixtures.h"

#include <atomic>
#include <random>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <unistd.h>

namespace fixtures {

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    std::random_device seed;
    for (;;) {
        auto candidate = std::filesystem::temp_directory_path() /
                         ("pellorin-test-" + std::to_string(::getpid()) + "-" +
                          std::to_string(counter++) + "-" + std::to_string(seed() % 100000));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

void writeVideo(const std::filesystem::path& path, int frames, cv::Size size, double fps,
                const std::function<void(int, cv::Mat&)>& draw) {
    cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, size);
    ASSERT_TRUE(writer.isOpened()) << "cannot write " << path;
    for (int i = 0; i < frames; ++i) {
        cv::Mat image = cv::Mat::zeros(size, CV_8UC3);
        if (draw)
            draw(i, image);
        writer.write(image);
    }
    writer.release();
    ASSERT_TRUE(std::filesystem::exists(path));
}

void writeMovingSquare(const std::filesystem::path& path, int frames, cv::Size size, int x0,
                       int y0, int dx, int side) {
    writeVideo(path, frames, size, 25.0, [&](int i, cv::Mat& image) {
        cv::rectangle(image, cv::Rect(x0 + i * dx, y0, side, side), cv::Scalar(255, 255, 255),
                      cv::FILLED);
    });
}

void truncateFile(const std::filesystem::path& path, std::uintmax_t keep) {
    std::filesystem::resize_file(path, keep);
}

} // namespace fixtures

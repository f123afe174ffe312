// Temporary folders and generated videos for the tests.
#include "tests/support/fixtures.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sys/wait.h>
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

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void truncateFile(const std::filesystem::path& path, std::uintmax_t keep) {
    std::filesystem::resize_file(path, keep);
}

std::uintmax_t aviFrameOffset(const std::filesystem::path& path, int frame) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    auto fourcc = [&](size_t at, const char* id) {
        return at + 4 <= bytes.size() && std::memcmp(&bytes[at], id, 4) == 0;
    };
    auto size32 = [&](size_t at) {
        return static_cast<size_t>(bytes[at]) | static_cast<size_t>(bytes[at + 1]) << 8 |
               static_cast<size_t>(bytes[at + 2]) << 16 | static_cast<size_t>(bytes[at + 3]) << 24;
    };
    // RIFF chunks are an id, a little-endian size and the data padded to an even length; walk
    // the top level for LIST "movi", then its chunks for video frames ("##dc" or "##db"). The
    // header holds index chunks that name "00dc" too, so a plain byte search would be wrong.
    if (!fourcc(0, "RIFF") || !fourcc(8, "AVI ")) {
        ADD_FAILURE() << path << " is not an AVI file";
        return 0;
    }
    size_t at = 12;
    while (at + 12 <= bytes.size()) {
        const size_t size = size32(at + 4);
        if (fourcc(at, "LIST") && fourcc(at + 8, "movi")) {
            const size_t end = std::min(bytes.size(), at + 8 + size);
            int seen = 0;
            for (size_t chunk = at + 12; chunk + 8 <= end;
                 chunk += 8 + size32(chunk + 4) + (size32(chunk + 4) & 1)) {
                const bool video = (bytes[chunk + 2] == 'd' &&
                                    (bytes[chunk + 3] == 'c' || bytes[chunk + 3] == 'b'));
                if (video && seen++ == frame)
                    return chunk;
            }
            break;
        }
        at += 8 + size + (size & 1);
    }
    ADD_FAILURE() << path << " has no chunk for frame " << frame;
    return 0;
}

int unprivileged(const std::function<int()>& attempt) {
    if (::geteuid() != 0)
        return attempt();
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(255);
        ::_exit(attempt());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 255)
        return -1;
    return WEXITSTATUS(status);
}

} // namespace fixtures

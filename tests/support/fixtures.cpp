// Temporary folders and generated videos for the tests.
#include "tests/support/fixtures.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

void makeFifo(const std::filesystem::path& path) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path << ": " << std::strerror(errno);
}

void makeSocket(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof address.sun_path) << path;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // The socket file stays behind once the descriptor is closed.
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::close(fd);
    ASSERT_EQ(bound, 0) << path << ": " << std::strerror(error);
}

void expectPrompt(const std::function<void()>& action,
                  const std::vector<std::filesystem::path>& fifos, double seconds) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread worker([action, done] {
        try {
            action();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    const auto limit = std::chrono::duration<double>(seconds);
    if (finished.wait_for(limit) == std::future_status::ready) {
        worker.join();
        finished.get(); // what the action threw, thrown here
        return;
    }
    ADD_FAILURE() << "still busy after " << seconds << " s: stuck opening a named pipe?";
    // Each round lets one waiting open through; a reader that opens again waits again.
    for (int round = 0; round < 600; ++round) {
        for (const auto& fifo : fifos) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
        if (finished.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) {
            worker.join();
            return;
        }
    }
    worker.detach(); // still stuck after another minute: leave it to the end of the process
}

StderrCapture::StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(saved_, 0);
    EXPECT_GE(fd, 0);
    ::dup2(fd, 2);
    ::close(fd);
}

StderrCapture::~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
}

std::string StderrCapture::text() const {
    std::fflush(stderr);
    return readText(dir_ / "stderr");
}

} // namespace fixtures

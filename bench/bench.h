// What the benchmark programs share: the cache folder that keeps the clips they generate from
// one run to the next, and the full-HD clip of moving discs that the interface benchmarks play.
// Also the few measures every benchmark prints: processor time, medians and the machine's load.
// Header-only, OpenCV and POSIX only, so that every benchmark can include it.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

namespace bench {

// $PELLORIN_CACHE/bench, else $XDG_CACHE_HOME/pellorin/bench, else ~/.cache/pellorin/bench: the
// folder beside the build's dependency cache.
inline std::filesystem::path cacheFolder() {
    if (const char* own = std::getenv("PELLORIN_CACHE"))
        return std::filesystem::path(own) / "bench";
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"))
        return std::filesystem::path(xdg) / "pellorin" / "bench";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/tmp") / ".cache" / "pellorin" / "bench";
}

// The file `name` in the cache folder, made first when it is missing: `write` gets a temporary
// path beside it with the same extension (which chooses OpenCV's container) and returns whether
// it wrote the whole file. Only then is the file renamed to `name`, so that a cut-off generation
// is never taken for the clip. An empty path when `write` failed.
inline std::filesystem::path
cachedFile(const std::string& name,
           const std::function<bool(const std::filesystem::path&)>& write) {
    const std::filesystem::path folder = cacheFolder();
    const std::filesystem::path file = folder / name;
    if (std::filesystem::exists(file))
        return file;
    std::filesystem::create_directories(folder);
    const std::filesystem::path named(name);
    const std::filesystem::path partial =
        folder / (named.stem().string() + ".partial" + named.extension().string());
    if (!write(partial))
        return {};
    std::filesystem::rename(partial, file);
    return file;
}

// Writes `frames` frames of 1920x1080 at 30 per second to `path`: a dark background with a dozen
// bright discs, each on a path of its own, for the tracking preview to follow. `fourcc` chooses
// the codec (MJPG in AVI; avc1 in MP4 through FFmpeg's libx264). False when no writer could be
// opened.
inline bool writeMovingDiscs(const std::string& path, int frames, int fourcc) {
    cv::VideoWriter writer(path, fourcc, 30.0, cv::Size(1920, 1080));
    if (!writer.isOpened())
        return false;
    for (int i = 0; i < frames; ++i) {
        cv::Mat frame(1080, 1920, CV_8UC3, cv::Scalar(40, 40, 40));
        for (int k = 0; k < 12; ++k) {
            const cv::Point centre(100 + (k * 150 + i * (3 + k % 4)) % 1700,
                                   120 + (k * 83 + i * (2 + k % 3)) % 840);
            cv::circle(frame, centre, 18 + k % 3 * 6, cv::Scalar(230, 230, 230), cv::FILLED);
        }
        writer << frame;
    }
    return true;
}

// Processor time of the whole process so far (every thread, user and system), in seconds.
inline double processCpu() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto toSeconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    if (n == 0)
        return 0.0;
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The 1, 5 and 15 minute load averages, as "0.52 0.61 0.70": figures are only comparable at
// similar load.
inline std::string loadAverage() {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) != 3)
        return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

} // namespace bench

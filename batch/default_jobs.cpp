// How many videos the batch runs at once when --jobs does not say: the one place that turns this
// machine's processors and memory into that number, from bench/batch_bench's measurements.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include <sched.h>
#include <unistd.h>

#include "batch/batch.h"

namespace batch {

// Measured with bench/batch_bench on 8 processors shared with other work (eight copies of a
// 1920x1080 clip of 300 frames, a colour tracking run): one run alone already keeps about 2.8
// processors busy on MJPG (its decoding thread, its own thread, OpenCV's pool for the colour mask)
// and 4.5 on H.264 (FFmpeg decodes each capture on as many threads as the machine has processors;
// OpenCV 4.6 has no way to lower that per capture, and OPENCV_FFMPEG_CAPTURE_OPTIONS "threads;1"
// does not reach the decoder). Throughput rose up to eight at once and twelve were no better
// (2.8 and 1.7 times one at a time), so: as many runs as processors. The memory grows with every
// run: each one more added 61 MiB at its peak on full-HD MJPG and 133 MiB on H.264 (FFmpeg's
// decoding threads keep frames of their own), and 212 and 509 MiB on 4K clips: some 26 and up to
// 67 bytes a pixel. The runs may take half the memory available at 64 bytes a pixel and 32 MiB a
// run, so that a machine short of memory or a list of 4K videos runs fewer at once rather than
// swapping.
int defaultJobs(unsigned cores, std::uint64_t memoryBytes, int framePixels) {
    std::uint64_t jobs = std::max(1u, cores);
    if (memoryBytes > 0 && framePixels > 0) {
        const std::uint64_t perRun =
            static_cast<std::uint64_t>(framePixels) * 64 + (std::uint64_t{32} << 20);
        jobs = std::min(jobs, std::max<std::uint64_t>(1, memoryBytes / 2 / perRun));
    }
    return static_cast<int>(jobs);
}

unsigned usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1u;
}

std::uint64_t availableMemory() {
    std::ifstream info("/proc/meminfo");
    for (std::string line; std::getline(info, line);) {
        std::istringstream fields(line);
        std::string key;
        std::uint64_t kib = 0;
        if (fields >> key >> kib && key == "MemAvailable:")
            return kib * 1024;
    }
    return 0;
}

} // namespace batch

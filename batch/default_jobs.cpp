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

int defaultJobs(unsigned cores, std::uint64_t memoryBytes, int framePixels) {
    // TODO(measure): placeholder until batch_bench has run.
    int jobs = static_cast<int>(std::max(1u, cores));
    if (memoryBytes > 0 && framePixels > 0) {
        const std::uint64_t perRun = static_cast<std::uint64_t>(framePixels) * 3 * 16 + (64u << 20);
        jobs = std::min<std::uint64_t>(jobs, std::max<std::uint64_t>(1, memoryBytes / 2 / perRun));
    }
    return jobs;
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

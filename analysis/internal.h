// Helpers shared by the analysis engine's source files (and reached by its tests): the settings
// check without a video, the safe file writer, the run status file and the assignment solver of
// identity association. Not part of the public header.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "analysis/analysis.h"

namespace analysis::detail {

// The rules of validate() that need no video; throws the first failing rule's message.
void validateSettings(const Settings& settings);

// Writes a text file through a temporary beside the target ("<target>.tmp") that is renamed over
// the target only once everything was written, flushed and closed; on any failure the target is
// untouched, the temporary removed and the exception rethrown. Streams get precision 9.
void writeFile(const std::filesystem::path& target, const std::function<void(std::ostream&)>& body);

// Replaces "run_status.json" in the result's run folder.
void statusFile(const Result& result, const std::string& status, const std::string& error);

// Minimum-cost assignment of each of `rows` rows to its own column of a row-major rows x cols
// cost matrix (cols >= rows), by the Hungarian method in its potentials form; among equal
// choices the lower column wins. Returns each row's 0-based column (-1 only when costs that are
// not finite leave a row without one).
std::vector<int> minCostAssignment(const std::vector<double>& cost, int rows, int cols);

// The batch run decodes ahead of its own thread into a window of at most this many frames, so
// that with the frame in hand no more than kFramesAhead + 1 decoded frames exist at once.
constexpr std::size_t kFramesAhead = 6;

// Called by the batch run's decoding thread with the frame number just before it passes over or
// reads a frame; empty in normal use. Tests set it (while no run is going) to see how far the
// decoding runs ahead and to make that thread fail.
extern std::function<void(int)> beforeDecoding;

// The time that names a new run folder, in milliseconds since 1970; empty in normal use, where
// the system clock gives it. Tests set it (while no run is going) to name runs at one instant
// that they can fill in advance.
extern std::function<long long()> runFolderClock;

// Where the walks of batch runs spend their time, in seconds, added up over every run while
// `walkTimes` points at it: the run benchmark's breakdown by thread. Null in normal use; set it
// only while no run is going.
struct WalkTimes {
    double decoding = 0;       // decoding thread: passing over and reading frames
    double decoderWaiting = 0; // decoding thread: waiting for room in the window
    double decoderCpu = 0;     // processor time of the decoding thread (all of its life)
    double analysing = 0;      // masks, blobs and region masks, summed over the threads doing them
    double workersIdle = 0;    // mask workers waiting for frames, summed over the workers
    double runWaiting = 0;     // the run's thread waiting for its next frame
    double runWorking = 0;     // the run's thread on everything else of a frame
    int workers = 0;           // mask workers of the last run
};
extern WalkTimes* walkTimes;

} // namespace analysis::detail

// Helpers shared by the analysis engine's source files (and reached by its tests): the settings
// check without a video, the checked file writer and the JSON text (their own headers), the run
// status file, the assignment solver of identity association and the seams of the batch run's
// walk. Not part of the public header.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/file_writer.h"
#include "analysis/json_text.h"

namespace analysis::detail {

// The rules of validate() that need no video; throws the first failing rule's message.
void validateSettings(const Settings& settings);

// The whole text of "run_status.json": the keys "status", "video", "processed_frames",
// "tracking", "fps" and "error" laid out by cv::FileStorage, its strings strict JSON whatever they
// hold and however long they are (an error may quote a path of thousands of bytes).
std::string statusText(const Result& result, const std::string& status, const std::string& error);

// Replaces "run_status.json" in the result's run folder with statusText().
void statusFile(const Result& result, const std::string& status, const std::string& error);

// exportResult with each file handed over to `syncer` instead of synced on its own: a batch run's
// exports, synced at once with the run's other files before its final status.
void exportResult(const Result& result, FileSyncer& syncer);

// Minimum-cost assignment of each of `rows` rows to its own column of a row-major rows x cols
// cost matrix (cols >= rows), by the Hungarian method in its potentials form; among equal
// choices the lower column wins. Returns each row's 0-based column (-1 only when costs that are
// not finite leave a row without one).
std::vector<int> minCostAssignment(const std::vector<double>& cost, int rows, int cols);

// The batch run decodes ahead of its own thread into a window of at most this many frames, so
// that with the frame in hand no more than kFramesAhead + 1 decoded frames exist at once.
constexpr std::size_t kFramesAhead = 6;

// Seams around the stages of a batch run's walk, each called with the frame number; all empty in
// normal use. Tests set them to see how far the decoding runs ahead and to make it fail; the run
// benchmark times the stages with them. Set them only while no run is going.
// Called by whichever thread decodes (the decoding thread, or the run's thread when there is
// none) just before it passes over or reads a frame, and once grab or read returned.
extern std::function<void(int)> beforeDecoding;
extern std::function<void(int)> afterDecoding;
// Called by whichever thread analyses a sampled frame (the mask thread of a colour run, else the
// run's thread) just before and after its mask, blobs and region mask images are made.
extern std::function<void(int)> beforeAnalysing;
extern std::function<void(int)> afterAnalysing;

// The time that names a new run folder, in milliseconds since 1970; empty in normal use, where
// the system clock gives it. Tests set it (while no run is going) to name runs at one instant
// that they can fill in advance.
extern std::function<long long()> runFolderClock;

// Starts a thread of a batch run with its body: the walk's decoding and mask threads, and the
// threads that sync its files. Tests and the run benchmark put in one that throws
// std::system_error, as std::thread does when the system has no thread to give: the run's thread
// then does that thread's work itself. Set it only while no run is going.
enum class WalkThread { Decoding, Masks, Sync };
extern std::function<std::thread(WalkThread, std::function<void()>)> startWalkThread;

} // namespace analysis::detail

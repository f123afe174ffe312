// Helpers shared by the analysis engine's source files (and reached by its tests): the settings
// check without a video, the checked file writer and the JSON text (their own headers), the run
// status file, the assignment solver of identity association, the steps of masks and blobs as the
// batch run takes them, the size and seams of the batch run's walk, and the lock of the programs'
// own output. Not part of the public header.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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

// Whether `unit` is one a Scale may name: "mm", "cm", "m" or "in".
bool knownUnit(const std::string& unit);

// The whole text of "run_status.json": the keys "status", "video", "processed_frames",
// "tracking", "fps" and "error" laid out by cv::FileStorage, its strings strict JSON whatever they
// hold and however long they are (an error may quote a path of thousands of bytes).
std::string statusText(const Result& result, const std::string& status, const std::string& error);

// Replaces "run_status.json" in the result's run folder with statusText().
void statusFile(const Result& result, const std::string& status, const std::string& error);

// exportResult with each file handed over to `syncer` instead of synced on its own: a batch run's
// exports, synced at once with the run's other files before its final status.
void exportResult(const Result& result, FileSyncer& syncer);

// writeSummaries with each file handed over to `syncer` (a batch run's end). The scale is the
// run's own, already validated.
void writeSummaries(const Result& result, const Scale& scale, FileSyncer& syncer);

// A tracking run's "heatmap.png" and "trajectories.png" over `firstFrame`, encoded and written
// through the run's picture writer, each handed over to `syncer`.
void writePictures(const Result& result, const cv::Mat& firstFrame, FileSyncer& syncer);

// heatmapPicture with squares of `cell` pixels and a smoothing of `smoothing` squares (0: none):
// summary_bench --heatmaps draws a run's heatmap at several, to compare them.
cv::Mat heatmapPicture(const Result& result, const cv::Mat& firstFrame, int cell, double smoothing);

// Minimum-cost assignment of each of `rows` rows to its own column of a row-major rows x cols
// cost matrix (cols >= rows), by the Hungarian method in its potentials form; among equal
// choices the lower column wins. Returns each row's 0-based column (-1 only when costs that are
// not finite leave a row without one).
std::vector<int> minCostAssignment(const std::vector<double>& cost, int rows, int cols);

// The steps of makeMask as the batch run takes them (results byte for byte those of makeMask):
// the colour mask made band by band, in `mask` (reused from frame to frame), either on OpenCV's
// pool or on the calling thread alone with `hsv` for scratch; a subtractor's output with its
// shadows dropped, into `mask`; and the enabled morphology steps, in place.
void colourMaskParallel(const cv::Mat& frame, const Settings& settings, cv::Mat& mask);
void colourMaskAlone(const cv::Mat& frame, const Settings& settings, cv::Mat& mask, cv::Mat& hsv);
void dropShadows(const cv::Mat& foreground, cv::Mat& mask);
void applyMorphology(cv::Mat& mask, const Settings& settings);

// detect() that hands each region's outlines, as the contour search found them (relative to the
// region), to `eachRegion` with the region's index in the work list once its blobs are taken, so
// that the batch run draws the region's mask image from the same search. `contours` is scratch
// space, reused from call to call.
using RegionContours =
    std::function<void(std::size_t, const Region&, std::vector<std::vector<cv::Point>>&)>;
std::vector<Blob> detect(const cv::Mat& mask, int frame, const std::vector<Region>& regions,
                         double minArea, std::vector<std::vector<cv::Point>>& contours,
                         const RegionContours& eachRegion);

// How a batch run spreads its frames over threads: `analysers` threads make the masks, blobs and
// pictures of as many frames at once, and the decoding runs at most `framesAhead` frames ahead of
// the frame the run's thread holds, so that no more than framesAhead + 1 decoded frames exist at
// once, whatever the video's length.
struct WalkSize {
    int analysers = 1;
    std::size_t framesAhead = 6;
};
// This machine's for a run of this process, of a colour range or not and saving mask images or
// not, sharing the processors with the others going on (see run.cpp), or the one for
// `walkAnalysers` analysers when that is set.
WalkSize walkSize(bool colourRange, bool savesMasks);
// 0 (the default): the machine decides. Tests and the run benchmark set it, only while no run is
// going.
extern int walkAnalysers;

// Seams around the stages of a batch run's walk, each called with the frame number; all empty in
// normal use. Tests set them to see how far the decoding runs ahead and to make it fail; the run
// benchmark times the stages with them. Set them only while no run is going; those of the
// subtracting and analysing are called from several threads at once.
// Called by whichever thread decodes (the decoding thread, or the run's thread when there is
// none) just before it passes over or reads a frame, and once grab or read returned.
extern std::function<void(int)> beforeDecoding;
extern std::function<void(int)> afterDecoding;
// Background runs: called by whichever thread applies the subtractor to a sampled frame (the
// subtracting thread, or the run's thread when there is none) just before and after.
extern std::function<void(int)> beforeSubtracting;
extern std::function<void(int)> afterSubtracting;
// Called by whichever thread analyses a sampled frame (an analysing thread, or the run's thread
// when there is none) just before its mask is made (from the colours, or from the subtractor's
// output) and once its blobs and pictures are made.
extern std::function<void(int)> beforeAnalysing;
extern std::function<void(int)> afterAnalysing;

// The time that names a new run folder, in milliseconds since 1970; empty in normal use, where
// the system clock gives it. Tests set it (while no run is going) to name runs at one instant
// that they can fill in advance.
extern std::function<long long()> runFolderClock;

// Starts a thread of a batch run with its body: the walk's decoding, subtracting and analysing
// threads, and the threads that sync its files. Tests and the run benchmark put in one that throws
// std::system_error, as std::thread does when the system has no thread to give: the run's thread
// then does that thread's work itself. Set it only while no run is going.
enum class WalkThread { Decoding, Subtracting, Analysing, Sync };
extern std::function<std::thread(WalkThread, std::function<void()>)> startWalkThread;

// The encoders exportOverlay tries, in order, until one opens: its name in messages, its fourcc,
// the extension of the file it writes (which chooses OpenCV's container), OpenCV's back end, and
// whether it takes even frame sides only (H.264 in 4:2:0). Tests change the list (while no export
// is going) to see the others taken or none at all.
struct OverlayCodec {
    std::string name;
    int fourcc = 0;
    std::string extension;
    int api = 0;
    bool evenSides = false;
};
extern std::vector<OverlayCodec> overlayCodecs;
// exportOverlay decodes on a thread of its own, a few frames ahead of the drawing and encoding;
// false: one frame after another on the calling thread. The overlay benchmark compares the two;
// set it only while no export is going.
extern bool overlayReadAhead;

// Held by every write of the programs' own text (printLine, writeWhole), and by openVideo while
// it points standard error's descriptor elsewhere for a moment, so that no line of the program is
// lost there.
std::mutex& outputLock();

// quietLibraries() has quieted the libraries (it was called, and OPENCV_LOG_LEVEL is not set).
bool librariesQuiet();

} // namespace analysis::detail

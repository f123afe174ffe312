// The analysis engine: the settings and region records, their validation, background training,
// mask building, blob detection, identity association, the batch run with its run folder, the
// project file, the CSV exports, the summaries and pictures of a run and reading a run folder back.
// It owns nothing between calls (apart from an Associator's tracks, which belong to its caller),
// links OpenCV only and never touches the interface: no SDL, OpenGL or Dear ImGui here.
// Failures the user should read are std::runtime_error whose text is the whole sentence.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/video/background_segm.hpp>

namespace analysis {

// ---------------------------------------------------------------------------------------------
// Integer codes, stored as plain int32 values in the records and in project files.
// ---------------------------------------------------------------------------------------------

// DetectionSource: how a frame becomes a mask.
constexpr int ColorRange = 0;       // pixels whose HSV colour lies inside hsvLower..hsvUpper
constexpr int BackgroundModel = 1;  // the foreground of a trained background model

// BackgroundAlgorithm: which OpenCV subtractor is trained.
constexpr int MOG2 = 0;  // cv::createBackgroundSubtractorMOG2
constexpr int KNN = 1;   // cv::createBackgroundSubtractorKNN

constexpr int kMaxRegions = 4;          // regions per project
constexpr int kMaxMorphologySteps = 32; // mask-refinement steps per project

// ---------------------------------------------------------------------------------------------
// Records. Plain values: copied member by member, no behaviour of their own.
// Units: frame numbers are 0-based; positions and distances in full-frame pixels (origin top
// left, y down); areas in square pixels; colours in OpenCV's 8-bit HSV scale (hue 0..179 in
// two-degree units, saturation and value 0..255).
// ---------------------------------------------------------------------------------------------

// How the background model is trained (only used when source is BackgroundModel, but always
// validated and saved).
struct BackgroundSettings {
    int algorithm = MOG2;    // MOG2 (0) or KNN (1)
    int fromFrame = 0;       // first training frame, >= 0
    int toFrame = 99;        // last training frame, inclusive, >= fromFrame; the default covers
                             // the first 100 frames
    int history = 500;       // subtractor history length in frames, >= 1
    double threshold = 16.0; // MOG2 varThreshold or KNN dist2Threshold (a squared distance),
                             // finite and > 0
    bool shadows = true;     // detectShadows; shadow pixels (127) never reach the mask
};

// One mask-refinement step, applied with cv::morphologyEx.
struct MorphStep {
    int operation = 0;   // cv::MORPH_ERODE (0) .. cv::MORPH_BLACKHAT (6)
    int shape = 0;       // cv::MORPH_RECT (0), cv::MORPH_CROSS (1), cv::MORPH_ELLIPSE (2)
    int size = 3;        // side of the kernel box in pixels, 1..99
    int iterations = 1;  // repetitions, 1..20
    bool enabled = true; // disabled steps are skipped but still validated and saved
};

// How many pixels one unit of length spans. Without one (pixelsPerUnit 0, the default) every
// measure stays in pixels: no scale is ever assumed.
struct Scale {
    double pixelsPerUnit = 0.0; // 0: none; else finite and > 0
    std::string unit;           // "mm", "cm", "m" or "in" when set; empty when none
};

// The whole detection and tracking configuration of a project.
struct Settings {
    int source = ColorRange;                   // DetectionSource, 0 or 1
    cv::Scalar hsvLower{0, 0, 0, 0};           // inclusive lower H, S, V; 4th element ignored
    cv::Scalar hsvUpper{179, 255, 140, 0};     // inclusive upper H, S, V; hue never wraps
    BackgroundSettings background;
    std::vector<MorphStep> morphology;         // applied first to last, at most 32
    double minArea = 99.0;     // a contour is a blob only when its area is strictly greater
    int startFrame = 0;        // first frame of a batch run, 0 .. frame count - 1
    int frameStep = 1;         // sample every frameStep-th frame from startFrame, >= 1
    double matchDistance = 50.0; // largest distance (pixels) at which a blob continues a track, > 0
    int maxLostFrames = 10;    // frames a track may stay unmatched before it is dropped, >= 0
    Scale scale;               // the project's scale; none by default (pixels)
};

// A rectangular analysis region in full-frame pixels. Id 0 stands for the whole frame and is
// never a real region's id.
struct Region {
    int id = 0;      // positive and unique within a project
    int x = 0;
    int y = 0;
    int width = 0;   // at least 1; the region lies inside the frame
    int height = 0;
};

// One detected object in one sampled frame.
struct Blob {
    int frame = 0;        // frame number
    int regionId = 0;     // region it was found in; 0 for the whole frame
    int index = 0;        // 0-based ordinal among the region's accepted blobs in that frame
    float area = 0.0f;    // contour (polygon) area, square pixels
    cv::Rect bbox;        // bounding box, full-frame pixels
    cv::Point2f centroid; // centre of mass of the contour, full-frame pixels
};

// One observation of one tracked object.
struct Trajectory {
    int id = 0;        // object id, 1 or more
    int frame = 0;
    float x = 0.0f;    // centroid, full-frame pixels
    float y = 0.0f;
    float area = 0.0f; // square pixels
    int regionId = 0;  // 0 for the whole frame
};

// Everything one batch run produced. A stopped or truncated run still fills it with what was
// processed up to that point.
struct Result {
    std::string videoPath;           // absolute
    std::string runFolder;           // the run's own folder
    Settings settings;               // as used
    std::vector<Region> regions;     // as used, in their order
    std::vector<int> processedFrames;// every sampled frame, in order, with or without detections
    std::vector<Blob> blobs;         // by frame, then region, then contour order
    std::vector<Trajectory> trajectories; // tracking runs only, in association order
    bool tracking = false;
    bool cancelled = false;          // stopped by the cancel flag
    bool truncated = false;          // a frame could not be grabbed or decoded before the end
    double fps = 0.0;                // as reported by the run's own capture
    int badFrame = -1;               // truncated runs: the frame that could not be read; else -1
};

// What a truncated run's status file says of where the video ended ("The video ended or could
// not be decoded at frame 68."), which the programs' own messages repeat word for word.
std::string truncationMessage(const Result& result);

// ---------------------------------------------------------------------------------------------
// What comes in from outside: paths and capture properties
// ---------------------------------------------------------------------------------------------

// Why `path` cannot be read as a file, or "" when it names a regular file (symbolic links
// followed) that this process may open for reading. Looks without reading and never blocks: a
// named pipe, device, directory or socket is refused for what it is before anything opens it
// ("/v/f.avi is a named pipe, not a regular file"), and a failure of the system gives its reason
// ("/v/f.avi: Permission denied"). Every path the user names passes here before OpenCV or a
// stream opens it, since opening a named pipe waits for a writer that never comes.
std::string unreadableFileReason(const std::string& path);

// The absolute path of a file the user named (a video, a folder of videos), naming the file that
// the system opens for that name. A path without ".." is made absolute against the current folder
// and tidied as text ("./a//b.avi" in /data gives "/data/a/b.avi"). In a path with "..", the part
// up to its last ".." is resolved through the file system as the kernel resolves it: "link/.."
// is the folder that holds the link's target, not the folder that holds the link. When that part
// cannot be resolved (a folder in it is missing), the path is only made absolute, so that opening
// it fails for the system's own reason.
std::string absolutePath(const std::string& named);

// The length of the well-formed UTF-8 sequence that begins at `text[at]` (1 to 4), or 0 when
// none begins there. Well-formed as Unicode defines it: no overlong forms (C0 AF would otherwise
// stand for "/"), no encoded surrogates, nothing beyond U+10FFFF, no sequence cut short by the
// text's end; a lone continuation byte, C0, C1 and F5 to FF begin none. A path is bytes, and may
// hold any of these.
std::size_t utf8Length(std::string_view text, std::size_t at);

// A capture property (a double) as int: truncated toward zero, NaN as 0 and values beyond int
// saturated, where a plain cast would be undefined (a picture renamed .avi reports a frame count
// of about -9.2e18).
int toInt(double value);

// ---------------------------------------------------------------------------------------------
// Validation and region ids
// ---------------------------------------------------------------------------------------------

// Checks settings and regions against a video's frame count and size; throws the first failing
// rule's message. Changes nothing.
void validate(const Settings& settings, const std::vector<Region>& regions, int frameCount,
              cv::Size frameSize);

// The smallest positive integer that no region uses as its id.
int nextRegionId(const std::vector<Region>& regions);

// ---------------------------------------------------------------------------------------------
// Masks and background training
// ---------------------------------------------------------------------------------------------

// The object mask of one BGR frame (CV_8UC1, 0 or 255), cleaned by the enabled morphology steps.
// The model is read only when the source is BackgroundModel; it is applied without learning.
cv::Mat makeMask(const cv::Mat& frame, const Settings& settings,
                 const cv::Ptr<cv::BackgroundSubtractor>& model);

// Opens the video itself and trains a new subtractor over fromFrame..toFrame. Returns an empty
// model when the cancel flag stopped it. progress, when set, receives fractions up to 1.
cv::Ptr<cv::BackgroundSubtractor> trainBackground(const std::string& videoPath,
                                                  const BackgroundSettings& background,
                                                  const std::atomic<bool>& cancel,
                                                  const std::function<void(float)>& progress);

// ---------------------------------------------------------------------------------------------
// Blobs and identities
// ---------------------------------------------------------------------------------------------

// The blobs of one mask, region by region (the whole frame as region 0 when the list is empty).
std::vector<Blob> detect(const cv::Mat& mask, int frame, const std::vector<Region>& regions,
                         double minArea);

// Links the blobs of successive sampled frames into object identities. Belongs to whoever
// tracks; one thread at a time.
class Associator {
public:
    struct Track {
        int id = 0;
        int regionId = 0;  // region of the blob that created it; never changes
        int lastSeen = 0;  // frame of creation or last match
        float x = 0.0f;    // centroid of the last matched blob
        float y = 0.0f;
        float vx = 0.0f;   // pixels per frame (frame numbers, not samples)
        float vy = 0.0f;
        float area = 0.0f; // carried along; plays no part in matching
    };

    // Forgets every track; ids start again at 1.
    void reset();

    // One call per sampled frame, frames strictly increasing between resets. Returns one point
    // per blob: matched tracks first, then new ones, so ids ascend.
    std::vector<Trajectory> update(const std::vector<Blob>& blobs, int frame, double maxDistance,
                                   int maxLost);

    std::vector<Track> tracks; // live tracks in ascending id
    int nextId = 1;            // id of the next new track
    int lastFrame = -1;        // frame of the last successful update; -1 = none
};

// ---------------------------------------------------------------------------------------------
// Files and the batch run
// ---------------------------------------------------------------------------------------------

// The text of a project file (JSON, version 1), exactly as saveProject writes it. Throws the
// sentence of invalid settings or of a video path too long for the file.
std::string projectText(const std::string& videoPath, const Settings& settings,
                        const std::vector<Region>& regions);

// Writes a project file (JSON, version 1). Throws on failure, leaving an existing file unchanged.
void saveProject(const std::string& path, const std::string& videoPath, const Settings& settings,
                 const std::vector<Region>& regions);

// Reads a project file. The out-parameters change only when the whole file is valid; videoPath
// becomes absolutePath() of the file's video, a relative one taken from the project file's folder.
void loadProject(const std::string& path, std::string& videoPath, Settings& settings,
                 std::vector<Region>& regions);

// Writes "blob_properties.csv", "rois_metadata.csv", "processed_frames.csv" and, for tracking
// runs, "trajectories.csv" into the result's run folder.
void exportResult(const Result& result);

// A text field of a CSV line as the run's files write it: quoted, with inner quotes doubled, only
// when it holds a comma, a double quote, a carriage return or a line feed; else unchanged.
std::string csvField(const std::string& text);

// The "processed_frames" that the run folder's "run_status.json" records (the frames a run that
// failed had processed); -1 when the file cannot be read or holds no such number.
int recordedFrames(const std::string& runFolder);

// Writes a picture in the format its file name's extension selects (".png": PNG), encoded in
// memory and written like every other file of the engine: through a temporary renamed into place
// only when complete. So a full disk is an error, never an empty picture taken for saved. Any
// failure throws std::runtime_error "<failure>: <path>: <reason>", for example "Failed to save
// mask: /v/run-1/roi_0/masks/mask_frame_00007.png: No space left on device".
void writeImage(const std::string& path, const cv::Mat& image, const std::string& failure);

// The batch analysis of one video into a new run folder beside it. Returns normally also when
// stopped or when the video ends early; a failure after processing began is thrown with a
// "Run folder: " line after the run folder has been marked failed. A failure before that (before
// its "running" status is on the disk) is thrown as it is, and the run folder, and the analysis
// folder when this run made it and it is empty, are removed again.
Result run(const std::string& videoPath, const Settings& settings,
           const std::vector<Region>& regions, bool tracking, bool saveMasks,
           const std::atomic<bool>& cancel, const std::function<void(float)>& progress);

// How far a run is, from its progress fraction: a background-model run spends the first
// kTrainingShare of it on training (fraction t / trainingFrames for t frames trained), the rest
// of every run goes evenly to its sampled frames. Lets a caller show frames done of all.
constexpr float kTrainingShare = 0.2f;
// The frames a run over a video of `frameCount` frames samples: startFrame and every
// frameStep-th frame after it; 0 when startFrame is past the end.
int sampledFrames(const Settings& settings, int frameCount);

// ---------------------------------------------------------------------------------------------
// Summaries, pictures and run folders read back
// Time: a sampled frame stands for frameStep frames, dt = frameStep / fps seconds, fps being the
// run's Result::fps (run_status.json's "fps"), usable when finite and > 0. Without a usable fps
// every value in seconds (and every speed) is undefined (std::nullopt; an empty CSV field).
// Lengths, speeds and areas are in pixels here; the files add the scale's unit beside them.
// ---------------------------------------------------------------------------------------------

// The colour of an identity or region id, shared by the window and the run's pictures: ids cycle
// through four colours, and id 0 (the whole frame) and negative ids take the first. Red, green
// and blue on 0..1, in single precision.
std::array<float, 3> identityRGB(int id);
// The same colour for OpenCV drawing into BGR images: (B, G, R, 0) on the 0..255 scale, each
// channel the single-precision product channel * 255 widened to double (id 1: 181.0499878,
// 214.1999969, 76.5), so that the window's colours and the pictures' are the same bytes.
cv::Scalar identityBGR(int id);

// "1 cm = 12.4 px" (the pixels with up to 4 significant digits), or "No scale: measures in
// pixels" when the scale is none.
std::string scaleText(const Scale& scale);

// One row of "region_summary.csv": one region of a run (roi_index 0: the whole frame, for runs
// without regions). F is the run's sampled frames (processedFrames), N = |F|; "r has objects in
// f": at least one blob of region r in frame f.
struct RegionSummary {
    int roiIndex = 0;                          // the region's id; 0 for the whole frame
    int sampledFrames = 0;                     // N
    int framesWithObjects = 0;                 // the frames of F in which the region has objects
    std::optional<double> fractionWithObjects; // framesWithObjects / N; none when N = 0
    std::optional<double> secondsWithObjects;  // framesWithObjects * dt; none without fps
    int entries = 0;                      // frames F[i] with objects where i = 0 or F[i-1] had none
    std::optional<int> firstFrame;        // first frame of F with objects; none when none
    std::optional<double> latencySeconds; // (firstFrame - startFrame) / fps
    std::optional<double> meanCount;      // blobs of the region / N; none when N = 0
    int maxCount = 0;                     // most blobs of the region in one frame
    // Tracking runs only (the file has these columns only for them):
    int objects = 0;         // distinct object ids with this roi_index in trajectories
    double pathLengthPx = 0; // the sum of those objects' pathLengthPx, ascending id
};

// One row of "object_summary.csv" (tracking runs): one object id of the run's trajectories, its
// observations ordered by frame (the associator gives an object at most one point per frame).
struct ObjectSummary {
    int objectId = 0;
    int roiIndex = 0; // its observations' region (an object never changes region)
    int firstFrame = 0;
    int lastFrame = 0;
    int observations = 0;
    std::optional<double> durationSeconds; // (lastFrame - firstFrame) / fps
    double pathLengthPx = 0;      // sum of the straight steps between consecutive observations
    double netDisplacementPx = 0; // straight distance from the first observation to the last
    std::optional<double> meanSpeedPxPerS; // pathLengthPx / durationSeconds; none when that is
                                           // 0 or none
    std::optional<double> maxSpeedPxPerS;  // largest step / ((frame[k+1] - frame[k]) / fps);
                                           // none for one observation or without fps
    double meanAreaPx2 = 0; // mean contour area (a solid 40x40 square measures 39x39 = 1521)
};

// The region rows of a run, in its region order (rois_metadata.csv), or the whole frame's alone.
std::vector<RegionSummary> summarizeRegions(const Result& result);

// The object rows of a tracking run, ascending object id; empty for a region analysis.
std::vector<ObjectSummary> summarizeObjects(const Result& result);

// Writes "region_summary.csv" (every run) and, for tracking runs, "object_summary.csv" into the
// result's run folder through the checked writer, each synced before it takes its name. Integers
// as integers, real numbers at 12 significant digits in C++'s default notation, an undefined value
// as an empty field, the header always. Lengths, speeds and areas in pixels ("_px", "_px_per_s",
// "_px2") and, with a scale (validated first; a bad one throws its sentence), again in its unit
// in columns appended in the same order ("_cm", "_cm_per_s", "_cm2"): length / pixelsPerUnit,
// area / pixelsPerUnit^2. A run writes them with its own settings' scale; callers that summarise
// again pass the scale they want (the project's current one, or a command line's).
void writeSummaries(const Result& result, const Scale& scale);

// The header lines of "region_summary.csv" (of a tracking run or a region analysis) and
// "object_summary.csv" with `scale`'s unit columns, without their line break: what writeSummaries
// writes first, and what the batch program's gathered tables put after their own columns.
std::string regionSummaryHeader(bool tracking, const Scale& scale);
std::string objectSummaryHeader(const Scale& scale);

// A run folder read back from its own files, never opening the video: project.json (settings
// with their scale, regions, video), run_status.json ("fps", "tracking", and "cancelled" or
// "truncated" with its frame) and processed_frames.csv, blob_properties.csv and, for tracking
// runs, trajectories.csv. The tables' floats were written at 9 significant digits and read back
// to the same floats, so summaries of the result equal the run's own byte for byte. runFolder
// is kept as given. A missing or damaged file throws a sentence naming it: "Cannot read run file
// /r/blob_properties.csv: No such file or directory", "... line 7 is damaged".
Result readRunFolder(const std::string& runFolder);

// The heatmap's squares: kHeatmapCell pixels on a side, from the frame's top left corner (those
// at the right and bottom edges may be cut by the frame).
constexpr int kHeatmapCell = 16;
// The heatmap's smoothing: a Gaussian of this many squares' standard deviation.
constexpr double kHeatmapSmoothing = 1.0;

// The time spent in each square of `cell` pixels of a tracking run's frame of `frameSize`:
// every observation (a row of trajectories) adds dt seconds, or 1 (a sampled frame) without a
// usable fps, to the square that holds its centroid. CV_64F, ceil(height / cell) rows by
// ceil(width / cell) columns; not smoothed, so that its total is the observations' total time.
cv::Mat heatmapGrid(const Result& result, cv::Size frameSize, int cell = kHeatmapCell);

// "heatmap.png" of a tracking run: heatmapGrid smoothed, coloured with the viridis colour map
// over `firstFrame` (the first sampled frame, BGR) dimmed to grey, the squares that no
// observation fell in and that the smoothing gave almost no time left clear, the regions outlined
// in their colours, and a colour bar to the right labelled in seconds ("s"), or "sampled frames"
// without a usable fps. BGR, wider than the frame by the bar.
cv::Mat heatmapPicture(const Result& result, const cv::Mat& firstFrame);

// "trajectories.png" of a tracking run: every object's path (straight lines between consecutive
// observations, ending in a dot where it was seen last) in its identity's colour over
// `firstFrame` dimmed, the regions outlined in their colours. BGR, the frame's size.
cv::Mat trajectoriesPicture(const Result& result, const cv::Mat& firstFrame);

} // namespace analysis

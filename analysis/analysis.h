// The analysis engine: the settings and region records, their validation, background training,
// mask building, blob detection, identity association, the batch run with its run folder, the
// project file, the CSV exports, the summaries and pictures of a run, reading a run folder back,
// and the drawing of a run's frame with the annotated video made of it.
// It owns nothing between calls (apart from an Associator's tracks, which belong to its caller,
// and what the process shares: the order of opening videos and the threads of OpenCV's loops),
// links OpenCV only and never touches the interface: no SDL, OpenGL or Dear ImGui here.
// Failures the user should read are std::runtime_error whose text is the whole sentence.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/video/background_segm.hpp>
#include <opencv2/videoio.hpp>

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
// The libraries beneath: opening a video, their logs, OpenCV's loop threads
// ---------------------------------------------------------------------------------------------

// `path` opened for reading as cv::VideoCapture(path, cv::CAP_ANY) opens it: the same back ends in
// the same order, so a file opens the same way, frame for frame. Safe from any number of threads
// at once, which cv::CAP_ANY is not (its gPhoto2 back end corrupts memory when two threads reach
// it together): FFmpeg opens files side by side, the back ends after it one file at a time. The
// capture comes back unopened when no back end reads the file; `error` is then EAGAIN when the
// system had no thread to give while it was tried ("Resource temporarily unavailable", from a
// user's or a container's limit on threads), as a refusal then says nothing of the file. Call
// unreadableFileReason first: OpenCV's open of a named pipe waits for good.
cv::VideoCapture openVideo(const std::string& path, std::error_code& error);
cv::VideoCapture openVideo(const std::string& path); // where why does not matter

// Keeps the libraries' own messages off standard error, so that it carries the program's lines
// only: OpenCV's log, FFmpeg's complaints about a damaged frame, and every GLib message, through
// which OpenCV's GStreamer back end reports its faults in lines of their own ("GStreamer-CRITICAL
// ... Trying to dispose element ..."; now and then as it gives up on a file that is no video).
// GLib's fatal errors, which end the process, still print. With OPENCV_LOG_LEVEL set every log is
// left as it is, for a developer. Needs GLib neither to build nor to run: GLib's function is
// looked up in the process, where Debian's OpenCV brings it. Call it before the first video is
// opened (FFmpeg's level is read then); later calls do nothing.
void quietLibraries();

// From here on OpenCV's parallel loops (cv::parallel_for_: colour conversion, morphology, the
// background subtractors) run on the engine's own threads rather than TBB's, which ends the process
// when it cannot start a thread. The threads start with the first loop, one per processor OpenCV
// counts, the calling thread among them; those the system will not give are tried again now and
// then, and meanwhile the others, or the calling thread alone, do their share. The results are
// the same however many threads run a loop. Call it at the start of main, before any other thread
// starts (OpenCV's own rule for replacing its loops); later calls do nothing.
void runLoopsOnOwnThreads();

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

// A run folder read back for display: what readRunFolder reads, but whatever cannot be read is
// said rather than thrown, and the rest is still read. A table damaged at line N keeps its rows
// before that line; a table whose header adds columns after the ones this version writes (a newer
// version's file) is read for the columns it knows; a project.json that cannot be read leaves the
// settings at their defaults and takes the regions from rois_metadata.csv.
struct RunReading {
    Result result;              // what could be read; cancelled and truncated as the status says
    std::string status;         // run_status.json's "status" as written; empty when unreadable
    std::string error;          // its "error"; empty when none
    bool settingsRead = false;  // result.settings and regions are the run's own (project.json)
    std::vector<std::string> problems; // one sentence for each thing that could not be read
    bool stopped = false;       // the cancel flag stopped the reading; the rest is then partial
};
// Reads `runFolder` as above. The cancel flag is read every few thousand lines; `progress`, when
// set, receives fractions of the tables' bytes up to 1. Never throws for what the folder holds.
RunReading readRunForDisplay(const std::string& runFolder, const std::atomic<bool>& cancel,
                             const std::function<void(float)>& progress);

// One run of a video as a list of runs shows it, from its folder's name and run_status.json alone.
struct RunEntry {
    std::string folder;      // the run folder's path
    std::string name;        // the folder's name, "run-1718000000000-0"
    long long startedMs = 0; // the name's time: milliseconds since 1970 when the run began
    int counter = 0;         // the name's counter
    std::string status;      // run_status.json's "status"; empty when it cannot be read
    bool tracking = false;   // its "tracking"; else whether trajectories.csv is there
    int frames = -1;         // its "processed_frames"; -1 when unknown
};
// The folder that a run of `videoPath` puts its run folder in: "<stem>_analysis" beside it.
std::string analysisFolderOf(const std::string& videoPath);
// The run folders ("run-<ms>-<n>") in `analysisFolder`, newest first (by time, then counter).
// Anything else there is passed over; a missing or unreadable folder lists none.
std::vector<RunEntry> listRuns(const std::string& analysisFolder);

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

// ---------------------------------------------------------------------------------------------
// A run's frames drawn, and the annotated video of a run
// One drawing of a run's frame serves the window's "Overlay playback" tab and the exported video,
// so that both show the same pixels for the same frame.
// ---------------------------------------------------------------------------------------------

// What the drawing looks up by frame and by object, built once per result. Each list keeps the
// result's order, which for a run's result (and one read back) is by frame: the trails rely on
// it.
struct RunLookups {
    std::map<int, std::vector<Blob>> blobsByFrame;         // frame -> its detections
    std::map<int, std::vector<Trajectory>> pointsByFrame;  // frame -> its tracked points
    std::map<int, std::vector<Trajectory>> pointsByObject; // object id -> its points, by frame
};
RunLookups lookupsOf(const Result& result);

// Trails when the user chooses no length: the points of the last 60 frames (frames f - 60 to f).
constexpr int kTrailFrames = 60;

// A trail of `seconds` in frames at `fps` (rounded to the nearest frame, at least 1); kTrailFrames
// when `seconds` is 0 or the frame rate is not a positive number.
int trailFramesFor(double seconds, double fps);

// How a run's frame is drawn.
struct OverlayStyle {
    int trailFrames = kTrailFrames; // each object's points of frames f - trailFrames .. f joined
                                    // by a line; 0: no trails
    bool stamp = true;              // the frame number and time in the top left corner
};

// Draws frame `frame` of `result` onto `image`, the video's frame as decoded (8-bit BGR), or that
// frame resized: positions in full-frame pixels are multiplied by `scale` (image width over the
// video's), and lines and letters are sized for the image's height (as at 576 lines up to 576,
// in proportion above), so that they stay readable at any size. In this order: the regions'
// outlines; each detection's box in its region's colour; each tracked object's trail, then its
// marker (a ring around a dot on its centroid) and its number, in its identity's colour
// (identityBGR); last the stamp. Rings, dots and letters have a dark edge so that they read on
// any background. A frame that was not sampled shows the detections and objects of the sampled
// frame that stands for it (the last one before it, when fewer than frameStep frames before),
// its boxes dashed and the stamp saying "not sampled: showing frame N"; a frame that no sampled
// frame stands for (before the run's start, after its end) shows the regions and trails only.
// The stamp reads "Frame 120  4.00 s", the time being frame / fps, without it when the run has no
// usable frame rate.
void drawRunFrame(cv::Mat& image, const Result& result, const RunLookups& lookups, int frame,
                  const OverlayStyle& style, double scale = 1.0);

// What the exported video is made with.
struct OverlayOptions {
    bool halfSize = false;    // half the video's width and height (rounded down)
    double trailSeconds = 0;  // trail length in seconds at the video's frame rate, >= 0;
                              // 0: kTrailFrames frames
};

// How an export ended. A stopped export keeps the video of the frames written (it plays to its
// last frame) when it wrote at least one; `message` says which.
struct OverlayOutcome {
    std::string path;       // the video file written; empty when none was kept
    std::string codec;      // "H.264" or "MJPG"
    cv::Size size;          // its frame size
    double fps = 0;         // its frame rate
    int firstFrame = 0;     // the run's frames it holds: firstFrame .. lastFrame
    int lastFrame = -1;     // -1 when it holds none
    bool stopped = false;   // the cancel flag stopped it before its end
    std::string message;    // the sentence for the user: "Wrote /r/overlay.mp4: frames 0 to 299
                            // (H.264, 1920x1080, 30 fps).", "Stopped at frame 120:
                            // /r/overlay.mp4 holds frames 0 to 120.", or "Stopped before the
                            // first frame: no overlay video was written."
};

// The annotated video of a run: every frame of the run's video from its start frame to its last
// sampled frame, decoded once, in order, drawn by drawRunFrame (trails of options.trailSeconds,
// the stamp on) and encoded at the video's own frame rate and size (or half of it). H.264 in MP4
// through OpenCV's FFmpeg writer where it offers that codec, else MJPG in AVI; the file is named
// for what it is: `path` with its extension made ".mp4" or ".avi" (OverlayOutcome::path says
// which). H.264 takes even sides only: an odd width or height loses its last column or row.
// It is written to a temporary beside the target ("<stem>.<16 hex digits>.tmp.mp4"), read back
// (its frame count is what was written and its last frame decodes), synced and only then renamed
// over the target, so that the target is never a video that does not play. Memory stays bounded
// whatever the video's length: a few frames at a time.
// Any thread; the cancel flag is read before every frame, and `progress`, when set, gets the
// frames written and the frames to write after every frame. A failure (no sampled frame, the
// video gone, unreadable or of another frame size than the run's, no encoder, a full disk) throws
// std::runtime_error with the user's sentence, and leaves nothing half-written: the temporary is
// removed and an existing target stays as it was.
OverlayOutcome exportOverlay(const Result& result, const std::string& path,
                             const OverlayOptions& options, const std::atomic<bool>& cancel,
                             const std::function<void(int done, int total)>& progress);

} // namespace analysis

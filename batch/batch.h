// pellorin-batch: one project's settings and regions run over many videos, several at once,
// without a display. Each video gets the run folder the window's run would make beside it, byte
// for byte; standard output carries one CSV line per ended video, standard error the progress.
// Built on the engine alone (analysis/, OpenCV) and CLI11: never SDL3, OpenGL, X11 or GLib, so it
// builds and runs on a server that has nothing else. Every line it prints on standard error, and
// on standard output when that is a terminal, goes through the engine's escaping printer
// (analysis/terminal_text.h); elsewhere standard output is data, the exact paths CSV-quoted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analysis/analysis.h"

namespace batch {

// --- The command line (options.cpp) --------------------------------------------------------------

// Exit codes besides a stop signal's own (the program then ends by that signal).
constexpr int kAllRan = 0;     // every video ended "complete" or "truncated"
constexpr int kSomeFailed = 1; // at least one video failed
constexpr int kNothingRun = 2; // a wrong command line, or a project that cannot be used
// Standard output could not take every line (a full disk, a closed pipe), or the --summary tables
// could not be written with every ended video's rows: what the batch gathered is cut short,
// whatever the runs' outcomes, which their run folders still hold whole. Comes before 1.
constexpr int kListIncomplete = 3;

struct Options {
    std::string project;             // the project file whose settings and regions are used
    std::string summary;             // --summary: the folder of the gathered tables; "" none
    bool summarize = false;          // --summarize: `inputs` are run folders to summarise again
    bool regions = false;            // region analysis (no tracking) rather than object tracking
    bool masks = false;              // save the mask images
    int jobs = 0;                    // videos at once, 1 or more; 0 = defaultJobs()
    int shard = 1;                   // this share, 1..shards
    int shards = 1;                  // how many shares the list is split into
    std::vector<std::string> lists;  // files of paths, one a line; "-" = standard input
    std::vector<std::string> inputs; // videos and folders as named; run folders (--summarize)
    // --scale: in place of the project's, or with --summarize of each run folder's.
    std::optional<analysis::Scale> scale;
    // The annotated video (overlay.cpp): --overlay writes overlay.mp4 into each run folder after
    // its run; --overlay-only makes it for the run folders named in `inputs`, without a project.
    bool overlay = false;
    bool overlayOnly = false;
    analysis::OverlayOptions overlayOptions; // --overlay-half, --overlay-trail SECONDS
};

// "PIXELS/UNIT" (--scale 12.4/cm): a finite number of pixels above 0, in decimal digits with an
// optional point and exponent, and a unit of mm, cm, m or in. Throws std::runtime_error with the
// message to show otherwise.
analysis::Scale parseScale(const std::string& text);

// Reads the arguments. Returns the exit code when the program is to end at once: 0 after printing
// the help on standard output, kNothingRun after printing what is wrong on standard error.
std::optional<int> parseOptions(int argc, char** argv, Options& options);

// --- How many videos at once (default_jobs.cpp) ------------------------------------------------

// What --jobs defaults to on a machine of `cores` processors with `memoryBytes` of memory
// available (0: unknown), for videos of `framePixels` pixels (the first video's frame; 0 when it
// does not say). Chosen from bench/batch_bench's measurements: see the definition.
int defaultJobs(unsigned cores, std::uint64_t memoryBytes, int framePixels);

// The figures of this machine that defaultJobs reads: the processors this process may run on and
// the memory the kernel reports available ("MemAvailable" of /proc/meminfo; 0 when unknown).
unsigned usableCores();
std::uint64_t availableMemory();

// --- The list of videos (videos.cpp) -----------------------------------------------------------

// One entry of the list: a video to run or, when `error` is set, a name that fails before any run
// (a folder that cannot be read); its line then says so.
struct Item {
    std::string video; // analysis::absolutePath of the name, as the window makes a video's
    std::string error; // non-empty: fails with this message, no run
};

// The whole list, before sharding: the named videos, the video files directly in the named folders
// (the extensions of the window's open dialog, mp4 avi mkv mov wmv m4v, in any case) and the
// lines of the lists, as analysis::absolutePath makes them, sorted by their bytes, each file once
// (the first of the names of one device and inode, so two names of one file, through a link or
// another path, run it once). `notes` receives a line for each folder without video files.
// Throws std::runtime_error when a list file cannot be read. Reading a list waits as long as its
// writer keeps it open (standard input, a named pipe): the caller stays free to end on a signal.
std::vector<Item> collectVideos(const std::vector<std::string>& inputs,
                                const std::vector<std::string>& lists,
                                std::vector<std::string>& notes);

// Share `shard` (1..shards) of `items`: every shards-th item from the shard-th on. The shares of
// one list are disjoint and together the whole list, for any number of shares.
std::vector<Item> shareOf(const std::vector<Item>& items, int shard, int shards);

// --- One video's outcome, as its CSV line (runner.cpp) -----------------------------------------

struct Outcome {
    std::string video;
    std::string status;       // "complete", "cancelled", "truncated" or "failed"
    int processedFrames = -1; // -1: unknown (a failure before the run folder exists)
    double seconds = 0.0;     // wall-clock time of the run
    std::string runFolder;    // empty when the run failed before making one
    std::string error;        // the run status file's error: the failure, or why it was cut short;
                              // with --overlay also why overlay.mp4 is missing or shorter
    // --overlay: what the export said when it wrote the whole video, for standard error (a
    // stopped or failed export says so in `error`); overlayFailed: it failed, no video was kept.
    std::string overlay;
    bool overlayFailed = false;
};

// The CSV header and one outcome's line (RFC 4180: a field is quoted when it holds a comma, a
// double quote, a carriage return or a line feed, its quotes doubled). The fields carry the exact
// bytes of the paths and messages, so that a CSV reader gets every name back; for a `terminal`
// each text field is first made safe as analysis::logLine does, so the line is one line and
// drives nothing.
extern const char* const kCsvHeader;
std::string csvLine(const Outcome& outcome, bool terminal);

// --- Standard output: the list (output.cpp) ----------------------------------------------------

// Where the CSV lines go. Each line is handed to the system whole, in write calls of its own (no
// stdio buffer, whose size would cut a line on a full disk), and a line that could not be written
// whole is cut back from a regular file, so the file holds whole lines only. After the first
// failed write nothing more is written: the list is then its first lines, never one with a gap.
// Main thread only.
class ListOutput {
public:
    explicit ListOutput(int fd);
    // Standard output is a terminal: its lines are escaped as standard error's are.
    bool terminal() const { return terminal_; }
    // Writes `line` and a line break; false when it could not (or an earlier line could not).
    bool write(const std::string& line);
    // The system's reason for the first failed write ("No space left on device"); "" while none.
    const std::string& failure() const { return failure_; }
    // The reader went away (a closed pipe, `| head`): nobody takes the list any more.
    bool readerGone() const { return readerGone_; }
    // Lines that could not be written, the failed one included.
    int lost() const { return lost_; }

private:
    int fd_;
    bool terminal_;
    bool regular_;
    std::string failure_;
    bool readerGone_ = false;
    int lost_ = 0;
};

// --- The gathered summaries of --summary DIR (summary_tables.cpp) ------------------------------

// DIR/regions.csv and DIR/objects.csv: the rows of every ended video's region_summary.csv and
// object_summary.csv, each after two fields of its own, `video` and `run_folder` (their exact
// bytes, CSV-quoted as the run's files quote a field), the videos in the order of the list. Both
// are written again whole through the engine's checked writer (a temporary, synced, renamed over
// the old one) as each video ends, so that whatever stops the batch leaves them whole, with the
// rows of every video that had ended. Main thread only.
class SummaryTables {
public:
    // Makes `folder` when missing and writes both tables with their headers alone: the columns of
    // a run of this kind (`tracking`) and scale. A region analysis's objects.csv stays so, as its
    // runs follow no objects. Throws std::runtime_error, the message to show, when the folder
    // cannot be made or take the tables: before any video runs.
    SummaryTables(const std::string& folder, bool tracking, const analysis::Scale& scale,
                  std::size_t videos);
    // Takes the summary rows of the list's video at `place` (0-based) from its run folder's files
    // and writes the tables again. Returns "" or the message to show: the run folder's summaries
    // could not be read (the video then has no rows), or a table could not be written (it keeps
    // its last whole version; the next video's end tries again).
    std::string add(std::size_t place, const std::string& video, const std::string& runFolder);
    // The tables on the disk hold the rows of every video added: their last write succeeded.
    bool whole() const { return failure_.empty(); }
    // Why the last write failed; "" when it did not.
    const std::string& failure() const { return failure_; }

private:
    void write(); // both tables (regions.csv alone for a region analysis)

    std::string folder_;
    bool tracking_;
    std::string regionHeader_; // of the run folders' files
    std::string objectHeader_;
    std::vector<std::string> regionRows_; // by place in the list: the video's lines, prefixed
    std::vector<std::string> objectRows_;
    std::string failure_;
};

// --- The runs (runner.cpp) ---------------------------------------------------------------------

// One video's run in progress: the run's thread writes the atomics and, last, `outcome`, then
// sets `ended`; the main thread reads them.
struct Run {
    int number = 0; // 1-based place in this shard's list
    std::string video;
    std::chrono::steady_clock::time_point start;
    std::atomic<bool> cancel{false}; // the run's stop request, as the window's "Stop"
    std::atomic<int> frames{0};      // sampled frames processed so far
    std::atomic<int> samples{0};     // sampled frames the run will process; 0 while unknown
    std::atomic<float> progress{0};  // the run's own fraction, 0..1
    std::atomic<bool> ended{false};
    // --overlay: the annotated video's frames written and to write; overlayTotal 0 while the run
    // itself goes on.
    std::atomic<int> overlayDone{0};
    std::atomic<int> overlayTotal{0};
    Outcome outcome; // valid once `ended` is set
    // Also valid then: the run failed before its run folder for want of a thread (EAGAIN), and
    // may start again once a run beside it has ended.
    bool starved = false;
    std::thread thread;
};

// What the terminal display shows of the whole batch.
struct Totals {
    int videos = 0; // in this shard's list
    int ended = 0;
    int failed = 0;
    long long frames = 0;  // sampled frames processed, ended and running runs together
    double seconds = 0.0;  // since the batch began
    double fraction = 0.0; // of the whole batch: ended videos and the running ones' progress
};

// --- Standard error: progress and messages (display.cpp) ---------------------------------------

// On a terminal, a live block at the bottom (a line per running video and one for the batch)
// redrawn in place, with messages and ended videos printed above it. Elsewhere (a file, a pipe, a
// scheduler's log), one plain line per video started and ended, and no escape sequence at all.
// Main thread only; every line printed goes out in one write.
class Display {
public:
    Display(std::FILE* err, bool live);
    bool live() const { return live_; }
    void message(const std::string& text);
    void started(const Run& run, int videos);
    void ended(const Outcome& outcome, int number, int videos);
    // A video that found no thread to run with, and starts again once another video has ended:
    // "waiting 4/8: /v/d.avi: Cannot start the run: Resource temporarily unavailable".
    void waiting(int number, int videos, const std::string& video, const std::string& why);
    // A CSV line to `output`; the live block is cleared first, should both share a terminal.
    // False when it could not be written.
    bool result(ListOutput& output, const std::string& line);
    // Redraws the live block (live only).
    void refresh(const std::vector<const Run*>& running, const Totals& totals);
    // Clears the live block and leaves the batch's closing line.
    void finish(const Totals& totals, int signal);

private:
    void clear();
    std::FILE* err_;
    bool live_;
    int drawn_ = 0; // lines of the live block on the screen now
};

// Runs `items` with the project's `settings` and `regions`, at most `jobs` at once, each video on
// a new thread of its own, as the window runs each analysis on a fresh thread (a run's background
// model draws from its thread's random generator). Fewer run at once when the system has no
// thread to give: a video whose run could not start, or failed for want of a thread before its
// run folder, waits for another run to end and starts again (its failure only when none was
// going). With `overlay`, a run that ended "complete" or "truncated" then writes overlay.mp4 into
// its run folder on the same thread (see overlayOfRun). Adds each ended video's summaries to
// `tables` (when set), then writes its CSV line to `output`; a stop signal stops every running run
// as "Stop" does and starts no other; a reader of the list that went away starts no other either,
// and lets the running runs end as usual. Returns the exit code, or ends the process by the stop
// signal once the running runs have ended and their lines are out.
int runAll(const std::vector<Item>& items, const analysis::Settings& settings,
           const std::vector<analysis::Region>& regions, bool tracking, bool saveMasks, int jobs,
           Display& display, ListOutput& output, SummaryTables* tables,
           const std::optional<analysis::OverlayOptions>& overlay = std::nullopt);

// --- Summaries written again (summarize.cpp) ---------------------------------------------------

// Both commands that go over run folders (--summarize, --overlay-only) print a line per folder
// and end alike. folderLine: `line` onto `output`; the first line it could not take says so on
// standard error (`outputFailed` remembers that), and the folders go on.
void folderLine(Display& display, ListOutput& output, const std::string& line,
                bool& outputFailed);
// The closing line ("2 of 3 <what>, 1 failed": `done` of `total` folders gone over, `failed` of
// them failed), what standard output lost, and the exit code; or the end of the process by the
// stop signal that came.
int endFolders(Display& display, ListOutput& output, int done, int failed, std::size_t total,
               const std::string& what);

// The CSV header of --summarize's lines on standard output, one per run folder.
extern const char* const kSummarizeHeader;

// --summarize: for each of `folders` in turn, in the order named, the run folder read back from
// its own files (analysis::readRunFolder; the video is never opened) and its summaries written
// again (analysis::writeSummaries) with `scale`, or the folder's own when there is none. A line
// per folder on standard error ("summarized 1/3: ..." or "failed 2/3: ...: why") and on `output`
// (run_folder,status,error; status "summarized" or "failed"). A folder that fails leaves its
// summaries as they were and the others go on. A stop signal lets the folder in hand finish and
// starts no other. Returns the exit code (0 every folder summarised, 1 any failed, 3 the list on
// standard output incomplete), or ends the process by the stop signal.
int summarizeAll(const std::vector<std::string>& folders,
                 const std::optional<analysis::Scale>& scale, Display& display, ListOutput& output);

// --- The annotated video (overlay.cpp) ----------------------------------------------------------

// The file --overlay and --overlay-only ask for in each run folder ("overlay.avi" is written in
// its place where OpenCV offers no H.264 encoder).
extern const char* const kOverlayName;

// --overlay, after a run that ended "complete" or "truncated": the run's overlay.mp4, stopped by
// `cancel` as the run is. Fills outcome.overlay with what the export said when it wrote the whole
// video; when the video is missing or shorter, adds why to outcome.error ("Overlay video: ...",
// after the run's own error and "; ") and, when the export failed, sets outcome.overlayFailed.
// Never throws.
void overlayOfRun(const analysis::Result& result, const analysis::OverlayOptions& options,
                  const std::atomic<bool>& cancel,
                  const std::function<void(int done, int total)>& progress, Outcome& outcome);

// The CSV header of --overlay-only's lines on standard output, one per run folder.
extern const char* const kOverlayOnlyHeader;

// --overlay-only: for each of `folders` in turn, in the order named, the run read back from its
// own files (analysis::readRunFolder) and its overlay.mp4 written from its video. A line per
// folder on standard error ("written 1/3: ...", "stopped 2/3: ..." or "failed 2/3: ...: why")
// and on `output` (run_folder,status,video,error; status "written", "stopped" or "failed", video
// the file kept, error why the video is missing or shorter). A stop signal stops the export in
// hand (which keeps the frames written as a shorter video that plays, or none) and starts no
// other. Returns the exit code (0 every video written, 1 any failed, 3 the list on standard
// output incomplete), or ends the process by the stop signal.
int overlayAll(const std::vector<std::string>& folders, const analysis::OverlayOptions& options,
               Display& display, ListOutput& output);

} // namespace batch

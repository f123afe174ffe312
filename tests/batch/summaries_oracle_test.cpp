// The run folder's summaries ("region_summary.csv", "object_summary.csv") against an independent
// oracle, tests/oracle/summaries.py, which works them out again with pandas from the folder's own
// CSVs as the README defines every column. First the oracle itself on a folder worked out by hand
// (and on that folder spoilt in the ways a wrong program would spoil it); then real runs of
// pellorin-batch on generated clips: colour and MOG2, whole frame and overlapping regions, tracking
// and region analysis, frame_step 1 and 7, a start frame, objects lost and found again or seen
// once, nothing found at all, a run cut short by its video, a run stopped by SIGTERM, with and
// without a scale, and run folders summarised again by --summarize.
#include <csignal>
#include <filesystem>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "analysis/analysis.h"
#include "tests/batch/batch_program.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using batchtest::runBatch;
using fixtures::readText;
using fixtures::writeText;

// The oracle's verdict on run folders: its exit code (0 agreed, 1 a difference) and what it said.
fixtures::CommandOutcome oracle(const std::vector<std::string>& args) {
    std::vector<std::string> all = {PELLORIN_ORACLE};
    all.insert(all.end(), args.begin(), args.end());
    return fixtures::runCommand(PELLORIN_PYTHON3, all);
}

// The "key=value" words of the oracle's "ok FOLDER ..." line: what the folder held.
std::map<std::string, std::string> factsOf(const std::string& out) {
    std::map<std::string, std::string> facts;
    std::istringstream words(out);
    for (std::string word; words >> word;)
        if (const size_t equals = word.find('='); equals != std::string::npos)
            facts[word.substr(0, equals)] = word.substr(equals + 1);
    return facts;
}

// Fails the calling test unless the oracle's facts hold every word of `expected`: "key=value"
// that value, "key>=value" at least that number.
void expectFacts(const std::string& out, const std::string& expected) {
    const auto facts = factsOf(out);
    std::istringstream words(expected);
    for (std::string word; words >> word;) {
        const size_t equals = word.find('=');
        const bool atLeast = equals > 0 && word[equals - 1] == '>';
        const std::string key = word.substr(0, atLeast ? equals - 1 : equals);
        const std::string value = word.substr(equals + 1);
        const auto found = facts.find(key);
        ASSERT_NE(found, facts.end()) << key << " not in\n" << out;
        if (atLeast)
            EXPECT_GE(std::stoi(found->second), std::stoi(value)) << key << "\n" << out;
        else
            EXPECT_EQ(found->second, value) << key << "\n" << out;
    }
}

// ---------------------------------------------------------------------------------------------
// The oracle on a folder worked out by hand
// ---------------------------------------------------------------------------------------------

// A tracking run at 25 fps sampling frames 2, 4, 6 and 8 (start_frame 2, frame_step 2, so a
// sampled frame stands for 0.08 s) over two overlapping regions, with a scale of 4 px/mm.
// Object 1 (region 1) steps from (0,0) to (3,4) over 2 frames (5 px: 62.5 px/s) and on to (3,12)
// over 4 frames, having been lost at frame 6 (8 px: 50 px/s): path 13, net displacement
// sqrt(3^2 + 12^2) = sqrt(153) = 12.3693168769, 0.24 s, mean speed 13 / 0.24 = 54.1666666667,
// largest 62.5, areas 100, 110, 120. Object 2 (region 1) is seen once (area 50): no speeds.
// Object 3 (region 2) stands still at frames 4 and 8 (area 40). Region 1 has objects at frames
// 2, 4 and 8 (2 entries: at 2, and at 8 after none at 6), two of them at 4; region 2 at 4 and 8
// (2 entries, first 4: 2 frames after the start, 0.08 s). In mm: lengths / 4, areas / 16.
const std::map<std::string, std::string> kWorkedFolder = {
    {"run_status.json", "{\n    \"status\": \"complete\",\n    \"video\": \"/v/clip.avi\",\n"
                        "    \"processed_frames\": 4,\n    \"tracking\": 1,\n"
                        "    \"fps\": 25.0,\n    \"error\": \"\"\n}\n"},
    {"project.json", "{\n    \"version\": 1,\n    \"start_frame\": 2,\n    \"frame_step\": 2,\n"
                     "    \"scale\": { \"pixels_per_unit\": 4, \"unit\": \"mm\" }\n}\n"},
    {"processed_frames.csv", "frame_number\n2\n4\n6\n8\n"},
    {"rois_metadata.csv", "ROI_Index,x,y,width,height\n1,0,0,100,100\n2,50,0,100,100\n"},
    {"blob_properties.csv", "frame_number,roi_index,blob_index,area,x,y,width,height\n"
                            "2,1,0,100,0,0,10,10\n"
                            "4,1,0,110,0,0,10,10\n4,1,1,50,5,5,10,10\n4,2,0,40,15,15,10,10\n"
                            "8,1,0,120,0,0,10,10\n8,2,0,40,15,15,10,10\n"},
    // In association order, not by object: the oracle sorts.
    {"trajectories.csv", "object_id,frame,x,y,area,roi_index\n"
                         "1,2,0,0,100,1\n1,4,3,4,110,1\n2,4,10,10,50,1\n3,4,20,20,40,2\n"
                         "3,8,20,20,40,2\n1,8,3,12,120,1\n"},
    {"region_summary.csv",
     "roi_index,sampled_frames,frames_with_objects,fraction_with_objects,seconds_with_objects,"
     "entries,first_frame,latency_s,mean_count,max_count,objects,path_length_px,path_length_mm\n"
     "1,4,3,0.75,0.24,2,2,0,1,2,2,13,3.25\n"
     "2,4,2,0.5,0.16,2,4,0.08,0.5,1,1,0,0\n"},
    {"object_summary.csv",
     "object_id,roi_index,first_frame,last_frame,observations,duration_s,path_length_px,"
     "net_displacement_px,mean_speed_px_per_s,max_speed_px_per_s,mean_area_px2,path_length_mm,"
     "net_displacement_mm,mean_speed_mm_per_s,max_speed_mm_per_s,mean_area_mm2\n"
     "1,1,2,8,3,0.24,13,12.3693168769,54.1666666667,62.5,110,3.25,3.09232921921,13.5416666667,"
     "15.625,6.875\n"
     "2,1,4,4,1,0,0,0,,,50,0,0,,,3.125\n"
     "3,2,4,8,2,0.16,0,0,0,0,40,0,0,0,0,2.5\n"},
};

void writeWorkedFolder(const fs::path& folder) {
    fs::create_directories(folder);
    for (const auto& [name, text] : kWorkedFolder)
        writeText(folder / name, text);
}

TEST(SummariesOracle, AgreesWithAFolderWorkedOutByHand) {
    fixtures::TempDir dir;
    writeWorkedFolder(dir / "run");
    const auto verdict = oracle({(dir / "run").string()});
    EXPECT_EQ(verdict.exitCode, 0) << verdict.out << verdict.err;
    expectFacts(verdict.out, "objects=3 single=1 regained=2 scale=4/mm max_entries=2");
}

// What the oracle printed of `folder`: its "ok" or "DIFFERENT" line and the differences below it.
std::string reportOf(const std::string& out, const fs::path& folder) {
    std::istringstream lines(out);
    std::string report;
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("ok ", 0) == 0 || line.rfind("DIFFERENT ", 0) == 0)
            inside = line == "DIFFERENT " + folder.string() ||
                     line.rfind("ok " + folder.string() + " ", 0) == 0;
        if (inside)
            report += line + '\n';
    }
    return report;
}

// Each way a program could get the summaries wrong, made in one file of a copy of the worked
// folder: the oracle must say so, naming the column. All copies go to one run of the oracle.
TEST(SummariesOracle, FindsEveryFaultInTheWorkedFolder) {
    struct Case {
        const char* fault;
        std::string file, from, to; // the first `from` in `file` becomes `to`
        std::string said;           // in what the oracle says of that folder
    };
    const Case cases[] = {
        {"a speed 1e-8 off", "object_summary.csv", "54.1666666667", "54.1666671",
         "mean_speed_px_per_s"},
        {"the largest speed over one sampled frame, not over the step's own frames",
         "object_summary.csv", "62.5,110", "100,110", "max_speed_px_per_s"},
        {"a speed where there is none", "object_summary.csv", "0,0,,,50", "0,0,0,,50",
         "mean_speed_px_per_s: '0', should be empty"},
        {"NaN written out", "object_summary.csv", "0,0,,,50", "0,0,nan,,50", "should be empty"},
        {"an integer written as a real", "object_summary.csv", "1,1,2,8,3,", "1,1,2,8,3.0,",
         "observations"},
        {"an entry for every sampled frame with objects", "region_summary.csv",
         "1,4,3,0.75,0.24,2,", "1,4,3,0.75,0.24,3,", "entries"},
        {"the latency counted from frame 0", "region_summary.csv", "2,4,0.08,", "2,4,0.16,",
         "latency_s"},
        {"seconds without frame_step", "region_summary.csv", "0.75,0.24", "0.75,0.12",
         "seconds_with_objects"},
        {"the objects of the other region", "region_summary.csv", "1,1,0,0\n", "1,2,13,3.25\n",
         "objects"},
        {"more than 12 significant digits", "region_summary.csv", "0.75", "0.750000000000001",
         "more than 12 significant digits"},
        {"no unit column", "region_summary.csv", ",path_length_mm\n", "\n", "header"},
        {"an object left out", "object_summary.csv", "2,1,4,4,1,0,0,0,,,50,0,0,,,3.125\n", "",
         "2 rows, should be 3"},
        {"a region left out", "region_summary.csv", "2,4,2,0.5,0.16,2,4,0.08,0.5,1,1,0,0\n", "",
         "1 rows, should be 2"},
        {"seconds although the video reported no frame rate", "run_status.json", "\"fps\": 25.0",
         "\"fps\": 0.0", "duration_s: '0.24', should be empty"},
        {"object summaries of a region analysis", "run_status.json", "\"tracking\": 1",
         "\"tracking\": 0", "object_summary.csv: a region analysis writes none"},
    };
    fixtures::TempDir dir;
    std::vector<std::string> folders;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const fs::path folder = dir / ("run" + std::to_string(i));
        writeWorkedFolder(folder);
        std::string text = readText(folder / c.file);
        const size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.fault;
        writeText(folder / c.file, text.replace(at, c.from.size(), c.to));
        folders.push_back(folder.string());
    }
    const auto verdict = oracle(folders);
    EXPECT_EQ(verdict.exitCode, 1) << verdict.out << verdict.err;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].fault);
        const std::string report = reportOf(verdict.out, folders[i]);
        EXPECT_EQ(report.rfind("DIFFERENT ", 0), 0u) << report;
        EXPECT_NE(report.find(cases[i].said), std::string::npos) << report;
    }

    // A scale given in place of the project's (as --summarize --scale gives one) is the one the
    // unit columns must use.
    writeWorkedFolder(dir / "scaled");
    const auto scaled = oracle({"--scale", "8/mm", (dir / "scaled").string()});
    EXPECT_EQ(scaled.exitCode, 1) << scaled.out << scaled.err;
    EXPECT_NE(scaled.out.find("path_length_mm: 3.25, should be 1.625"), std::string::npos)
        << scaled.out;
}

// ---------------------------------------------------------------------------------------------
// Real runs of pellorin-batch
// ---------------------------------------------------------------------------------------------

// 40 frames of 320x240 (at 25 fps unless said otherwise), white 16x16 squares on black (24x24 for
// B), each showing one path the summaries take: A crosses from region 1 through the overlap into
// region 2, 6 px right and 4 down a frame; B stands still inside the overlap of regions 1 and 2
// (counted in both); C moves 4 px a frame along the bottom, lost at frames 10-13 (found again under
// its id) and
//   20-34 (longer than max_lost_frames: a new object);
// D shows at frame 5 alone (one observation);
// E jumps between (200, 20), outside every region, and (264, 20) in region 3 every 10 frames, so
//   it enters region 3 twice.
void writeArena(const fs::path& path, double fps = 25.0) {
    fixtures::writeVideo(path, 40, {320, 240}, fps, [](int i, cv::Mat& image) {
        const cv::Scalar white(255, 255, 255);
        cv::rectangle(image, cv::Rect(8 + 6 * i, 16 + 4 * i, 16, 16), white, cv::FILLED);
        cv::rectangle(image, cv::Rect(128, 88, 24, 24), white, cv::FILLED);
        if (!(i >= 10 && i <= 13) && !(i >= 20 && i <= 34))
            cv::rectangle(image, cv::Rect(40 + 4 * i, 200, 16, 16), white, cv::FILLED);
        if (i == 5)
            cv::rectangle(image, cv::Rect(280, 200, 16, 16), white, cv::FILLED);
        cv::rectangle(image, cv::Rect(i % 20 < 10 ? 200 : 264, 20, 16, 16), white, cv::FILLED);
    });
}

// Listed out of id order: the summary follows the run's order.
const std::vector<analysis::Region> kOverlapping = {
    {2, 120, 80, 200, 160}, {1, 0, 0, 160, 120}, {3, 240, 0, 80, 60}};

// A project file for `video`, with a scale ("12.4/cm") as the project file's last member, or
// none when `scale` is empty.
fs::path writeProject(const fs::path& path, const fs::path& video,
                      const analysis::Settings& settings,
                      const std::vector<analysis::Region>& regions, const std::string& scale) {
    batchtest::writeProject(path, video, settings, regions);
    if (scale.empty())
        return path;
    const size_t slash = scale.find('/');
    std::string text = readText(path);
    size_t end = text.rfind('}');
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == ' '))
        --end;
    text.insert(end, ",\n    \"scale\": { \"pixels_per_unit\": " + scale.substr(0, slash) +
                         ", \"unit\": \"" + scale.substr(slash + 1) + "\" }");
    writeText(path, text);
    return path;
}

// How a real run is made: its detection, its regions and its kind.
enum RunKind {
    Colour = 0,
    Mog2 = 1,          // a background model trained on frames 0 to 19
    Regions = 2,       // the overlapping regions above, else the whole frame
    RegionAnalysis = 4 // --regions (with Regions), else tracking
};
enum Clip {
    Arena,
    Arena2997, // at 29.97 fps, whose seconds per frame no binary number holds exactly
    Nothing    // 40 black frames
};

struct RealRun {
    const char* what;
    int kind; // RunKind flags
    int frameStep, startFrame;
    std::string scale; // "12.4/cm", "" for none
    Clip clip;
    int cut;           // the clip is cut before this frame (header unchanged); -1: whole
    std::string facts; // what the oracle must find the folder held: "key=value key>=value ..."
};

TEST(SummariesOracle, AgreesWithRealRuns) {
    const RealRun runs[] = {
        {"colour, whole frame", Colour, 1, 0, "", Arena, -1,
         "status=complete tracking=1 scale=none single>=1 regained>=1"},
        {"colour, regions, step 7 from frame 3", Regions, 7, 3, "12.4/cm", Arena, -1,
         "status=complete sampled=6 regions=3 scale=12.4/cm max_entries=2"},
        {"colour, region analysis", Regions | RegionAnalysis, 1, 0, "2.5/mm", Arena, -1,
         "status=complete tracking=0 regions=3 scale=2.5/mm max_entries=2"},
        {"MOG2, regions, from frame 5, 29.97 fps", Mog2 | Regions, 1, 5, "0.8/in", Arena2997, -1,
         "status=complete sampled=35 scale=0.8/in"},
        {"MOG2, whole frame, step 7", Mog2, 7, 0, "", Arena, -1, "status=complete sampled=6"},
        {"nothing found, regions", Regions, 1, 0, "3/m", Nothing, -1,
         "status=complete blobs=0 objects=0 max_entries=0 scale=3/m"},
        {"nothing found, whole frame, step 7", Colour, 7, 0, "", Nothing, -1,
         "status=complete blobs=0 objects=0 max_entries=0"},
        {"cut short at frame 30, regions", Regions, 1, 0, "10/cm", Arena, 30,
         "status=truncated sampled=30 scale=10/cm"},
        // Its start frame cannot be read: no sampled frame, so no fraction and no mean count.
        {"cut at its start frame", Regions, 1, 10, "10/cm", Arena, 10,
         "status=truncated sampled=0 objects=0"},
    };
    for (const RealRun& r : runs) {
        SCOPED_TRACE(r.what);
        fixtures::TempDir dir;
        const fs::path video = dir / "clip.avi";
        if (r.clip == Nothing)
            fixtures::writeVideo(video, 40, {320, 240}, 25.0, nullptr);
        else
            writeArena(video, r.clip == Arena2997 ? 29.97 : 25.0);
        if (r.cut >= 0)
            fixtures::truncateFile(video, fixtures::aviFrameOffset(video, r.cut));
        analysis::Settings settings = fixtures::whiteObjects(r.frameStep);
        settings.startFrame = r.startFrame;
        if (r.kind & Mog2) {
            settings.source = analysis::BackgroundModel;
            settings.background.algorithm = analysis::MOG2;
            settings.background.toFrame = 19;
        }
        const fs::path project = writeProject(
            dir / "set.json", video, settings,
            (r.kind & Regions) ? kOverlapping : std::vector<analysis::Region>{}, r.scale);
        std::vector<std::string> args = {"--project", project.string(), video.string()};
        if (r.kind & RegionAnalysis)
            args.insert(args.begin(), "--regions");
        const batchtest::Outcome outcome = runBatch(args);
        EXPECT_EQ(outcome.exitCode, 0) << outcome;
        const std::vector<fs::path> folders = batchtest::runsOf(video);
        ASSERT_EQ(folders.size(), 1u) << outcome;

        const auto verdict = oracle({folders[0].string()});
        EXPECT_EQ(verdict.exitCode, 0) << verdict.out << verdict.err;
        expectFacts(verdict.out, r.facts);
    }
}

// SIGTERM stops pellorin-batch mid-run (a scheduler's time limit): the run ends "cancelled" and
// its summaries cover the frames it did.
TEST(SummariesOracle, AgreesWithARunStoppedBySigterm) {
    fixtures::TempDir dir;
    const fs::path video = dir / "long.avi";
    fixtures::writeVideo(video, 3000, {160, 120}, 25.0, [](int i, cv::Mat& image) {
        const cv::Scalar white(255, 255, 255);
        cv::rectangle(image, cv::Rect(10 + i % 100, 40, 20, 20), white, cv::FILLED);
        if (i % 50 < 20)
            cv::rectangle(image, cv::Rect(120, 8 + i % 50, 16, 16), white, cv::FILLED);
    });
    const fs::path project = writeProject(dir / "set.json", video, fixtures::whiteObjects(),
                                          {{1, 0, 0, 100, 120}, {2, 60, 0, 100, 120}}, "5/mm");
    batchtest::Launch launch;
    launch.args = {"--project", project.string(), "--masks", video.string()};
    // Under way, and far from its end: the mask of frame 50 is saved.
    launch.when = [&] {
        const auto folders = batchtest::runsOf(video);
        return folders.size() == 1 &&
               fs::exists(folders[0] / "roi_1" / "masks" / "mask_frame_00050.png");
    };
    launch.act = [](pid_t pid) { kill(pid, SIGTERM); };
    const batchtest::Outcome outcome = runBatch(launch);
    EXPECT_EQ(outcome.signal, SIGTERM) << outcome;
    const std::vector<fs::path> folders = batchtest::runsOf(video);
    ASSERT_EQ(folders.size(), 1u) << outcome;

    const auto verdict = oracle({folders[0].string()});
    EXPECT_EQ(verdict.exitCode, 0) << verdict.out << verdict.err;
    expectFacts(verdict.out, "status=cancelled scale=5/mm sampled>=50");
    if (const std::string sampled = factsOf(verdict.out)["sampled"]; !sampled.empty()) {
        EXPECT_LT(std::stoi(sampled), 3000) << "stopped, not run to its end";
    }
}

// Summaries written again from a folder alone, by the engine (readRunFolder and writeSummaries,
// with the folder's own scale) and by pellorin-batch --summarize: with the folder's frame rate
// gone (a video that reports none: every column in seconds empty), and with --scale in place of
// the project's.
TEST(SummariesOracle, AgreesWithFoldersSummarisedAgain) {
    fixtures::TempDir dir;
    const fs::path video = dir / "clip.avi";
    writeArena(video);
    const fs::path project =
        writeProject(dir / "set.json", video, fixtures::whiteObjects(), kOverlapping, "12.4/cm");
    ASSERT_EQ(runBatch({"--project", project.string(), video.string()}).exitCode, 0);
    const std::vector<fs::path> folders = batchtest::runsOf(video);
    ASSERT_EQ(folders.size(), 1u);

    struct Case {
        const char* what;
        bool engine; // the engine in-process, else pellorin-batch --summarize
        bool noFps;
        std::vector<std::string> scale; // --scale and its value, for both programs
        std::string facts;
    };
    const Case cases[] = {
        {"the engine, no frame rate", true, true, {}, "fps=none scale=12.4/cm"},
        {"--summarize, no frame rate", false, true, {}, "fps=none scale=12.4/cm"},
        {"--summarize --scale 10/mm", false, false, {"--scale", "10/mm"}, "fps=usable scale=10/mm"},
    };
    int copies = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path copy = dir / ("copy" + std::to_string(copies++));
        fs::copy(folders[0], copy, fs::copy_options::recursive);
        // Written again, not left as they were.
        fs::remove(copy / "region_summary.csv");
        fs::remove(copy / "object_summary.csv");
        if (c.noFps) {
            std::string status = readText(copy / "run_status.json");
            const size_t at = status.find("\"fps\": ");
            ASSERT_NE(at, std::string::npos) << status;
            const size_t end = status.find(',', at);
            status.replace(at, end - at, "\"fps\": 0.0");
            writeText(copy / "run_status.json", status);
        }
        if (c.engine) {
            const analysis::Result result = analysis::readRunFolder(copy.string());
            analysis::writeSummaries(result, result.settings.scale);
        } else {
            std::vector<std::string> args = {"--summarize"};
            args.insert(args.end(), c.scale.begin(), c.scale.end());
            args.push_back(copy.string());
            const batchtest::Outcome outcome = runBatch(args);
            EXPECT_EQ(outcome.exitCode, 0) << outcome;
        }

        std::vector<std::string> check = c.scale;
        check.push_back(copy.string());
        const auto verdict = oracle(check);
        EXPECT_EQ(verdict.exitCode, 0) << verdict.out << verdict.err;
        expectFacts(verdict.out, c.facts);
    }
}

} // namespace

// A run's summaries and pictures on generated clips whose every motion is known: distances,
// speeds, time in regions, entries and latencies worked out by hand; the exact bytes of the two
// summary files with and without a scale or a frame rate; run folders read back (also old ones,
// written before summaries existed) giving the same files; the heatmap's grid and picture, and
// the picture of the paths.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "analysis/analysis.h"
#include "analysis/internal.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using analysis::ObjectSummary;
using analysis::Region;
using analysis::RegionSummary;
using analysis::Result;
using analysis::Scale;
using analysis::Settings;
using fixtures::readText;
using fixtures::writeText;

// ---------------------------------------------------------------------------------------------
// The clip of known motion: 36 frames of 320 x 240 at 25 frames per second, white on black.
//   D: a disc of radius 12 centred at (20 + 8 i, 48) in frame i: 8 pixels a frame, 200 px/s,
//      crossing the top band (region 1) from frame 0 to 35.
//   S: a 24 x 24 square at (200, 160), still in every frame (region 2); contour area 23^2 = 529,
//      centroid (211.5, 171.5).
//   B: a 16 x 16 square at (40, 160) (region 3), there in frames 0-9 and 15-35 and gone in 10-14:
//      it enters its region twice; the associator keeps its number across the gap. Area 225.
//   F: a 16 x 16 square at (264, 200) (region 2) in frame 21 only: one observation.
// Every square's edges lie on 8-pixel JPEG block borders and the disc moves by whole blocks, so
// each decodes the same in every frame: the disc's centroid moves by exactly 8 pixels a frame
// (up to the float its position is kept in).
// ---------------------------------------------------------------------------------------------

constexpr double kFps = 25.0;
const std::vector<Region> kRegions = {
    {1, 0, 0, 320, 96}, {2, 160, 120, 160, 120}, {3, 0, 120, 120, 120}};

void writeKnownMotion(const fs::path& path) {
    fixtures::writeVideo(path, 36, {320, 240}, kFps, [](int i, cv::Mat& image) {
        const cv::Scalar white(255, 255, 255);
        cv::circle(image, cv::Point(20 + 8 * i, 48), 12, white, cv::FILLED, cv::LINE_8);
        cv::rectangle(image, cv::Rect(200, 160, 24, 24), white, cv::FILLED);
        if (i < 10 || i >= 15)
            cv::rectangle(image, cv::Rect(40, 160, 16, 16), white, cv::FILLED);
        if (i == 21)
            cv::rectangle(image, cv::Rect(264, 200, 16, 16), white, cv::FILLED);
    });
}

// White objects, the disc followed at a frame step of 7 too (56 pixels between samples, which
// the first match must bridge before the track has a velocity).
Settings knownMotionSettings(int startFrame, int frameStep) {
    Settings s = fixtures::whiteObjects(frameStep);
    s.startFrame = startFrame;
    s.matchDistance = 80.0;
    return s;
}

Result runTracking(const fs::path& video, const Settings& settings,
                   const std::vector<Region>& regions, bool tracking = true) {
    std::atomic<bool> cancel{false};
    return analysis::run(video.string(), settings, regions, tracking, false, cancel, nullptr);
}

// An expected region row; a value left out (nullopt) is expected to be undefined.
struct RegionRow {
    int roi, sampled, withObjects;
    std::optional<double> fraction, seconds;
    int entries;
    std::optional<int> first;
    std::optional<double> latency, meanCount;
    int maxCount, objects;
    double path;
};

// An expected object row, without its id (the whole frame's ids follow the contour order).
struct ObjectRow {
    int roi, first, last, observations;
    std::optional<double> duration;
    double path, net;
    std::optional<double> meanSpeed, maxSpeed;
    std::optional<double> area; // nullopt: not checked (the disc's polygon)
};

void expectNear(const std::optional<double>& actual, const std::optional<double>& expected,
                const char* what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(actual.has_value(), expected.has_value());
    // Centroids are floats: a step of 8 pixels near x = 300 is known to about 3e-5 pixels, and a
    // speed over one step of 0.04 s to a few parts in a million.
    if (expected) {
        EXPECT_NEAR(*actual, *expected, 1e-5 * std::max(1.0, std::abs(*expected)));
    }
}

void expectRegion(const RegionSummary& a, const RegionRow& e) {
    SCOPED_TRACE("region " + std::to_string(e.roi));
    EXPECT_EQ(a.roiIndex, e.roi);
    EXPECT_EQ(a.sampledFrames, e.sampled);
    EXPECT_EQ(a.framesWithObjects, e.withObjects);
    expectNear(a.fractionWithObjects, e.fraction, "fraction");
    expectNear(a.secondsWithObjects, e.seconds, "seconds");
    EXPECT_EQ(a.entries, e.entries);
    EXPECT_EQ(a.firstFrame, e.first);
    expectNear(a.latencySeconds, e.latency, "latency");
    expectNear(a.meanCount, e.meanCount, "mean count");
    EXPECT_EQ(a.maxCount, e.maxCount);
    EXPECT_EQ(a.objects, e.objects);
    expectNear(a.pathLengthPx, e.path, "path");
}

void expectObject(const ObjectSummary& a, const ObjectRow& e) {
    EXPECT_EQ(a.roiIndex, e.roi);
    EXPECT_EQ(a.firstFrame, e.first);
    EXPECT_EQ(a.lastFrame, e.last);
    EXPECT_EQ(a.observations, e.observations);
    expectNear(a.durationSeconds, e.duration, "duration");
    expectNear(a.pathLengthPx, e.path, "path");
    expectNear(a.netDisplacementPx, e.net, "net displacement");
    expectNear(a.meanSpeedPxPerS, e.meanSpeed, "mean speed");
    expectNear(a.maxSpeedPxPerS, e.maxSpeed, "max speed");
    if (e.area)
        expectNear(a.meanAreaPx2, e.area, "mean area");
}

// The objects' rows sorted as the expected ones are: by region, first frame, observations, path.
std::vector<ObjectSummary> byPlace(std::vector<ObjectSummary> rows) {
    std::sort(rows.begin(), rows.end(), [](const ObjectSummary& a, const ObjectSummary& b) {
        return std::tie(a.roiIndex, a.firstFrame, a.observations, a.pathLengthPx) <
               std::tie(b.roiIndex, b.firstFrame, b.observations, b.pathLengthPx);
    });
    return rows;
}

// Saves the run's summary files' bytes, removes them (a run folder as runs wrote it before there
// were summaries), writes them again from the folder alone and expects the same bytes.
void expectSameSummariesFromTheFolder(const Result& run) {
    SCOPED_TRACE("read back: " + run.runFolder);
    const fs::path folder(run.runFolder);
    std::vector<std::string> names = {"region_summary.csv"};
    if (run.tracking)
        names.push_back("object_summary.csv");
    std::vector<std::string> written;
    for (const std::string& name : names) {
        ASSERT_TRUE(fs::exists(folder / name)) << name;
        written.push_back(readText(folder / name));
        fs::remove(folder / name);
    }
    const Result again = analysis::readRunFolder(run.runFolder);
    analysis::writeSummaries(again, again.settings.scale);
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(readText(folder / names[i]), written[i]) << names[i];
    EXPECT_EQ(fs::exists(folder / "object_summary.csv"), run.tracking);
}

// Each case by hand, from the clip's description above. dt = step / 25 s; D's path is 8 pixels
// per frame between its first and last sample; S, B and F never move.
TEST(Summaries, KnownMotionGivesTheHandWorkedValues) {
    struct Case {
        const char* name;
        int start, step;
        bool regions;
        std::vector<RegionRow> regionRows;
        std::vector<ObjectRow> objectRows; // sorted by region, first frame, observations
    };
    const std::vector<Case> cases = {
        // Frames 0..35: N = 36, dt = 0.04 s. B has 10 + 21 = 31 frames; frame 21 has F beside S.
        {"every frame",
         0,
         1,
         true,
         {{1, 36, 36, 1.0, 1.44, 1, 0, 0.0, 1.0, 1, 1, 280},
          {2, 36, 36, 1.0, 1.44, 1, 0, 0.0, 37.0 / 36, 2, 2, 0},
          {3, 36, 31, 31.0 / 36, 1.24, 2, 0, 0.0, 31.0 / 36, 1, 1, 0}},
         {{1, 0, 35, 36, 1.4, 280, 280, 200.0, 200.0, std::nullopt},
          {2, 0, 35, 36, 1.4, 0, 0, 0.0, 0.0, 529.0},
          {2, 21, 21, 1, 0.0, 0, 0, std::nullopt, std::nullopt, 225.0},
          {3, 0, 35, 31, 1.4, 0, 0, 0.0, 0.0, 225.0}}},
        // Frames 0, 7, ..., 35: N = 6, dt = 0.28 s; B is gone at 14 only; D steps 56 pixels in
        // 7 frames, still 200 px/s.
        {"frame step 7",
         0,
         7,
         true,
         {{1, 6, 6, 1.0, 1.68, 1, 0, 0.0, 1.0, 1, 1, 280},
          {2, 6, 6, 1.0, 1.68, 1, 0, 0.0, 7.0 / 6, 2, 2, 0},
          {3, 6, 5, 5.0 / 6, 1.4, 2, 0, 0.0, 5.0 / 6, 1, 1, 0}},
         {{1, 0, 35, 6, 1.4, 280, 280, 200.0, 200.0, std::nullopt},
          {2, 0, 35, 6, 1.4, 0, 0, 0.0, 0.0, 529.0},
          {2, 21, 21, 1, 0.0, 0, 0, std::nullopt, std::nullopt, 225.0},
          {3, 0, 35, 5, 1.4, 0, 0, 0.0, 0.0, 225.0}}},
        // Frames 12..35: N = 24. B first shows at 15: latency (15 - 12) / 25 = 0.12 s, one entry;
        // D travels 23 * 8 = 184 pixels in 0.92 s.
        {"start frame 12",
         12,
         1,
         true,
         {{1, 24, 24, 1.0, 0.96, 1, 12, 0.0, 1.0, 1, 1, 184},
          {2, 24, 24, 1.0, 0.96, 1, 12, 0.0, 25.0 / 24, 2, 2, 0},
          {3, 24, 21, 0.875, 0.84, 1, 15, 0.12, 0.875, 1, 1, 0}},
         {{1, 12, 35, 24, 0.92, 184, 184, 200.0, 200.0, std::nullopt},
          {2, 12, 35, 24, 0.92, 0, 0, 0.0, 0.0, 529.0},
          {2, 21, 21, 1, 0.0, 0, 0, std::nullopt, std::nullopt, 225.0},
          {3, 15, 35, 21, 0.8, 0, 0, 0.0, 0.0, 225.0}}},
        // The whole frame: (36 + 36 + 31 + 1) / 36 objects per frame, four at frame 21.
        {"whole frame",
         0,
         1,
         false,
         {{0, 36, 36, 1.0, 1.44, 1, 0, 0.0, 104.0 / 36, 4, 4, 280}},
         {{0, 0, 35, 31, 1.4, 0, 0, 0.0, 0.0, 225.0},
          {0, 0, 35, 36, 1.4, 0, 0, 0.0, 0.0, 529.0},
          {0, 0, 35, 36, 1.4, 280, 280, 200.0, 200.0, std::nullopt},
          {0, 21, 21, 1, 0.0, 0, 0, std::nullopt, std::nullopt, 225.0}}},
    };
    fixtures::TempDir dir;
    const fs::path video = dir / "motion.avi";
    writeKnownMotion(video);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = runTracking(video, knownMotionSettings(c.start, c.step),
                                     c.regions ? kRegions : std::vector<Region>{});
        ASSERT_EQ(r.fps, kFps);
        const std::vector<RegionSummary> regions = analysis::summarizeRegions(r);
        ASSERT_EQ(regions.size(), c.regionRows.size());
        for (size_t i = 0; i < regions.size(); ++i)
            expectRegion(regions[i], c.regionRows[i]);

        const std::vector<ObjectSummary> objects = analysis::summarizeObjects(r);
        ASSERT_EQ(objects.size(), c.objectRows.size());
        for (size_t i = 0; i < objects.size(); ++i)
            EXPECT_EQ(objects[i].objectId, static_cast<int>(i) + 1); // ascending ids
        const std::vector<ObjectSummary> placed = byPlace(objects);
        for (size_t i = 0; i < placed.size(); ++i) {
            SCOPED_TRACE("object row " + std::to_string(i));
            expectObject(placed[i], c.objectRows[i]);
        }

        // What the run wrote is what the records say, and a folder read back writes it again.
        expectSameSummariesFromTheFolder(r);
    }
}

// ---------------------------------------------------------------------------------------------
// The files' exact bytes
// ---------------------------------------------------------------------------------------------

// Square A (24 x 24) moves 8 pixels a frame along the top (centroid (19.5 + 8 i, 27.5)); square B
// stands at (200, 160). Frame step 2 over 10 frames: frames 0, 2, 4, 6, 8, dt = 2 / 25 = 0.08 s.
// Regions listed as 2 (the top band, A's) then 1 (B's), so A is object 1 and B object 2.
// A: 4 steps of 16 pixels = 64 px in 8 / 25 = 0.32 s: 200 px/s; area 23^2 = 529. With 8 pixels
// to the centimetre: 8 cm, 25 cm/s, 529 / 64 = 8.265625 cm^2.
TEST(Summaries, FilesHoldTheseBytes) {
    const std::string regionHeader =
        "roi_index,sampled_frames,frames_with_objects,fraction_with_objects,seconds_with_objects,"
        "entries,first_frame,latency_s,mean_count,max_count";
    const std::string objectHeader =
        "object_id,roi_index,first_frame,last_frame,observations,duration_s,path_length_px,"
        "net_displacement_px,mean_speed_px_per_s,max_speed_px_per_s,mean_area_px2";
    const std::string cmColumns = ",path_length_cm,net_displacement_cm,mean_speed_cm_per_s,"
                                  "max_speed_cm_per_s,mean_area_cm2";
    struct Case {
        const char* name;
        bool tracking;
        Scale scale;
        bool withoutFps; // the status's fps set to 0, then written again from the folder
        std::string regionSummary;
        std::string objectSummary; // "" = no file
    };
    const std::vector<Case> cases = {
        {"pixels",
         true,
         {},
         false,
         regionHeader + ",objects,path_length_px\n2,5,5,1,0.4,1,0,0,1,1,1,64\n"
                        "1,5,5,1,0.4,1,0,0,1,1,1,0\n",
         objectHeader + "\n1,2,0,8,5,0.32,64,64,200,200,529\n2,1,0,8,5,0.32,0,0,0,0,529\n"},
        {"centimetres",
         true,
         {8, "cm"},
         false,
         regionHeader + ",objects,path_length_px,path_length_cm\n2,5,5,1,0.4,1,0,0,1,1,1,64,8\n"
                        "1,5,5,1,0.4,1,0,0,1,1,1,0,0\n",
         objectHeader + cmColumns +
             "\n1,2,0,8,5,0.32,64,64,200,200,529,8,8,25,25,8.265625\n"
             "2,1,0,8,5,0.32,0,0,0,0,529,0,0,0,0,8.265625\n"},
        // A third of a pixel per millimetre: 64 * 3 = 192 mm, 529 * 9 = 4761 mm^2, 600 mm/s.
        {"millimetres",
         true,
         {1.0 / 3.0, "mm"},
         false,
         regionHeader + ",objects,path_length_px,path_length_mm\n2,5,5,1,0.4,1,0,0,1,1,1,64,192\n"
                        "1,5,5,1,0.4,1,0,0,1,1,1,0,0\n",
         objectHeader +
             ",path_length_mm,net_displacement_mm,mean_speed_mm_per_s,max_speed_mm_per_s,"
             "mean_area_mm2\n1,2,0,8,5,0.32,64,64,200,200,529,192,192,600,600,4761\n"
             "2,1,0,8,5,0.32,0,0,0,0,529,0,0,0,0,4761\n"},
        // No frame rate: every value in seconds, and so every speed, is empty.
        {"no frame rate",
         true,
         {8, "cm"},
         true,
         regionHeader + ",objects,path_length_px,path_length_cm\n2,5,5,1,,1,0,,1,1,1,64,8\n"
                        "1,5,5,1,,1,0,,1,1,1,0,0\n",
         objectHeader + cmColumns +
             "\n1,2,0,8,5,,64,64,,,529,8,8,,,8.265625\n2,1,0,8,5,,0,0,,,529,0,0,,,8.265625\n"},
        // A region analysis: no objects, so neither their columns nor their file; a scale adds
        // nothing to the region rows then.
        {"region analysis",
         false,
         {8, "cm"},
         false,
         regionHeader + "\n2,5,5,1,0.4,1,0,0,1,1\n1,5,5,1,0.4,1,0,0,1,1\n",
         ""},
    };
    fixtures::TempDir dir;
    const fs::path video = dir / "squares.avi";
    fixtures::writeVideo(video, 10, {320, 240}, kFps, [](int i, cv::Mat& image) {
        cv::rectangle(image, cv::Rect(8 + 8 * i, 16, 24, 24), cv::Scalar(255, 255, 255),
                      cv::FILLED);
        cv::rectangle(image, cv::Rect(200, 160, 24, 24), cv::Scalar(255, 255, 255), cv::FILLED);
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = fixtures::whiteObjects(2);
        settings.scale = c.scale;
        const Result r = runTracking(video, settings,
                                     {{2, 0, 0, 320, 120}, {1, 160, 120, 160, 120}}, c.tracking);
        const fs::path folder(r.runFolder);
        if (c.withoutFps) {
            std::string status = readText(folder / "run_status.json");
            const size_t at = status.find("\"fps\": ");
            ASSERT_NE(at, std::string::npos);
            status.replace(at, status.find(',', at) - at, "\"fps\": 0.0");
            writeText(folder / "run_status.json", status);
            analysis::writeSummaries(analysis::readRunFolder(r.runFolder), c.scale);
        }
        EXPECT_EQ(readText(folder / "region_summary.csv"), c.regionSummary);
        if (c.objectSummary.empty())
            EXPECT_FALSE(fs::exists(folder / "object_summary.csv"));
        else
            EXPECT_EQ(readText(folder / "object_summary.csv"), c.objectSummary);
    }
}

// Nothing is ever found: the region's row says so (no first frame, no latency) and the object
// file is its header alone; a run stopped before its first frame has no frames to divide by.
TEST(Summaries, RunsWithNothingToSummarise) {
    fixtures::TempDir dir;
    const fs::path video = dir / "black.avi";
    fixtures::writeVideo(video, 6, {160, 120}, kFps, nullptr);
    const std::string objectHeader =
        "object_id,roi_index,first_frame,last_frame,observations,duration_s,path_length_px,"
        "net_displacement_px,mean_speed_px_per_s,max_speed_px_per_s,mean_area_px2\n";

    const Result black = runTracking(video, fixtures::whiteObjects(), {});
    EXPECT_EQ(readText(fs::path(black.runFolder) / "region_summary.csv"),
              "roi_index,sampled_frames,frames_with_objects,fraction_with_objects,"
              "seconds_with_objects,entries,first_frame,latency_s,mean_count,max_count,objects,"
              "path_length_px\n0,6,0,0,0,0,,,0,0,0,0\n");
    EXPECT_EQ(readText(fs::path(black.runFolder) / "object_summary.csv"), objectHeader);
    // The pictures are there all the same: the frame, clear, with a bar from 0 to 0.
    EXPECT_TRUE(fs::exists(fs::path(black.runFolder) / "heatmap.png"));
    EXPECT_TRUE(fs::exists(fs::path(black.runFolder) / "trajectories.png"));
    expectSameSummariesFromTheFolder(black);

    std::atomic<bool> cancel{true};
    const Result stopped = analysis::run(video.string(), fixtures::whiteObjects(),
                                         {{4, 0, 0, 80, 60}}, true, false, cancel, nullptr);
    EXPECT_TRUE(stopped.cancelled);
    EXPECT_EQ(readText(fs::path(stopped.runFolder) / "region_summary.csv"),
              "roi_index,sampled_frames,frames_with_objects,fraction_with_objects,"
              "seconds_with_objects,entries,first_frame,latency_s,mean_count,max_count,objects,"
              "path_length_px\n4,0,0,,0,0,,,,0,0,0\n");
    EXPECT_EQ(readText(fs::path(stopped.runFolder) / "object_summary.csv"), objectHeader);
    // No sampled frame, nothing to draw on.
    EXPECT_FALSE(fs::exists(fs::path(stopped.runFolder) / "heatmap.png"));
    EXPECT_FALSE(fs::exists(fs::path(stopped.runFolder) / "trajectories.png"));
    expectSameSummariesFromTheFolder(stopped);
}

// Runs that ended early summarise what they did: stopped after the 5th frame, cut short at frame
// 20, and failed at frame 3 (after frames 0 to 2). Each reads back to the same files.
TEST(Summaries, RunsThatEndedEarlySummariseWhatTheyDid) {
    fixtures::TempDir dir;
    struct Case {
        const char* name;
        int sampled; // frames the run did
        const char* status;
    };
    const Case cases[] = {
        {"stopped", 5, "cancelled"}, {"cut short", 20, "truncated"}, {"failed", 3, "failed"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path video = dir / (std::string(c.name) == "cut short" ? "cut.avi" : "m.avi");
        if (!fs::exists(video))
            writeKnownMotion(video);
        if (std::string(c.name) == "cut short")
            fixtures::truncateFile(video, fixtures::aviFrameOffset(video, 20));
        std::atomic<bool> cancel{false};
        int reports = 0;
        Result r;
        std::string error;
        if (std::string(c.name) == "failed")
            analysis::detail::afterAnalysing = [](int frame) {
                if (frame == 3)
                    throw std::runtime_error("Frame 3 cannot be analysed.");
            };
        error = fixtures::messageOf([&] {
            r = analysis::run(video.string(), knownMotionSettings(0, 1), kRegions, true, false,
                              cancel, [&](float) {
                                  if (std::string(c.name) == "stopped" && ++reports == 5)
                                      cancel.store(true);
                              });
        });
        analysis::detail::afterAnalysing = nullptr;
        fs::path folder;
        for (const auto& entry :
             fs::directory_iterator(video.parent_path() / (video.stem().string() + "_analysis")))
            folder = std::max(folder, entry.path()); // the latest run
        const Result back = analysis::readRunFolder(folder.string());
        EXPECT_EQ(static_cast<int>(back.processedFrames.size()), c.sampled);
        const std::vector<RegionSummary> regions = analysis::summarizeRegions(back);
        ASSERT_EQ(regions.size(), 3u);
        EXPECT_EQ(regions[0].sampledFrames, c.sampled);
        EXPECT_EQ(regions[0].framesWithObjects, c.sampled);
        // D's path: 8 pixels for every frame after the first.
        EXPECT_NEAR(regions[0].pathLengthPx, 8.0 * (c.sampled - 1), 1e-4);
        EXPECT_TRUE(fs::exists(folder / "heatmap.png"));
        EXPECT_TRUE(fs::exists(folder / "trajectories.png"));
        EXPECT_NE(readText(folder / "run_status.json").find(c.status), std::string::npos);
        if (std::string(c.name) == "failed") {
            EXPECT_NE(error.find("Frame 3 cannot be analysed."), std::string::npos) << error;
            Result failed = back;
            failed.runFolder = folder.string();
            expectSameSummariesFromTheFolder(failed);
        } else {
            EXPECT_EQ(error, "");
            EXPECT_EQ(back.cancelled, r.cancelled);
            EXPECT_EQ(back.truncated, r.truncated);
            EXPECT_EQ(back.badFrame, r.badFrame);
            expectSameSummariesFromTheFolder(r);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Run folders read back
// ---------------------------------------------------------------------------------------------

// Everything the summaries and a later look at the run need comes back as the run had it.
TEST(RunFolder, ReadsBackWhatTheRunHad) {
    fixtures::TempDir dir;
    const fs::path video = dir / "motion.avi";
    writeKnownMotion(video);
    Settings settings = knownMotionSettings(3, 2);
    settings.scale = {12.5, "mm"};
    const Result r = runTracking(video, settings, kRegions);
    const Result back = analysis::readRunFolder(r.runFolder);
    EXPECT_EQ(back.runFolder, r.runFolder);
    EXPECT_EQ(back.videoPath, video.string());
    EXPECT_EQ(back.settings.startFrame, 3);
    EXPECT_EQ(back.settings.frameStep, 2);
    EXPECT_EQ(back.settings.scale.pixelsPerUnit, 12.5);
    EXPECT_EQ(back.settings.scale.unit, "mm");
    ASSERT_EQ(back.regions.size(), 3u);
    EXPECT_EQ(back.regions[2].id, 3);
    EXPECT_EQ(back.regions[2].y, 120);
    EXPECT_EQ(back.fps, r.fps);
    EXPECT_TRUE(back.tracking);
    EXPECT_FALSE(back.cancelled);
    EXPECT_FALSE(back.truncated);
    EXPECT_EQ(back.processedFrames, r.processedFrames);
    ASSERT_EQ(back.blobs.size(), r.blobs.size());
    for (size_t i = 0; i < r.blobs.size(); ++i) {
        const analysis::Blob &a = back.blobs[i], &b = r.blobs[i];
        EXPECT_EQ(std::tie(a.frame, a.regionId, a.index, a.area, a.bbox),
                  std::tie(b.frame, b.regionId, b.index, b.area, b.bbox));
    }
    ASSERT_EQ(back.trajectories.size(), r.trajectories.size());
    for (size_t i = 0; i < r.trajectories.size(); ++i) {
        const analysis::Trajectory &a = back.trajectories[i], &b = r.trajectories[i];
        // The floats themselves, not near them: 9 digits give a float back exactly.
        EXPECT_EQ(std::tie(a.id, a.frame, a.x, a.y, a.area, a.regionId),
                  std::tie(b.id, b.frame, b.x, b.y, b.area, b.regionId));
    }

    // Another scale for the same run: written without running again.
    analysis::writeSummaries(back, {0.5, "in"});
    const std::string objects = readText(fs::path(r.runFolder) / "object_summary.csv");
    EXPECT_NE(objects.find(",mean_area_in2\n"), std::string::npos) << objects;
}

TEST(RunFolder, MissingOrDamagedFilesAreNamed) {
    fixtures::TempDir dir;
    const fs::path video = dir / "motion.avi";
    writeKnownMotion(video);
    const Result r = runTracking(video, knownMotionSettings(0, 7), kRegions);
    const fs::path folder(r.runFolder);
    struct Case {
        const char* name;
        const char* file;
        std::function<std::string(std::string)> edit; // nullptr: the file is removed
        std::string message;                          // after the file's path
    };
    const auto replace = [](const std::string& from, const std::string& to) {
        return [=](std::string text) {
            const size_t at = text.find(from);
            if (at != std::string::npos)
                text.replace(at, from.size(), to);
            return text;
        };
    };
    const std::string noFile = ": No such file or directory";
    const std::vector<Case> cases = {
        {"no frames", "processed_frames.csv", nullptr, noFile},
        {"no blobs", "blob_properties.csv", nullptr, noFile},
        {"no trajectories", "trajectories.csv", nullptr, noFile},
        {"no status", "run_status.json", nullptr, noFile},
        {"no project", "project.json", nullptr, noFile},
        {"a frame that is no number", "processed_frames.csv", replace("\n14\n", "\n1x\n"),
         ": line 4 is damaged."},
        {"frames out of order", "processed_frames.csv", replace("\n14\n", "\n3\n"),
         ": line 4 is damaged."},
        {"a row cut short", "blob_properties.csv",
         [](std::string t) { return t.substr(0, t.size() - 5); }, ": line 19 is damaged."},
        {"another table's header", "trajectories.csv", replace("object_id", "id"),
         ": line 1 is damaged."},
        {"a field too many", "trajectories.csv", replace("\n1,0,", "\n1,0,0,"),
         ": line 2 is damaged."},
        {"an empty table", "blob_properties.csv", [](std::string) { return std::string(); },
         ": it is empty."},
        {"a status that is no JSON", "run_status.json", [](std::string) { return "status: x"; },
         ": it is not a run status."},
        {"a status without its fps", "run_status.json", replace("\"fps\"", "\"rate\""),
         ": it is not a run status."},
        {"a project with a bad scale", "project.json",
         replace("\"rois\"",
                 "\"scale\": {\"pixels_per_unit\": -1, \"unit\": \"cm\"},\n    \"rois\""),
         ": Scale must be a positive number of pixels per unit."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = folder / c.file;
        const std::string kept = readText(file);
        if (c.edit)
            writeText(file, c.edit(kept));
        else
            fs::remove(file);
        EXPECT_EQ(fixtures::messageOf([&] { analysis::readRunFolder(r.runFolder); }),
                  "Cannot read run file " + file.string() + c.message);
        writeText(file, kept);
    }
    EXPECT_EQ(fixtures::messageOf([&] { analysis::readRunFolder(r.runFolder); }), "");
}

// ---------------------------------------------------------------------------------------------
// Pictures
// ---------------------------------------------------------------------------------------------

// The grid: every observation's dt in the square of its centroid. S (still at (211.5, 171.5),
// square (13, 10) of 16 pixels) has 36 * 0.04 = 1.44 s, more than B's 31 * 0.04 = 1.24 s and
// the disc's two frames per square; the total is (36 + 36 + 31 + 1) * 0.04 = 4.16 s.
TEST(Heatmap, GridTotalIsTheObservationsTimeAndTheStillObjectIsBrightest) {
    fixtures::TempDir dir;
    const fs::path video = dir / "motion.avi";
    writeKnownMotion(video);
    struct Case {
        int step;
        double total, still; // seconds
    };
    // Step 7: 6 samples of 0.28 s; D, S and B at 6, 6 and 5 of them, F at one.
    for (const Case& c : {Case{1, 4.16, 1.44}, Case{7, 18 * 0.28, 6 * 0.28}}) {
        SCOPED_TRACE(c.step);
        const Result r = runTracking(video, knownMotionSettings(0, c.step), kRegions);
        const cv::Mat grid = analysis::heatmapGrid(r, {320, 240});
        ASSERT_EQ(grid.size(), cv::Size(20, 15));
        ASSERT_EQ(grid.type(), CV_64F);
        EXPECT_NEAR(cv::sum(grid)[0], c.total, 1e-12);
        EXPECT_NEAR(cv::sum(grid)[0], r.trajectories.size() * c.step / kFps, 1e-12);
        cv::Point brightest;
        double most = 0;
        cv::minMaxLoc(grid, nullptr, &most, nullptr, &brightest);
        EXPECT_EQ(brightest, cv::Point(13, 10));
        EXPECT_NEAR(most, c.still, 1e-12);
        // Without a frame rate each observation counts one sampled frame.
        Result noRate = r;
        noRate.fps = 0;
        EXPECT_EQ(cv::sum(analysis::heatmapGrid(noRate, {320, 240}))[0],
                  static_cast<double>(r.trajectories.size()));

        // A cell that does not divide the frame: the last column and row are cut squares. S is
        // in square (2, 1) and F, at (271.5, 207.5), in square (2, 2) below it.
        const cv::Mat coarse = analysis::heatmapGrid(r, {320, 240}, 100);
        EXPECT_EQ(coarse.size(), cv::Size(4, 3));
        EXPECT_NEAR(coarse.at<double>(1, 2), c.still, 1e-12);
        EXPECT_NEAR(coarse.at<double>(2, 2), c.step / kFps, 1e-12);

        // The picture: the frame, then the colour bar to its right; the square of S in the colour
        // map's top colour (nearer to it than any other square's centre), a square of nothing
        // left as the dimmed frame (black here), the regions outlined in their colours.
        const cv::Mat picture =
            cv::imread((fs::path(r.runFolder) / "heatmap.png").string(), cv::IMREAD_COLOR);
        ASSERT_EQ(picture.rows, 240);
        ASSERT_GT(picture.cols, 320 + 20);
        cv::Mat top;
        cv::applyColorMap(cv::Mat(1, 1, CV_8U, cv::Scalar(255)), top, cv::COLORMAP_VIRIDIS);
        const cv::Vec3b yellow = top.at<cv::Vec3b>(0, 0);
        cv::Point nearest;
        double best = 1e9;
        for (int y = 8; y < 240; y += 16)
            for (int x = 8; x < 320; x += 16) {
                const double d =
                    cv::norm(cv::Vec3d(picture.at<cv::Vec3b>(y, x)) - cv::Vec3d(yellow));
                if (d < best)
                    best = d, nearest = {x / 16, y / 16};
            }
        EXPECT_EQ(nearest, cv::Point(13, 10));
        EXPECT_EQ(picture.at<cv::Vec3b>(136, 136), cv::Vec3b(0, 0, 0)); // nothing ever there
        const cv::Scalar two = analysis::identityBGR(2);
        EXPECT_EQ(picture.at<cv::Vec3b>(120, 240),
                  cv::Vec3b(cv::saturate_cast<uchar>(two[0]), cv::saturate_cast<uchar>(two[1]),
                            cv::saturate_cast<uchar>(two[2])));
    }
}

// The paths: the disc's line along y = 48 in its identity's colour, the still square's point
// not drawn over by anything else, and nothing for a region analysis.
TEST(Trajectories, PathsInTheirIdentitysColour) {
    fixtures::TempDir dir;
    const fs::path video = dir / "motion.avi";
    writeKnownMotion(video);
    const Result r = runTracking(video, knownMotionSettings(0, 1), kRegions);
    const cv::Mat picture =
        cv::imread((fs::path(r.runFolder) / "trajectories.png").string(), cv::IMREAD_COLOR);
    ASSERT_EQ(picture.size(), cv::Size(320, 240));
    // Object 1 is the disc (region 1 comes first in frame 0). Its line is two pixels wide and
    // smoothed: the rows nearest to it carry the colour almost whole.
    const cv::Scalar one = analysis::identityBGR(1);
    for (int x : {60, 150, 250}) {
        SCOPED_TRACE(x);
        double best = 1e9;
        for (int y = 46; y <= 50; ++y)
            best = std::min(best, cv::norm(cv::Vec3d(picture.at<cv::Vec3b>(y, x)) -
                                           cv::Vec3d(one[0], one[1], one[2])));
        EXPECT_LT(best, 40.0);
    }
    // The frame under the paths is dimmed, not hidden: S is white at 60%.
    EXPECT_EQ(picture.at<cv::Vec3b>(165, 205), cv::Vec3b(153, 153, 153));

    const Result regionRun = runTracking(video, knownMotionSettings(0, 1), kRegions, false);
    EXPECT_FALSE(fs::exists(fs::path(regionRun.runFolder) / "trajectories.png"));
    EXPECT_FALSE(fs::exists(fs::path(regionRun.runFolder) / "heatmap.png"));
    EXPECT_FALSE(fs::exists(fs::path(regionRun.runFolder) / "object_summary.csv"));
}

// The window's palette lives in the engine now; these are its values (the first entry is
// (0.30, 0.84, 0.71)), cycled by id.
TEST(IdentityColours, CycleThroughFourAndMatchTheByteScale) {
    const std::array<float, 3> first = analysis::identityRGB(1);
    EXPECT_EQ(first, (std::array<float, 3>{0.30f, 0.84f, 0.71f}));
    EXPECT_EQ(analysis::identityRGB(5), first);
    EXPECT_EQ(analysis::identityRGB(0), first);
    EXPECT_EQ(analysis::identityRGB(4), (std::array<float, 3>{0.84f, 0.53f, 0.91f}));
    const cv::Scalar bgr = analysis::identityBGR(1);
    EXPECT_EQ(bgr[0], static_cast<double>(0.71f * 255.0f));
    EXPECT_EQ(bgr[1], static_cast<double>(0.84f * 255.0f));
    EXPECT_EQ(bgr[2], 76.5);
    EXPECT_EQ(bgr[3], 0.0);
}

TEST(ScaleText, NamesTheScaleAsTheWindowShowsIt) {
    EXPECT_EQ(analysis::scaleText({12.4, "cm"}), "1 cm = 12.4 px");
    EXPECT_EQ(analysis::scaleText({1.0 / 3.0, "mm"}), "1 mm = 0.3333 px");
    EXPECT_EQ(analysis::scaleText({1234567, "m"}), "1 m = 1.235e+06 px");
    EXPECT_EQ(analysis::scaleText({}), "No scale: measures in pixels");
}

} // namespace

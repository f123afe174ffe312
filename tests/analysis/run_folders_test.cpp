// Run folders read back for display and listed: a real tracking run of a moving square (20 frames,
// one object, so 20 sampled frames, 20 detections and 20 trajectory points) damaged in the ways a
// crash, a disk, a hand or a newer version damage it, each read back for what it still holds and
// what it says is missing; the cancel flag and the progress; the list of a video's runs, newest
// first, with their status files' status, kind and frames.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/analysis.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using fixtures::readText;
using fixtures::writeText;

constexpr int kFrames = 20;

// A tracking run of a 20-frame clip of one white 20-pixel square moving 5 pixels a frame, over
// one region (id 1, the whole 160x120 frame).
analysis::Result squareRun(const fixtures::TempDir& dir) {
    const fs::path video = dir / "square.avi";
    fixtures::writeMovingSquare(video, kFrames, cv::Size(160, 120), 10, 40, 5, 20);
    const std::atomic<bool> cancel{false};
    return analysis::run(video.string(), fixtures::whiteObjects(), {{1, 0, 0, 160, 120}}, true,
                         false, cancel, {});
}

// `text` with every occurrence of `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The file's lines with `line` (1-based) replaced.
void damageLine(const fs::path& file, int line, const std::string& with) {
    std::string text = readText(file), out;
    int n = 1;
    for (std::size_t at = 0; at < text.size(); ++n) {
        const std::size_t end = text.find('\n', at);
        out += (n == line ? with : text.substr(at, end - at)) + "\n";
        at = end + 1;
    }
    writeText(file, out);
}

bool mentions(const std::vector<std::string>& problems, const std::string& part) {
    return std::any_of(problems.begin(), problems.end(), [&](const std::string& problem) {
        return problem.find(part) != std::string::npos;
    });
}

TEST(RunForDisplay, ShowsWhatAFolderStillHoldsAndSaysWhatIsMissing) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        std::size_t frames, blobs, points;
        const char* status; // run_status.json's "status" as read; "" when unreadable
        bool settingsRead;
        std::vector<std::string> problems; // a part of each sentence, in this order
    };
    const auto remove = [](const char* name) {
        return [name](const fs::path& f) { fs::remove(f / name); };
    };
    const std::string blobHeader = "frame_number,roi_index,blob_index,area,x,y,width,height";
    const Case cases[] = {
        {"intact", [](const fs::path&) {}, 20, 20, 20, "complete", true, {}},
        // Rows 2..6 come before the damage: five blobs, the other tables whole.
        {"a torn line",
         [](const fs::path& f) { damageLine(f / "blob_properties.csv", 7, "6,1,0,3"); },
         20, 5, 20, "complete", true,
         {"blob_properties.csv: line 7 is damaged."}},
        {"a table removed", remove("trajectories.csv"), 20, 20, 0, "complete", true,
         {"trajectories.csv: No such file or directory"}},
        {"an empty table",
         [](const fs::path& f) { writeText(f / "processed_frames.csv", ""); }, 0, 20, 20,
         "complete", true, {"processed_frames.csv: it is empty."}},
        // Killed during the run: "running", and none of the tables the end writes.
        {"a crash during the run",
         [](const fs::path& f) {
             for (const char* table : {"processed_frames.csv", "blob_properties.csv",
                                       "trajectories.csv"})
                 fs::remove(f / table);
             const fs::path status = f / "run_status.json";
             writeText(status, replaced(readText(status), "\"complete\"", "\"running\""));
         },
         0, 0, 0, "running", true,
         {"processed_frames.csv", "blob_properties.csv", "trajectories.csv"}},
        // The regions come from rois_metadata.csv then; the settings are the defaults.
        {"no project file", remove("project.json"), 20, 20, 20, "complete", false,
         {"project.json: No such file or directory"}},
        // Tracking is then told by trajectories.csv being there.
        {"a status file that is no status",
         [](const fs::path& f) { writeText(f / "run_status.json", "{\"status\": 3}"); }, 20, 20,
         20, "", true, {"run_status.json: it is not a run status."}},
        {"a newer version's files",
         [&](const fs::path& f) {
             const fs::path project = f / "project.json";
             writeText(project, replaced(readText(project), "\"version\": 1", "\"version\": 2"));
             const fs::path status = f / "run_status.json";
             writeText(status, replaced(readText(status), "\"complete\"", "\"paused\""));
             // A column more, after the ones this version writes, in the header and every row.
             const fs::path blobs = f / "blob_properties.csv";
             std::string text = replaced(readText(blobs), "\n", ",0.5\n");
             text.replace(0, blobHeader.size() + 4, blobHeader + ",speed");
             writeText(blobs, text);
         },
         20, 20, 20, "paused", false,
         {"Unsupported project version", "blob_properties.csv has columns that this version"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::TempDir dir;
        const analysis::Result run = squareRun(dir);
        ASSERT_EQ(run.blobs.size(), 20u);
        c.damage(run.runFolder);
        const std::atomic<bool> cancel{false};
        const analysis::RunReading back = analysis::readRunForDisplay(run.runFolder, cancel, {});
        EXPECT_FALSE(back.stopped);
        EXPECT_EQ(back.status, c.status);
        EXPECT_EQ(back.settingsRead, c.settingsRead);
        EXPECT_EQ(back.result.processedFrames.size(), c.frames);
        EXPECT_EQ(back.result.blobs.size(), c.blobs);
        EXPECT_EQ(back.result.trajectories.size(), c.points);
        EXPECT_TRUE(back.result.tracking);
        // The region survives the project file: rois_metadata.csv names it too.
        ASSERT_EQ(back.result.regions.size(), 1u);
        EXPECT_EQ(back.result.regions[0].width, 160);
        ASSERT_EQ(back.problems.size(), c.problems.size()) << ::testing::PrintToString(back.problems);
        for (std::size_t i = 0; i < c.problems.size(); ++i)
            EXPECT_NE(back.problems[i].find(c.problems[i]), std::string::npos) << back.problems[i];
        // What was read is what the run had, row for row.
        for (std::size_t i = 0; i < back.result.blobs.size(); ++i)
            EXPECT_EQ(back.result.blobs[i].bbox, run.blobs[i].bbox);
        // The strict reading still refuses any damage.
        if (!c.problems.empty())
            EXPECT_ANY_THROW(analysis::readRunFolder(run.runFolder));
    }
}

TEST(RunForDisplay, StopsOnTheCancelFlagAndReportsProgressUpToWhole) {
    fixtures::TempDir dir;
    const analysis::Result run = squareRun(dir);
    // Tables long enough to be read in several steps: 30,000 frames of one blob.
    std::string frames = "frame_number\n", blobs =
        "frame_number,roi_index,blob_index,area,x,y,width,height\n";
    for (int f = 0; f < 30000; ++f) {
        frames += std::to_string(f) + "\n";
        blobs += std::to_string(f) + ",1,0,361,10,40,20,20\n";
    }
    writeText(fs::path(run.runFolder) / "processed_frames.csv", frames);
    writeText(fs::path(run.runFolder) / "blob_properties.csv", blobs);

    std::vector<float> seen;
    const std::atomic<bool> go{false};
    const analysis::RunReading whole = analysis::readRunForDisplay(
        run.runFolder, go, [&](float fraction) { seen.push_back(fraction); });
    EXPECT_TRUE(whole.problems.empty()) << whole.problems.front();
    EXPECT_EQ(whole.result.processedFrames.size(), 30000u);
    EXPECT_EQ(whole.result.blobs.size(), 30000u);
    ASSERT_GT(seen.size(), 5u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_GT(seen.front(), 0.0f);
    EXPECT_FLOAT_EQ(seen.back(), 1.0f);

    std::atomic<bool> stop{false};
    int reports = 0;
    const analysis::RunReading cut =
        analysis::readRunForDisplay(run.runFolder, stop, [&](float) {
            if (++reports == 2)
                stop = true;
        });
    EXPECT_TRUE(cut.stopped);
    EXPECT_LT(cut.result.processedFrames.size(), 30000u);
    EXPECT_TRUE(cut.result.blobs.empty());
}

TEST(RunList, NewestFirstWithStatusKindAndFrames) {
    fixtures::TempDir dir;
    const fs::path runs = dir / "clip_analysis";
    struct Folder {
        const char* name;
        const char* status; // nullptr: no status file; "": a status file that is no JSON
    };
    const Folder folders[] = {
        {"run-1718000000000-0", "{\"status\": \"complete\", \"processed_frames\": 300, "
                                "\"tracking\": 1, \"fps\": 25.0}"},
        {"run-1718000000000-1", "{\"status\": \"cancelled\", \"processed_frames\": 41, "
                                "\"tracking\": 0, \"fps\": 25.0}"},
        {"run-1719000000000-0", "{\"status\": \"running\", \"processed_frames\": 0, "
                                "\"tracking\": 1, \"fps\": 25.0}"},
        {"run-999-0", ""},
        {"run-1000-0", nullptr},
    };
    for (const Folder& f : folders) {
        fs::create_directories(runs / f.name);
        if (f.status != nullptr)
            writeText(runs / f.name / "run_status.json", f.status);
    }
    // Passed over: not run folders.
    fs::create_directories(runs / "run-abc-0");
    fs::create_directories(runs / "summaries");
    writeText(runs / "run-1720000000000-0", "a file, not a folder");

    const std::vector<analysis::RunEntry> list = analysis::listRuns(runs.string());
    struct Expected {
        const char* name;
        const char* status;
        bool tracking;
        int frames;
    };
    const Expected expected[] = {
        {"run-1719000000000-0", "running", true, 0},
        {"run-1718000000000-1", "cancelled", false, 41},
        {"run-1718000000000-0", "complete", true, 300},
        {"run-1000-0", "", false, -1},
        {"run-999-0", "", false, -1},
    };
    ASSERT_EQ(list.size(), std::size(expected));
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(list[i].name, expected[i].name);
        EXPECT_EQ(list[i].folder, (runs / expected[i].name).string());
        EXPECT_EQ(list[i].status, expected[i].status);
        EXPECT_EQ(list[i].tracking, expected[i].tracking);
        EXPECT_EQ(list[i].frames, expected[i].frames);
    }
    EXPECT_EQ(list[2].startedMs, 1718000000000LL);
    EXPECT_TRUE(analysis::listRuns((dir / "none_analysis").string()).empty());
    EXPECT_EQ(analysis::analysisFolderOf("/data/clip.v1.mp4"), "/data/clip.v1_analysis");
}

} // namespace

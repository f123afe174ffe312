// The safe file writer (old target kept byte for byte on every failure, no temporary left), the
// run status file and the four CSV exports: exact headers, column order and number format.
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/persistence.hpp>

#include "analysis/analysis.h"
#include "analysis/internal.h"
#include "tests/support/fixtures.h"

namespace {

using fixtures::readText;
using fixtures::writeText;
using fixtures::messageOf;

namespace fs = std::filesystem;
using analysis::detail::writeFile;

fs::path temporaryOf(const fs::path& target) {
    return target.string() + ".tmp";
}

// ---------------------------------------------------------------------------------------------
// writeFile
// ---------------------------------------------------------------------------------------------

TEST(WriteFile, WritesAtPrecisionNineWithLineFeedsOnly) {
    fixtures::TempDir dir;
    const fs::path target = dir / "numbers.txt";
    writeFile(target, [](std::ostream& out) {
        out << 12.5 << ',' << 100.0 << ',' << 1.0f / 3.0f << ',' << 1234567.0 << '\n';
    });
    // The float nearest 1/3 is 0.3333333432674408; nine significant digits, general notation.
    EXPECT_EQ(readText(target), "12.5,100,0.333333343,1234567\n");
    EXPECT_FALSE(fs::exists(temporaryOf(target)));
}

TEST(WriteFile, EmptyWriterGivesEmptyFile) {
    fixtures::TempDir dir;
    const fs::path target = dir / "empty.csv";
    writeFile(target, [](std::ostream&) {});
    ASSERT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), 0u);
}

TEST(WriteFile, ReplacesExistingTargetWholeAndOverwritesLeftoverTemporary) {
    fixtures::TempDir dir;
    const fs::path target = dir / "status.json";
    writeText(target, "a much longer old content that must vanish entirely\n");
    writeText(temporaryOf(target), "leftover from an interrupted write, longer than the new\n");
    writeFile(target, [](std::ostream& out) { out << "new"; });
    EXPECT_EQ(readText(target), "new");
    EXPECT_FALSE(fs::exists(temporaryOf(target)));
}

TEST(WriteFile, MissingFolderOrFileAsParentGivesCannotWrite) {
    fixtures::TempDir dir;
    writeText(dir / "plain", "x");
    for (const fs::path& target : {dir / "nowhere" / "out.csv", dir / "plain" / "out.csv"}) {
        SCOPED_TRACE(target.string());
        EXPECT_EQ(messageOf([&] { writeFile(target, [](std::ostream& out) { out << "x"; }); }),
                  "Cannot write " + target.string());
        EXPECT_FALSE(fs::exists(dir / "nowhere"));
    }
    EXPECT_EQ(readText(dir / "plain"), "x");
}

// Every failure after the temporary was opened leaves the old target byte for byte and removes
// the temporary; the exception is the one that arose.
TEST(WriteFile, FailuresKeepOldTargetAndRemoveTemporary) {
    struct Case {
        const char* name;
        std::function<void(std::ostream&)> body;
        std::string message; // "" = not a runtime_error of ours (checked by type below)
    };
    const std::string old = std::string("old\0bytes\r\n", 11) + "kept";
    const std::vector<Case> cases = {
        {"writer throws",
         [](std::ostream& out) {
             out << "half";
             throw std::runtime_error("writer gave up");
         },
         "writer gave up"},
        {"stream in error state",
         [](std::ostream& out) {
             out << "half";
             out.setstate(std::ios::badbit);
         },
         "Write failed: "},
        {"writer throws something else",
         [](std::ostream& out) {
             out << "half";
             throw 42;
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::TempDir dir;
        const fs::path target = dir / "data.csv";
        writeText(target, old);
        if (c.message.empty()) {
            EXPECT_THROW(writeFile(target, c.body), int);
        } else {
            const std::string expected =
                c.message == "Write failed: " ? c.message + target.string() : c.message;
            EXPECT_EQ(messageOf([&] { writeFile(target, c.body); }), expected);
        }
        EXPECT_EQ(readText(target), old);
        EXPECT_FALSE(fs::exists(temporaryOf(target)));
    }
}

TEST(WriteFile, TargetThatIsAFolderFailsInRename) {
    fixtures::TempDir dir;
    const fs::path target = dir / "folder";
    fs::create_directory(target);
    writeText(target / "inside", "keep");
    EXPECT_THROW(writeFile(target, [](std::ostream& out) { out << "x"; }), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(readText(target / "inside"), "keep");
    EXPECT_FALSE(fs::exists(temporaryOf(target)));
}

// ---------------------------------------------------------------------------------------------
// run_status.json
// ---------------------------------------------------------------------------------------------

analysis::Result sampleResult(const fs::path& folder) {
    analysis::Result r;
    r.runFolder = folder.string();
    r.videoPath = "/videos/a \"quoted\" clip.avi";
    r.tracking = true;
    r.fps = 29.97;
    r.processedFrames = {0, 2, 4};
    return r;
}

TEST(StatusFile, WritesKeysInOrderWithValues) {
    fixtures::TempDir dir;
    const analysis::Result r = sampleResult(dir.path());
    analysis::detail::statusFile(r, "truncated",
                                 "The video ended or could not be decoded at frame 5.");
    cv::FileStorage fs(readText(dir / "run_status.json"),
                       cv::FileStorage::READ | cv::FileStorage::MEMORY);
    ASSERT_TRUE(fs.isOpened());
    std::vector<std::string> keys;
    for (const cv::FileNode& node : fs.root())
        keys.push_back(node.name());
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "video", "processed_frames", "tracking",
                                              "fps", "error"}));
    EXPECT_EQ(static_cast<std::string>(fs["status"]), "truncated");
    EXPECT_EQ(static_cast<std::string>(fs["video"]), r.videoPath);
    EXPECT_TRUE(fs["processed_frames"].isInt());
    EXPECT_EQ(static_cast<int>(fs["processed_frames"]), 3);
    EXPECT_TRUE(fs["tracking"].isInt());
    EXPECT_EQ(static_cast<int>(fs["tracking"]), 1);
    EXPECT_TRUE(fs["fps"].isReal());
    EXPECT_DOUBLE_EQ(static_cast<double>(fs["fps"]), 29.97);
    EXPECT_EQ(static_cast<std::string>(fs["error"]),
              "The video ended or could not be decoded at frame 5.");
    EXPECT_FALSE(fs::exists(dir / "run_status.json.tmp"));
}

TEST(StatusFile, EmptyErrorIsAnEmptyStringAndFileIsReplaced) {
    fixtures::TempDir dir;
    analysis::Result r = sampleResult(dir.path());
    analysis::detail::statusFile(r, "running", "");
    r.tracking = false;
    analysis::detail::statusFile(r, "complete", "");
    cv::FileStorage fs(readText(dir / "run_status.json"),
                       cv::FileStorage::READ | cv::FileStorage::MEMORY);
    EXPECT_EQ(static_cast<std::string>(fs["status"]), "complete");
    EXPECT_TRUE(fs["error"].isString());
    EXPECT_EQ(static_cast<std::string>(fs["error"]), "");
    EXPECT_EQ(static_cast<int>(fs["tracking"]), 0);
}

// ---------------------------------------------------------------------------------------------
// CSV exports
// ---------------------------------------------------------------------------------------------

TEST(ExportResult, GoldenRowsAndHeaders) {
    fixtures::TempDir dir;
    analysis::Result r;
    r.runFolder = (dir / "run").string(); // created by the export
    r.tracking = true;
    r.regions = {{2, 10, 20, 300, 200}, {1, 0, 0, 5, 6}};
    r.processedFrames = {40, 42};
    analysis::Blob blob;
    blob.frame = 42;
    blob.regionId = 2;
    blob.index = 0;
    blob.area = 12.5f;
    blob.bbox = cv::Rect(3, 4, 10, 6);
    blob.centroid = {99.0f, 99.0f}; // not exported
    analysis::Blob third = blob;
    third.index = 1;
    third.area = 1.0f / 3.0f;
    r.blobs = {blob, third};
    r.trajectories = {{7, 40, 10.25f, 3.0f, 100.0f, 1}};
    analysis::exportResult(r);

    // Rows from the worked examples: blob (area 12.5, box 3,4,10,6, region 2, frame 42, index 0)
    // and trajectory point (object 7, frame 40, centroid 10.25,3, area 100, region 1).
    EXPECT_EQ(readText(dir / "run" / "blob_properties.csv"),
              "frame_number,roi_index,blob_index,area,x,y,width,height\n"
              "42,2,0,12.5,3,4,10,6\n"
              "42,2,1,0.333333343,3,4,10,6\n");
    EXPECT_EQ(readText(dir / "run" / "rois_metadata.csv"),
              "ROI_Index,x,y,width,height\n2,10,20,300,200\n1,0,0,5,6\n");
    EXPECT_EQ(readText(dir / "run" / "processed_frames.csv"), "frame_number\n40\n42\n");
    EXPECT_EQ(readText(dir / "run" / "trajectories.csv"),
              "object_id,frame,x,y,area,roi_index\n7,40,10.25,3,100,1\n");
    EXPECT_FALSE(fs::exists(dir / "run" / "run_status.json"));
}

TEST(ExportResult, EmptyResultGivesHeadersOnlyAndRegionAnalysisLeavesTrajectoriesAlone) {
    fixtures::TempDir dir;
    writeText(dir / "trajectories.csv", "earlier run\n");
    analysis::Result r;
    r.runFolder = dir.path().string();
    analysis::exportResult(r);
    EXPECT_EQ(readText(dir / "blob_properties.csv"),
              "frame_number,roi_index,blob_index,area,x,y,width,height\n");
    EXPECT_EQ(readText(dir / "rois_metadata.csv"), "ROI_Index,x,y,width,height\n");
    EXPECT_EQ(readText(dir / "processed_frames.csv"), "frame_number\n");
    EXPECT_EQ(readText(dir / "trajectories.csv"), "earlier run\n");

    r.tracking = true;
    analysis::exportResult(r);
    EXPECT_EQ(readText(dir / "trajectories.csv"), "object_id,frame,x,y,area,roi_index\n");
}

TEST(ExportResult, EmptyRunFolderIsRefusedBeforeAnythingIsCreated) {
    fixtures::TempDir dir;
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    analysis::Result r;
    r.tracking = true;
    EXPECT_EQ(messageOf([&] { analysis::exportResult(r); }), "No output directory selected.");
    EXPECT_TRUE(fs::is_empty(dir.path()));
    fs::current_path(before);
}

// The sequence stops at the first file that fails: earlier files are new and complete, the failed
// one and the later ones keep their former content.
TEST(ExportResult, StopsAtFirstFailingFile) {
    fixtures::TempDir dir;
    writeText(dir / "blob_properties.csv", "old blobs\n");
    writeText(dir / "processed_frames.csv", "old frames\n");
    fs::create_directory(dir / "rois_metadata.csv"); // the rename over it fails
    analysis::Result r;
    r.runFolder = dir.path().string();
    r.processedFrames = {1};
    EXPECT_THROW(analysis::exportResult(r), fs::filesystem_error);
    EXPECT_EQ(readText(dir / "blob_properties.csv"),
              "frame_number,roi_index,blob_index,area,x,y,width,height\n");
    EXPECT_TRUE(fs::is_directory(dir / "rois_metadata.csv"));
    EXPECT_EQ(readText(dir / "processed_frames.csv"), "old frames\n");
    EXPECT_FALSE(fs::exists(dir / "rois_metadata.csv.tmp"));
}

TEST(ExportResult, RunFolderThatCannotBeCreatedPropagatesFileSystemError) {
    fixtures::TempDir dir;
    writeText(dir / "file", "x");
    analysis::Result r;
    r.runFolder = (dir / "file" / "run").string();
    EXPECT_THROW(analysis::exportResult(r), fs::filesystem_error);
}

} // namespace

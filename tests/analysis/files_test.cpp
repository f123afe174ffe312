// The checked file writers (old target kept byte for byte on every failure, no temporary left,
// every failure naming the file and the system's reason, a full disk included), pictures, the run
// status file and the four CSV exports: exact headers, column order and number format.
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/persistence.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sys/stat.h>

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

TEST(WriteFile, MissingFolderOrFileAsParentGivesCannotWriteWithTheReason) {
    fixtures::TempDir dir;
    writeText(dir / "plain", "x");
    const struct {
        fs::path target;
        std::string reason;
    } cases[] = {{dir / "nowhere" / "out.csv", "No such file or directory"},
                 {dir / "plain" / "out.csv", "Not a directory"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.string());
        EXPECT_EQ(messageOf([&] { writeFile(c.target, [](std::ostream& out) { out << "x"; }); }),
                  "Cannot write " + c.target.string() + ": " + c.reason);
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

// The rename would put a regular file in the place of whatever is there: a folder, a FIFO or a
// device (root may replace even /dev/full). Such targets are refused before anything is opened.
TEST(WriteFile, TargetThatIsNoRegularFileIsRefusedAndKept) {
    fixtures::TempDir dir;
    fs::create_directory(dir / "folder");
    writeText(dir / "folder" / "inside", "keep");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/full", dir / "device");
    const struct {
        const char* name;
        std::string reason;
        fs::file_type type; // of the target, followed through a link, afterwards
    } cases[] = {{"folder", "Is a directory", fs::file_type::directory},
                 {"fifo", "not a regular file", fs::file_type::fifo},
                 {"device", "not a regular file", fs::file_type::character}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir / c.name;
        std::string message;
        EXPECT_THROW(
            {
                try {
                    writeFile(target, [](std::ostream& out) { out << "x"; });
                } catch (const analysis::detail::WriteError& e) {
                    message = e.what();
                    throw;
                }
            },
            analysis::detail::WriteError);
        EXPECT_EQ(message, "Cannot write " + target.string() + ": " + c.reason);
        EXPECT_EQ(fs::status(target).type(), c.type);
        EXPECT_FALSE(fs::exists(temporaryOf(target)));
    }
    EXPECT_EQ(readText(dir / "folder" / "inside"), "keep");
    EXPECT_TRUE(fs::is_symlink(dir / "device"));
}

// A full disk: /dev/full takes the open and refuses every byte with ENOSPC. The writer opens
// the temporary, so that is where the link sits. A short body waits in the buffer until the
// close; a long one fails while it is written. Either way the reason is the system's, the old
// target stays, and the temporary (here the link) is removed.
TEST(WriteFile, FullDiskGivesTheSystemsReasonAndKeepsTheTarget) {
    const struct {
        const char* name;
        size_t bytes;
    } cases[] = {{"ten bytes", 10}, {"a megabyte", 1u << 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::TempDir dir;
        const fs::path target = dir / "blob_properties.csv";
        writeText(target, "old\n");
        fs::create_symlink("/dev/full", temporaryOf(target));
        EXPECT_EQ(messageOf([&] {
                      writeFile(target,
                                [&](std::ostream& out) { out << std::string(c.bytes, 'x'); });
                  }),
                  "Write failed: " + target.string() + ": No space left on device");
        EXPECT_EQ(readText(target), "old\n");
        EXPECT_FALSE(fs::exists(fs::symlink_status(temporaryOf(target))));
        EXPECT_EQ(fs::status("/dev/full").type(), fs::file_type::character);
    }
}

// "mask_metadata.csv" is written through an OutputFile directly: its failures name it too.
TEST(OutputFile, FailuresNameTheFileAndTheReason) {
    fixtures::TempDir dir;
    const fs::path missing = dir / "missing" / "mask_metadata.csv";
    EXPECT_EQ(messageOf([&] { analysis::detail::OutputFile file(missing, missing); }),
              "Cannot write " + missing.string() + ": No such file or directory");

    const fs::path full = dir / "mask_metadata.csv";
    fs::create_symlink("/dev/full", full);
    analysis::detail::OutputFile file(full, full);
    file.stream() << "roi_index,frame_number,mask_path\n";
    EXPECT_TRUE(file.stream().good()); // still in the buffer
    EXPECT_EQ(messageOf([&] { file.flush(); }),
              "Write failed: " + full.string() + ": No space left on device");
    EXPECT_FALSE(file.stream().good());
    // A file whose bytes were refused never closes as if it were complete.
    EXPECT_EQ(messageOf([&] { file.close(); }),
              "Write failed: " + full.string() + ": No space left on device");
}

// ---------------------------------------------------------------------------------------------
// writeImage
// ---------------------------------------------------------------------------------------------

TEST(WriteImage, WritesThePngThatReadsBackPixelForPixel) {
    fixtures::TempDir dir;
    cv::Mat image(30, 40, CV_8UC3, cv::Scalar(10, 20, 30));
    cv::rectangle(image, cv::Rect(5, 6, 7, 8), cv::Scalar(70, 220, 170), 2);
    const fs::path path = dir / "verification_frame_00000.png";
    analysis::writeImage(path.string(), image, "Failed to save verification frame");
    const cv::Mat back = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(back.type(), CV_8UC3);
    ASSERT_EQ(back.size(), image.size());
    EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0.0);
    EXPECT_FALSE(fs::exists(temporaryOf(path)));
}

// cv::imwrite reports a small PNG into /dev/full as written (it leaves a 0-byte file on a full
// disk); writeImage says why it was not, and leaves no file behind.
TEST(WriteImage, EveryFailureNamesThePictureAndTheReason) {
    fixtures::TempDir dir;
    const cv::Mat mask(24, 32, CV_8U, cv::Scalar(255));
    fs::create_symlink("/dev/full", dir / "full.png.tmp");
    const struct {
        const char* name;
        fs::path path;
        std::string reason;
    } cases[] = {
        {"full disk", dir / "full.png", "No space left on device"},
        {"missing folder", dir / "missing" / "mask.png", "No such file or directory"},
        {"folder named like a picture", dir / "taken.png", "Is a directory"},
        {"unknown picture type", dir / "mask.txt",
         "no picture format is known for this file name's extension"},
    };
    fs::create_directory(dir / "taken.png");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            messageOf([&] { analysis::writeImage(c.path.string(), mask, "Failed to save mask"); }),
            "Failed to save mask: " + c.path.string() + ": " + c.reason);
    }
    EXPECT_FALSE(fs::exists(dir / "full.png"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "full.png.tmp")));
    EXPECT_FALSE(fs::exists(dir / "mask.txt"));
    EXPECT_TRUE(fs::is_directory(dir / "taken.png"));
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
    fs::create_directory(dir / "rois_metadata.csv"); // no file can take its place
    analysis::Result r;
    r.runFolder = dir.path().string();
    r.processedFrames = {1};
    EXPECT_EQ(messageOf([&] { analysis::exportResult(r); }),
              "Cannot write " + (dir / "rois_metadata.csv").string() + ": Is a directory");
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

// The README's pandas example, taken from README.md as it stands and run with Debian's python3 and
// python3-pandas on real run folders that the engine makes from short generated videos: a run
// whose second region never sees an object, and a run without regions that finds nothing at all.
// The table it builds must hold a row for every sampled frame and a column for every region of
// the run, with 0 wherever nothing was found.
#include <atomic>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "analysis/analysis.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using fixtures::readText;

// The first ```python block of README.md, or "" when there is none.
std::string readmeExample() {
    std::istringstream readme(readText(PELLORIN_README));
    std::string line, block;
    bool inside = false;
    while (std::getline(readme, line)) {
        if (!inside) {
            inside = line == "```python";
            continue;
        }
        if (line.rfind("```", 0) == 0)
            return block;
        block += line + '\n';
    }
    return "";
}

// The example with its `run = "..."` line pointing at `runFolder`, and lines after it that print
// the two tables it builds as CSV, between marker lines.
std::string exampleFor(const fs::path& runFolder) {
    std::istringstream example(readmeExample());
    std::string line, script;
    bool pointed = false;
    while (std::getline(example, line)) {
        if (line.rfind("run = ", 0) == 0) {
            line = "run = \"" + runFolder.string() + "\"";
            pointed = true;
        }
        script += line + '\n';
    }
    EXPECT_TRUE(pointed) << "no line `run = \"...\"` in README.md's pandas example:\n" << script;
    return script + "print('--- counts')\nprint(counts.to_csv(), end='')\n"
                    "print('--- frames_seen')\nprint(frames_seen.to_csv(), end='')\n";
}

// Runs Debian's python3 on `script`, as a user would from a shell.
fixtures::CommandOutcome runPython(const std::string& script) {
    fixtures::TempDir dir;
    const fs::path file = dir / "example.py";
    fixtures::writeText(file, script);
    return fixtures::runCommand(PELLORIN_PYTHON3, {file.string()});
}

// The text printed after `marker`'s line, up to the next marker line or the end.
std::string section(const std::string& out, const std::string& marker) {
    const std::string start = "--- " + marker + "\n";
    const size_t from = out.find(start);
    if (from == std::string::npos)
        return "(missing)";
    const size_t begin = from + start.size();
    const size_t end = out.find("--- ", begin);
    return out.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The lines of a CSV text after its header, sorted: the object ids of frames_seen depend on the
// order in which contours are found, its rows' content does not.
std::multiset<std::string> rowsAfterHeader(const std::string& csv) {
    std::istringstream in(csv);
    std::string line;
    std::multiset<std::string> rows;
    std::getline(in, line);
    while (std::getline(in, line))
        rows.insert(line.substr(line.find(',') + 1)); // without the object id
    return rows;
}

std::string headerOf(const std::string& csv) {
    return csv.substr(0, csv.find('\n'));
}

// A tracking run of `video` with white objects on black, every second frame sampled.
analysis::Result track(const fs::path& video, const std::vector<analysis::Region>& regions) {
    std::atomic<bool> cancel{false};
    return analysis::run(video.string(), fixtures::whiteObjects(2), regions, true, false, cancel,
                         {});
}

TEST(ReadmePandasExample, PythonAndPandasAreThere) {
    const fixtures::CommandOutcome outcome = runPython("import pandas\n");
    EXPECT_EQ(outcome.exitCode, 0)
        << "Debian's python3 and python3-pandas (scripts/setup.sh) at " << PELLORIN_PYTHON3 << ":\n"
        << outcome.err;
}

TEST(ReadmePandasExample, CountsEveryRegionAndSampledFrameWithZeroWhereNothingWasFound) {
    struct Case {
        const char* what;
        bool objects; // the two squares appear (else the clip is black)
        std::vector<analysis::Region> regions;
        const char* counts;              // the table as CSV, worked out below
        std::multiset<std::string> seen; // frames_seen's rows without the object id
    };
    // 12 frames of 160 x 120, every second one sampled: 0, 2, 4, 6, 8, 10. Square A (16 px)
    // moves right along y = 20 in frames 0 to 7, square B stands at (120, 20) in frames 0 to 3;
    // both lie in region 2 (the top half), none in region 5 (the bottom-right corner). So region
    // 2 counts 2, 2, 1, 1, 0, 0 and region 5 nothing; A is seen in 0, 2, 4, 6 and B in 0, 2.
    // Without regions the whole frame counts, as region 0.
    const Case cases[] = {
        {"a region that never sees an object",
         true,
         {{2, 0, 0, 160, 60}, {5, 120, 80, 40, 40}},
         "frame_number,2,5\n0,2,0\n2,2,0\n4,1,0\n6,1,0\n8,0,0\n10,0,0\n",
         {"0,2,2", "0,6,4"}},
        {"a run without regions that finds nothing",
         false,
         {},
         "frame_number,0\n0,0\n2,0\n4,0\n6,0\n8,0\n10,0\n",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::TempDir dir;
        const fs::path video = dir / "clip.avi";
        fixtures::writeVideo(video, 12, cv::Size(160, 120), 10.0, [&](int i, cv::Mat& image) {
            if (!c.objects)
                return;
            if (i < 8)
                cv::rectangle(image, cv::Rect(10 + 8 * i, 20, 16, 16), cv::Scalar::all(255),
                              cv::FILLED);
            if (i < 4)
                cv::rectangle(image, cv::Rect(120, 20, 16, 16), cv::Scalar::all(255), cv::FILLED);
        });
        const analysis::Result result = track(video, c.regions);
        ASSERT_EQ(result.processedFrames, (std::vector<int>{0, 2, 4, 6, 8, 10}));

        const fixtures::CommandOutcome outcome = runPython(exampleFor(result.runFolder));
        ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
        // A row for every sampled frame and a column for every region, with whole numbers.
        EXPECT_EQ(section(outcome.out, "counts"), c.counts) << outcome.out;
        const std::string seen = section(outcome.out, "frames_seen");
        EXPECT_EQ(headerOf(seen), "object_id,min,max,count") << outcome.out;
        EXPECT_EQ(rowsAfterHeader(seen), c.seen) << outcome.out;
    }
}

} // namespace

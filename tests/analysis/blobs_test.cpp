// Blob detection on masks drawn with cv::rectangle: polygon areas and centroids in full-frame
// pixels, per-region indices, the strict minimum area, outer outlines only, and the containment
// test that refuses regions outside the mask.
#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "analysis/analysis.h"

namespace {

using analysis::Blob;
using analysis::Region;

cv::Mat blankMask() {
    return cv::Mat::zeros(480, 640, CV_8UC1);
}

void fill(cv::Mat& mask, cv::Rect r, int value = 255) {
    cv::rectangle(mask, r, cv::Scalar(value), cv::FILLED);
}

std::string messageOf(const cv::Mat& mask, const std::vector<Region>& regions) {
    try {
        analysis::detect(mask, 0, regions, 99.0);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no exception)";
}

TEST(Detect, BlackMaskGivesNoBlobs) {
    EXPECT_TRUE(analysis::detect(blankMask(), 3, {}, 99.0).empty());
    EXPECT_TRUE(analysis::detect(blankMask(), 3, {}, 0.0).empty());
}

TEST(Detect, SquareIsMeasuredByItsOutlinePolygon) {
    cv::Mat mask = blankMask();
    fill(mask, cv::Rect(100, 50, 20, 20));
    const std::vector<Blob> blobs = analysis::detect(mask, 17, {}, 99.0);
    ASSERT_EQ(blobs.size(), 1u);
    // The outline runs through the boundary pixel centres 100..119 and 50..69: area 19 * 19,
    // centre (109.5, 59.5), while the box covers the full 20 x 20 pixels.
    EXPECT_EQ(blobs[0].frame, 17);
    EXPECT_EQ(blobs[0].regionId, 0);
    EXPECT_EQ(blobs[0].index, 0);
    EXPECT_EQ(blobs[0].area, 361.0f);
    EXPECT_EQ(blobs[0].bbox, cv::Rect(100, 50, 20, 20));
    EXPECT_EQ(blobs[0].centroid, cv::Point2f(109.5f, 59.5f));
}

TEST(Detect, RegionKeepsFullFrameCoordinatesAndGivesItsId) {
    cv::Mat mask = blankMask();
    fill(mask, cv::Rect(100, 50, 20, 20));
    const std::vector<Blob> blobs = analysis::detect(mask, 0, {{3, 90, 40, 50, 50}}, 99.0);
    ASSERT_EQ(blobs.size(), 1u);
    EXPECT_EQ(blobs[0].regionId, 3);
    EXPECT_EQ(blobs[0].area, 361.0f);
    EXPECT_EQ(blobs[0].bbox, cv::Rect(100, 50, 20, 20));
    EXPECT_EQ(blobs[0].centroid, cv::Point2f(109.5f, 59.5f));
}

TEST(Detect, CentroidIsThePolygonsCentreOfMass) {
    // An L: rows 10..19 of columns 10..29 and rows 20..29 of columns 10..19. Its 8-connected
    // outline is (10,10) (29,10) (29,19) (20,19) (19,20) (19,29) (10,29): the square
    // [10,29]^2 (area 361, centre 19.5) less the square [19,29]^2 (area 100, centre 24) plus the
    // corner triangle (19,19) (20,19) (19,20) (area 0.5, centre 58/3): about 17.779 where the
    // pixels' own centroid would be 17.833.
    const double area = 361 - 100 + 0.5;
    const double centre = (361 * 19.5 - 100 * 24 + 0.5 * 58.0 / 3) / area;
    cv::Mat mask = blankMask();
    fill(mask, cv::Rect(10, 10, 20, 10));
    fill(mask, cv::Rect(10, 20, 10, 10));
    const std::vector<Blob> blobs = analysis::detect(mask, 0, {}, 0.0);
    ASSERT_EQ(blobs.size(), 1u);
    EXPECT_EQ(blobs[0].area, static_cast<float>(area));
    EXPECT_EQ(blobs[0].centroid,
              cv::Point2f(static_cast<float>(centre), static_cast<float>(centre)));
    EXPECT_EQ(blobs[0].bbox, cv::Rect(10, 10, 20, 20));
}

TEST(Detect, MinimumAreaIsStrict) {
    // n x n pixels enclose (n - 1)^2: 11 x 11 gives 100, 10 x 10 gives 81.
    struct Case {
        int side;
        double minArea;
        bool kept;
    };
    const Case cases[] = {
        {11, 99.0, true}, {10, 99.0, false}, {11, 100.0, false}, {11, 99.999, true},
        {1, 0.0, false},  {2, 0.0, true},    {2, 1.0, false},
    };
    for (const Case& c : cases) {
        cv::Mat mask = blankMask();
        fill(mask, cv::Rect(200, 200, c.side, c.side));
        EXPECT_EQ(analysis::detect(mask, 0, {}, c.minArea).size(), c.kept ? 1u : 0u)
            << c.side << " px square, minimum " << c.minArea;
    }
}

TEST(Detect, LinesAndSinglePixelsNeverCount) {
    cv::Mat mask = blankMask();
    mask.at<uchar>(10, 10) = 255;
    cv::line(mask, {50, 50}, {150, 50}, cv::Scalar(255));
    cv::line(mask, {50, 100}, {50, 300}, cv::Scalar(255));
    EXPECT_TRUE(analysis::detect(mask, 0, {}, 0.0).empty());
}

TEST(Detect, DroppedContoursUseNoIndexWhereverTheyLie) {
    // The small square goes first, between and last in the image, so whatever order
    // findContours reports them in, it sits at each place in that order at least once.
    const int smallY[] = {10, 200, 400};
    for (const int y : smallY) {
        cv::Mat mask = blankMask();
        fill(mask, cv::Rect(300, y, 5, 5)); // area 16
        fill(mask, cv::Rect(100, 100, 30, 30));
        fill(mask, cv::Rect(100, 300, 40, 40));
        const std::vector<Blob> blobs = analysis::detect(mask, 5, {{2, 0, 0, 640, 480}}, 99.0);
        ASSERT_EQ(blobs.size(), 2u) << "small square at y " << y;
        EXPECT_EQ(blobs[0].index, 0);
        EXPECT_EQ(blobs[1].index, 1);
        std::vector<float> areas{blobs[0].area, blobs[1].area};
        std::sort(areas.begin(), areas.end());
        EXPECT_EQ(areas, (std::vector<float>{841.0f, 1521.0f}));
        for (const Blob& b : blobs)
            EXPECT_EQ(b.regionId, 2);
    }
}

TEST(Detect, HolesGiveNoOutlineAndNothingInsideThemCounts) {
    cv::Mat mask = blankMask();
    fill(mask, cv::Rect(100, 100, 101, 101));
    fill(mask, cv::Rect(120, 120, 61, 61), 0); // the hole
    fill(mask, cv::Rect(140, 140, 21, 21));    // an island in the hole
    const std::vector<Blob> blobs = analysis::detect(mask, 0, {}, 99.0);
    ASSERT_EQ(blobs.size(), 1u);
    EXPECT_EQ(blobs[0].area, 10000.0f); // the outer outline alone: 100 * 100
    EXPECT_EQ(blobs[0].bbox, cv::Rect(100, 100, 101, 101));
}

TEST(Detect, AnyNonZeroPixelIsObject) {
    cv::Mat mask = blankMask();
    fill(mask, cv::Rect(100, 50, 20, 20), 1);
    const std::vector<Blob> blobs = analysis::detect(mask, 0, {}, 99.0);
    ASSERT_EQ(blobs.size(), 1u);
    EXPECT_EQ(blobs[0].area, 361.0f);
}

TEST(Detect, RegionsCutAreasAtTheirBordersAndMayOverlap) {
    cv::Mat mask = blankMask();
    fill(mask, cv::Rect(100, 100, 41, 21)); // x 100..140, y 100..120
    // Region 1 ends at x 119 (takes 20 columns), region 2 starts at x 120 (21 columns), region 4
    // holds the whole square again.
    const std::vector<Region> regions = {
        {4, 50, 50, 200, 200}, {1, 0, 0, 120, 480}, {2, 120, 0, 520, 480}};
    const std::vector<Blob> blobs = analysis::detect(mask, 9, regions, 99.0);
    ASSERT_EQ(blobs.size(), 3u);
    // Work-list order, each with its own index 0.
    EXPECT_EQ(blobs[0].regionId, 4);
    EXPECT_EQ(blobs[0].area, 800.0f); // 40 * 20
    EXPECT_EQ(blobs[1].regionId, 1);
    EXPECT_EQ(blobs[1].area, 380.0f); // 19 * 20
    EXPECT_EQ(blobs[1].bbox, cv::Rect(100, 100, 20, 21));
    EXPECT_EQ(blobs[2].regionId, 2);
    EXPECT_EQ(blobs[2].area, 400.0f); // 20 * 20
    EXPECT_EQ(blobs[2].bbox, cv::Rect(120, 100, 21, 21));
    EXPECT_EQ(blobs[2].centroid, cv::Point2f(130.0f, 110.0f));
    for (const Blob& b : blobs) {
        EXPECT_EQ(b.index, 0);
        EXPECT_EQ(b.frame, 9);
    }
}

TEST(Detect, LeavesTheMaskUntouched) {
    cv::Mat mask = blankMask();
    fill(mask, cv::Rect(100, 50, 20, 20));
    fill(mask, cv::Rect(300, 300, 50, 20));
    fill(mask, cv::Rect(310, 305, 10, 5), 0);
    const cv::Mat before = mask.clone();
    const uchar* pixels = mask.data;
    analysis::detect(mask, 0, {{1, 0, 0, 640, 480}, {2, 95, 45, 300, 300}}, 0.0);
    EXPECT_EQ(mask.data, pixels);
    EXPECT_EQ(cv::norm(mask, before, cv::NORM_INF), 0.0);
}

TEST(Detect, RegionsMustLieInsideTheMask) {
    struct Case {
        Region region;
        bool passes;
    };
    const Case cases[] = {
        {{1, 600, 0, 40, 480}, true}, // touches the right and bottom edges
        {{1, 0, 0, 640, 480}, true},
        {{1, 601, 0, 40, 480}, false}, // one pixel beyond the right edge
        {{1, 600, 0, 41, 480}, false},
        {{1, 0, 1, 640, 480}, false}, // one pixel beyond the bottom
        {{1, -1, 0, 10, 10}, false},
        {{1, 0, -1, 10, 10}, false},
        {{1, 5, 5, 0, 10}, false}, // width 0 away from the origin
        {{1, 0, 0, 0, 5}, false},  // an empty rectangle intersects as (0, 0, 0, 0)
        {{1, 0, 0, -3, 10}, false},
        {{1, 0, 0, 0, 0}, true}, // equal to the all-zero intersection
        {{1, INT_MAX, 0, INT_MAX, 10}, false},
        {{1, INT_MIN, INT_MIN, INT_MAX, INT_MAX}, false},
        {{1, 639, 479, INT_MAX, INT_MAX}, false},
    };
    for (const Case& c : cases) {
        const Region& r = c.region;
        const std::string message = messageOf(blankMask(), {r});
        EXPECT_EQ(message, c.passes ? "(no exception)" : "Region is outside the mask.")
            << r.x << ", " << r.y << ", " << r.width << " x " << r.height;
    }
}

TEST(Detect, EmptyViewsGiveNoBlobs) {
    // A zero-size region at the origin passes the containment test; OpenCV finds nothing in the
    // empty view it gives. An empty mask with no regions is the same case.
    cv::Mat mask = blankMask();
    fill(mask, cv::Rect(0, 0, 20, 20));
    EXPECT_TRUE(analysis::detect(mask, 0, {{1, 0, 0, 0, 0}}, 0.0).empty());
    EXPECT_TRUE(analysis::detect(cv::Mat(), 0, {}, 0.0).empty());
}

TEST(Detect, AnOutsideRegionDiscardsTheBlobsOfEarlierOnes) {
    cv::Mat mask = blankMask();
    fill(mask, cv::Rect(100, 50, 20, 20));
    EXPECT_EQ(messageOf(mask, {{1, 0, 0, 640, 480}, {2, 0, 0, 641, 480}}),
              "Region is outside the mask.");
    // The same regions against a mask of the size they were drawn on pass.
    EXPECT_EQ(
        messageOf(cv::Mat::zeros(480, 641, CV_8UC1), {{1, 0, 0, 640, 480}, {2, 0, 0, 641, 480}}),
        "(no exception)");
}

} // namespace

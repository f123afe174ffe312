// Identity association: ids, the order check, ageing (also with timeouts near the int range),
// the gate, the tie rules that decide which object keeps which id, velocity prediction, and the
// assignment's total cost against brute force over every assignment of small matrices.
#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/analysis.h"
#include "analysis/internal.h"

namespace {

using analysis::Associator;
using analysis::Blob;
using analysis::Trajectory;

Blob blobAt(float x, float y, int regionId = 0, float area = 150.0f) {
    Blob b;
    b.regionId = regionId;
    b.area = area;
    b.centroid = {x, y};
    return b;
}

std::vector<int> idsOf(const std::vector<Trajectory>& points) {
    std::vector<int> ids;
    for (const Trajectory& p : points)
        ids.push_back(p.id);
    return ids;
}

void expectSameState(const Associator& a, const Associator& b) {
    EXPECT_EQ(a.nextId, b.nextId);
    EXPECT_EQ(a.lastFrame, b.lastFrame);
    ASSERT_EQ(a.tracks.size(), b.tracks.size());
    for (size_t i = 0; i < a.tracks.size(); ++i) {
        const Associator::Track& s = a.tracks[i];
        const Associator::Track& t = b.tracks[i];
        EXPECT_TRUE(s.id == t.id && s.regionId == t.regionId && s.lastSeen == t.lastSeen &&
                    s.x == t.x && s.y == t.y && s.vx == t.vx && s.vy == t.vy && s.area == t.area)
            << "track " << i;
    }
}

TEST(Associator, FirstCallNumbersBlobsInInputOrder) {
    Associator a;
    a.reset();
    Blob odd = blobAt(30, 40, 2, 99.5f);
    odd.frame = 999; // the blob's own frame, index and box are not read
    odd.index = 7;
    const auto points = a.update({blobAt(10, 20), blobAt(500, 20), odd}, 12, 50.0, 10);
    EXPECT_EQ(idsOf(points), (std::vector<int>{1, 2, 3}));
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(points[2].frame, 12);
    EXPECT_EQ(points[2].x, 30.0f);
    EXPECT_EQ(points[2].y, 40.0f);
    EXPECT_EQ(points[2].area, 99.5f);
    EXPECT_EQ(points[2].regionId, 2);
    EXPECT_EQ(a.lastFrame, 12);
    EXPECT_EQ(a.nextId, 4);
    ASSERT_EQ(a.tracks.size(), 3u);
    EXPECT_EQ(a.tracks[2].lastSeen, 12);
    EXPECT_EQ(a.tracks[2].vx, 0.0f);
}

TEST(Associator, FramesMustIncreaseAndAFailedCallChangesNothing) {
    Associator a;
    a.update({blobAt(10, 10)}, 5, 50.0, 10);
    a.update({blobAt(12, 10), blobAt(300, 300)}, 6, 50.0, 10);
    const Associator before = a;
    for (const int frame : {6, 5, 0, -1, INT_MIN}) {
        try {
            a.update({blobAt(14, 10)}, frame, 50.0, 10);
            ADD_FAILURE() << "frame " << frame << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Tracking frames must increase; reset after seeking backward.");
        }
        expectSameState(a, before);
    }
    // A fresh associator refuses negative frames: -1 is not above "no frame yet".
    Associator fresh;
    EXPECT_THROW(fresh.update({}, -1, 50.0, 10), std::runtime_error);
    EXPECT_EQ(fresh.lastFrame, -1);
}

TEST(Associator, ResetStartsIdsAgainAndAllowsEarlierFrames) {
    Associator a;
    a.update({blobAt(10, 10), blobAt(100, 10)}, 40, 50.0, 10);
    a.reset();
    EXPECT_TRUE(a.tracks.empty());
    EXPECT_EQ(a.nextId, 1);
    EXPECT_EQ(a.lastFrame, -1);
    EXPECT_EQ(idsOf(a.update({blobAt(10, 10)}, 0, 50.0, 10)), (std::vector<int>{1}));
}

TEST(Associator, EmptyFrameStillAgesAndMovesOn) {
    Associator a;
    a.update({blobAt(10, 10)}, 0, 50.0, 0);
    EXPECT_TRUE(a.update({}, 1, 50.0, 0).empty());
    EXPECT_EQ(a.lastFrame, 1);
    EXPECT_EQ(a.tracks.size(), 1u); // unmatched for one frame: allowed until the next call
    EXPECT_TRUE(a.update({}, 2, 50.0, 0).empty());
    EXPECT_TRUE(a.tracks.empty());
    EXPECT_EQ(a.lastFrame, 2);
}

TEST(Associator, GateIsInclusive) {
    // (30, 40) lies exactly 50 from the origin.
    Associator a;
    a.update({blobAt(0, 0)}, 0, 50.0, 10);
    EXPECT_EQ(idsOf(a.update({blobAt(30, 40)}, 1, 50.0, 10)), (std::vector<int>{1}));

    Associator b;
    b.update({blobAt(0, 0)}, 0, 50.0, 10);
    EXPECT_EQ(idsOf(b.update({blobAt(30, 40.01f)}, 1, 50.0, 10)), (std::vector<int>{2}));
    ASSERT_EQ(b.tracks.size(), 2u);
    EXPECT_EQ(b.tracks[0].lastSeen, 0); // the old track waits, unmatched
    EXPECT_EQ(b.tracks[0].x, 0.0f);
}

TEST(Associator, WorkedExampleMinimisesTheTotal) {
    // Tracks A (id 1) at 0 and B (id 2) at 50, blobs at 40 and 99, gate 50. B takes 40
    // (10 + 51 for A unmatched = 61 beats A-40, B-99 = 40 + 49 = 89); 99 starts id 3.
    Associator a;
    a.update({blobAt(0, 0), blobAt(50, 0)}, 0, 50.0, 10);
    const auto points = a.update({blobAt(40, 0), blobAt(99, 0)}, 1, 50.0, 10);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].id, 2);
    EXPECT_EQ(points[0].x, 40.0f);
    EXPECT_EQ(points[1].id, 3);
    EXPECT_EQ(points[1].x, 99.0f);
    ASSERT_EQ(a.tracks.size(), 3u);
    EXPECT_EQ(a.tracks[0].id, 1);
    EXPECT_EQ(a.tracks[0].lastSeen, 0);
    EXPECT_EQ(a.tracks[1].vx, -10.0f);
}

TEST(Associator, TiesGoToTheEarlierBlobAndTheOlderTrack) {
    {
        // One track, two blobs at distance 10: the blob earlier in the input continues it.
        Associator a;
        a.update({blobAt(100, 100)}, 0, 50.0, 10);
        auto points = a.update({blobAt(110, 100), blobAt(90, 100)}, 1, 50.0, 10);
        ASSERT_EQ(points.size(), 2u);
        EXPECT_EQ(points[0].id, 1);
        EXPECT_EQ(points[0].x, 110.0f);
        EXPECT_EQ(points[1].id, 2);

        Associator b;
        b.update({blobAt(100, 100)}, 0, 50.0, 10);
        points = b.update({blobAt(90, 100), blobAt(110, 100)}, 1, 50.0, 10);
        EXPECT_EQ(points[0].id, 1);
        EXPECT_EQ(points[0].x, 90.0f);
    }
    {
        // Two tracks 10 from one blob: the older id takes it, the other waits.
        Associator a;
        a.update({blobAt(90, 100), blobAt(110, 100)}, 0, 50.0, 10);
        const auto points = a.update({blobAt(100, 100)}, 1, 50.0, 10);
        EXPECT_EQ(idsOf(points), (std::vector<int>{1}));
        EXPECT_EQ(a.tracks[1].lastSeen, 0);
    }
}

TEST(Associator, RegionsNeverShareObjects) {
    Associator a;
    a.update({blobAt(5, 5, 1)}, 0, 50.0, 10);
    const auto points = a.update({blobAt(5, 5, 2)}, 1, 50.0, 10);
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].id, 2);
    EXPECT_EQ(points[0].regionId, 2);
    ASSERT_EQ(a.tracks.size(), 2u);
    EXPECT_EQ(a.tracks[0].lastSeen, 0);
}

TEST(Associator, RegionsAreSolvedSeparatelyAndOutputFollowsTrackOrder) {
    Associator a;
    // ids 1 (region 3), 2 (region 1), 3 (region 3)
    a.update({blobAt(0, 0, 3), blobAt(0, 0, 1), blobAt(100, 0, 3)}, 0, 50.0, 10);
    const auto points = a.update(
        {blobAt(101, 0, 3), blobAt(1, 0, 1), blobAt(300, 0, 1), blobAt(2, 0, 3)}, 1, 50.0, 10);
    EXPECT_EQ(idsOf(points), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(points[0].x, 2.0f);
    EXPECT_EQ(points[1].x, 1.0f);
    EXPECT_EQ(points[2].x, 101.0f);
    EXPECT_EQ(points[3].x, 300.0f);
    EXPECT_EQ(points[3].regionId, 1);
}

TEST(Associator, VelocityIsPerFrameAndPredictsAcrossGaps) {
    Associator a;
    a.update({blobAt(10, 10)}, 0, 50.0, 10);
    a.update({blobAt(14, 10)}, 2, 50.0, 10);
    EXPECT_EQ(a.tracks[0].vx, 2.0f);
    EXPECT_EQ(a.tracks[0].vy, 0.0f);
    // Predicted at (18, 10) for frame 4: a gate of 0.5 still takes a blob there ...
    Associator b = a;
    EXPECT_EQ(idsOf(b.update({blobAt(18, 10)}, 4, 0.5, 10)), (std::vector<int>{1}));
    // ... and refuses one at the old place, 4 away from the prediction.
    Associator c = a;
    EXPECT_EQ(idsOf(c.update({blobAt(14, 10)}, 4, 3.9, 10)), (std::vector<int>{2}));
    // An unmatched track keeps extrapolating: at frame 7 it is predicted at (24, 10).
    Associator d = a;
    d.update({}, 4, 50.0, 10);
    EXPECT_EQ(idsOf(d.update({blobAt(24, 10)}, 7, 0.5, 10)), (std::vector<int>{1}));
}

struct LostCase {
    const char* name;
    int maxLost;
    int step;      // frames between calls, starting at frame 100
    int lastFrame; // the call that brings a blob back at the old place
    int expectedId;
};

TEST(Associator, TracksAreDroppedAfterMaxLostUnmatchedFrames) {
    const LostCase cases[] = {
        {"step 1, back at 111", 10, 1, 111, 1},
        {"step 1, back at 112", 10, 1, 112, 2},
        {"step 5, back at 115", 10, 5, 115, 1},
        {"step 5, back at 120", 10, 5, 120, 2},
        {"maxLost 0, back at 101", 0, 1, 101, 1},
        {"maxLost 0, back at 102", 0, 1, 102, 2},
        {"maxLost 3, step 2, back at 104", 3, 2, 104, 1},
        {"maxLost 3, step 2, back at 106", 3, 2, 106, 2},
    };
    for (const LostCase& c : cases) {
        Associator a;
        a.update({blobAt(50, 50)}, 100, 50.0, c.maxLost);
        for (int f = 100 + c.step; f < c.lastFrame; f += c.step)
            a.update({}, f, 50.0, c.maxLost);
        const auto points = a.update({blobAt(50, 50)}, c.lastFrame, 50.0, c.maxLost);
        EXPECT_EQ(idsOf(points), (std::vector<int>{c.expectedId})) << c.name;
    }
}

TEST(Associator, HugeTimeoutsNeverDropATrack) {
    // Unmatched at frame 20, back at 2e9: maxLost + gap (2e9 - 20) leaves the int range. It is
    // formed in 64 bits, so the track survives; wrapped round it would be negative and drop
    // every track.
    Associator a;
    a.update({blobAt(50, 50)}, 0, 50.0, INT_MAX);
    a.update({}, 20, 50.0, INT_MAX);
    EXPECT_EQ(idsOf(a.update({blobAt(50, 50)}, 2'000'000'000, 50.0, INT_MAX)),
              (std::vector<int>{1}));
    a.update({}, INT_MAX - 1, 50.0, INT_MAX);
    EXPECT_EQ(a.tracks.size(), 1u);
    EXPECT_EQ(idsOf(a.update({blobAt(50, 50)}, INT_MAX, 50.0, INT_MAX)), (std::vector<int>{1}));
    // Nothing lies beyond INT_MAX: the next call can only be refused.
    EXPECT_THROW(a.update({}, INT_MAX, 50.0, INT_MAX), std::runtime_error);

    // The same calls with an ordinary timeout drop the track: at frame 20 it had been unmatched
    // for 20 frames already.
    Associator b;
    b.update({blobAt(50, 50)}, 0, 50.0, 10);
    b.update({}, 20, 50.0, 10);
    EXPECT_EQ(idsOf(b.update({blobAt(50, 50)}, 2'000'000'000, 50.0, 10)), (std::vector<int>{2}));
}

TEST(Associator, GatesThatAreNotFiniteStillFinish) {
    // Not reachable through validated settings, but the assignment must not loop for ever.
    Associator a;
    a.update({blobAt(0, 0), blobAt(10, 0)}, 0, 50.0, 10);
    Associator b = a;
    const auto nan = a.update({blobAt(1, 0)}, 1, std::numeric_limits<double>::quiet_NaN(), 10);
    EXPECT_EQ(idsOf(nan), (std::vector<int>{3})); // nothing passes a NaN gate
    const auto inf = b.update({blobAt(1, 0)}, 1, std::numeric_limits<double>::infinity(), 10);
    EXPECT_EQ(idsOf(inf), (std::vector<int>{1}));
}

TEST(Associator, EveryBlobGetsOnePointAndIdsAscend) {
    std::mt19937 random(20261214);
    std::uniform_real_distribution<float> coordinate(0.0f, 400.0f);
    std::uniform_int_distribution<int> count(0, 12), region(0, 2), step(1, 3);
    Associator a;
    int frame = 0;
    for (int call = 0; call < 300; ++call) {
        std::vector<Blob> blobs(count(random));
        for (Blob& b : blobs)
            b = blobAt(coordinate(random), coordinate(random), region(random));
        const int nextIdBefore = a.nextId;
        const auto points = a.update(blobs, frame, 60.0, 4);
        ASSERT_EQ(points.size(), blobs.size());
        for (size_t i = 1; i < points.size(); ++i)
            ASSERT_LT(points[i - 1].id, points[i].id);
        // Every blob's position appears exactly once, in its own region.
        std::vector<std::pair<float, float>> in, out;
        for (const Blob& b : blobs)
            in.emplace_back(b.centroid.x, b.centroid.y + 1000.0f * b.regionId);
        // New objects take the next ids in turn.
        int expectedNew = nextIdBefore;
        for (const Trajectory& p : points) {
            out.emplace_back(p.x, p.y + 1000.0f * p.regionId);
            ASSERT_EQ(p.frame, frame);
            if (p.id >= nextIdBefore) {
                ASSERT_EQ(p.id, expectedNew++);
            }
        }
        ASSERT_EQ(a.nextId, expectedNew);
        std::sort(in.begin(), in.end());
        std::sort(out.begin(), out.end());
        ASSERT_EQ(in, out);
        for (size_t i = 1; i < a.tracks.size(); ++i)
            ASSERT_LT(a.tracks[i - 1].id, a.tracks[i].id);
        for (const Associator::Track& t : a.tracks)
            ASSERT_LE(t.lastSeen, a.lastFrame);
        frame += step(random);
    }
}

// ---------------------------------------------------------------------------------------------
// The assignment itself
// ---------------------------------------------------------------------------------------------

double totalCost(const std::vector<double>& cost, int cols, const std::vector<int>& column) {
    double sum = 0;
    for (size_t r = 0; r < column.size(); ++r)
        sum += cost[r * cols + column[r]];
    return sum;
}

// The cheapest total over every way of giving each row its own column.
double bruteForce(const std::vector<double>& cost, int rows, int cols) {
    std::vector<int> column(rows);
    std::vector<char> used(cols, 0);
    double best = std::numeric_limits<double>::infinity();
    auto search = [&](auto&& self, int r, double sum) -> void {
        if (r == rows) {
            best = std::min(best, sum);
            return;
        }
        for (int c = 0; c < cols; ++c) {
            if (used[c])
                continue;
            used[c] = 1;
            self(self, r + 1, sum + cost[static_cast<size_t>(r) * cols + c]);
            used[c] = 0;
        }
    };
    search(search, 0, 0.0);
    return best;
}

TEST(Assignment, MatchesBruteForceOnRandomMatrices) {
    // Shaped like association matrices: blob columns with small whole distances or the 1e12
    // refusal, then one "unmatched" column per row at gate + 1. Whole numbers keep the sums
    // exact, so equal totals compare equal and ties are common.
    std::mt19937 random(1214);
    std::uniform_int_distribution<int> rowsOf(1, 5), blobsOf(0, 5), distance(0, 12), refuse(0, 3);
    for (int trial = 0; trial < 3000; ++trial) {
        const int n = rowsOf(random);
        const int nb = blobsOf(random);
        const int m = nb + n;
        const double gate = 10.0;
        std::vector<double> cost(static_cast<size_t>(n) * m, gate + 1.0);
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < nb; ++c) {
                const int d = distance(random);
                cost[static_cast<size_t>(r) * m + c] =
                    (d <= gate && refuse(random) != 0) ? d : 1.0e12;
            }
        const std::vector<int> column = analysis::detail::minCostAssignment(cost, n, m);
        ASSERT_EQ(column.size(), static_cast<size_t>(n));
        std::vector<int> sorted = column;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end())
            << "a column given twice, trial " << trial;
        ASSERT_GE(sorted.front(), 0);
        ASSERT_LT(sorted.back(), m);
        ASSERT_EQ(totalCost(cost, m, column), bruteForce(cost, n, m)) << "trial " << trial;
    }
}

TEST(Assignment, MatchesBruteForceOnFractionalCosts) {
    std::mt19937 random(77);
    std::uniform_real_distribution<double> value(0.0, 100.0);
    std::uniform_int_distribution<int> rowsOf(1, 6), extra(0, 3);
    for (int trial = 0; trial < 1000; ++trial) {
        const int n = rowsOf(random);
        const int m = n + extra(random);
        std::vector<double> cost(static_cast<size_t>(n) * m);
        for (double& c : cost)
            c = value(random);
        const std::vector<int> column = analysis::detail::minCostAssignment(cost, n, m);
        EXPECT_NEAR(totalCost(cost, m, column), bruteForce(cost, n, m), 1e-9) << "trial " << trial;
    }
}

TEST(Assignment, AmongEqualChoicesTheLowerColumnAndTheEarlierRowWin) {
    EXPECT_EQ(analysis::detail::minCostAssignment({5, 5, 5}, 1, 3), (std::vector<int>{0}));
    EXPECT_EQ(analysis::detail::minCostAssignment({1, 1, 1, 1}, 2, 2), (std::vector<int>{0, 1}));
    // Both rows want column 0 equally; the unmatched columns cost more: row 0 keeps it.
    EXPECT_EQ(analysis::detail::minCostAssignment({3, 9, 9, 3, 9, 9}, 2, 3),
              (std::vector<int>{0, 1}));
}

} // namespace

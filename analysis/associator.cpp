// Identity association: each frame's blobs are matched to the live tracks of their region by a
// minimum-cost assignment over the tracks' predicted positions; leftover blobs start new tracks.
// The tie rules of the assignment decide which object keeps which id, so its scan order matters.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/internal.h"

namespace analysis {

namespace detail {

std::vector<int> minCostAssignment(const std::vector<double>& cost, int rows, int cols) {
    // Hungarian method in its potentials form, rows and columns numbered from 1 so that column 0
    // can serve as the start of every augmenting path.
    const double inf = std::numeric_limits<double>::infinity();
    const int n = rows;
    const int m = cols;
    std::vector<double> u(n + 1, 0.0), v(m + 1, 0.0), minv(m + 1);
    std::vector<int> p(m + 1, 0), way(m + 1, 0);
    std::vector<char> used(m + 1);
    for (int i = 1; i <= n; ++i) {
        p[0] = i;
        int j0 = 0;
        std::fill(minv.begin(), minv.end(), inf);
        std::fill(used.begin(), used.end(), 0);
        bool stuck = false;
        do {
            used[j0] = 1;
            const int i0 = p[j0];
            double delta = inf;
            int j1 = 0;
            for (int j = 1; j <= m; ++j) {
                if (used[j])
                    continue;
                const double cur = cost[static_cast<size_t>(i0 - 1) * m + (j - 1)] - u[i0] - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                // Strictly less: among equal slacks the lowest column wins.
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            // Only costs that are not finite (a gate of NaN or infinity) can leave no column to
            // step to; the row then keeps no column instead of looping for ever.
            if (j1 == 0) {
                stuck = true;
                break;
            }
            for (int j = 0; j <= m; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        if (stuck) {
            p[0] = 0;
            continue;
        }
        do {
            const int j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }

    std::vector<int> columnOfRow(n, -1);
    for (int j = 1; j <= m; ++j)
        if (p[j] != 0)
            columnOfRow[p[j] - 1] = j - 1;
    return columnOfRow;
}

} // namespace detail

void Associator::reset() {
    tracks.clear();
    nextId = 1;
    lastFrame = -1;
}

std::vector<Trajectory> Associator::update(const std::vector<Blob>& blobs, int frame,
                                           double maxDistance, int maxLost) {
    if (frame <= lastFrame)
        throw std::runtime_error("Tracking frames must increase; reset after seeking backward.");

    // Everything is worked out on copies and committed at the end, so a failure (an allocation)
    // leaves the associator as it was.
    std::vector<Track> live;
    live.reserve(tracks.size() + blobs.size());

    // Ageing. frame > lastFrame >= -1 makes frame >= 0 and every lastSeen lies in 0..lastFrame,
    // so frame - lastSeen and the gap fit an int. maxLost + gap does not: a project file may hold
    // any maxLostFrames. It is formed in 64 bits, so a huge value simply never drops a track
    // instead of wrapping round to a negative limit that would drop them all.
    const int gap = lastFrame >= 0 ? frame - lastFrame : 1;
    const std::int64_t limit = static_cast<std::int64_t>(maxLost) + gap;
    for (const Track& t : tracks)
        if (static_cast<std::int64_t>(frame) - t.lastSeen <= limit)
            live.push_back(t);

    std::vector<int> blobOfTrack(live.size(), -1);
    std::vector<char> taken(blobs.size(), 0);

    std::vector<int> regionIds;
    for (const Track& t : live)
        regionIds.push_back(t.regionId);
    std::sort(regionIds.begin(), regionIds.end());
    regionIds.erase(std::unique(regionIds.begin(), regionIds.end()), regionIds.end());

    std::vector<int> rowTracks, colBlobs;
    std::vector<double> cost;
    for (const int regionId : regionIds) {
        rowTracks.clear();
        colBlobs.clear();
        for (size_t t = 0; t < live.size(); ++t)
            if (live[t].regionId == regionId)
                rowTracks.push_back(static_cast<int>(t));
        for (size_t b = 0; b < blobs.size(); ++b)
            if (blobs[b].regionId == regionId)
                colBlobs.push_back(static_cast<int>(b));
        if (colBlobs.empty())
            continue; // its tracks stay unmatched

        const int n = static_cast<int>(rowTracks.size());
        const int nb = static_cast<int>(colBlobs.size());
        const int m = nb + n;
        // The n extra columns stand for "unmatched" and cost a little more than the gate, so
        // leaving a track alone beats any pair beyond the gate.
        cost.assign(static_cast<size_t>(n) * m, maxDistance + 1.0);
        for (int r = 0; r < n; ++r) {
            const Track& t = live[rowTracks[r]];
            const float dt = static_cast<float>(frame - t.lastSeen);
            // One rounding per product and per sum, each in float: separate statements keep a
            // compiler from fusing them into a multiply-add.
            const float stepX = t.vx * dt;
            const float stepY = t.vy * dt;
            const float px = t.x + stepX;
            const float py = t.y + stepY;
            for (int c = 0; c < nb; ++c) {
                const cv::Point2f& centre = blobs[colBlobs[c]].centroid;
                const double dx = static_cast<double>(px - centre.x);
                const double dy = static_cast<double>(py - centre.y);
                const double dx2 = dx * dx;
                const double dy2 = dy * dy;
                const double d = std::sqrt(dx2 + dy2);
                // A distance that is not a number fails the comparison and is shut out too.
                cost[static_cast<size_t>(r) * m + c] = d <= maxDistance ? d : 1.0e12;
            }
        }

        const std::vector<int> column = detail::minCostAssignment(cost, n, m);
        for (int r = 0; r < n; ++r) {
            const int c = column[r];
            if (c >= 0 && c < nb && cost[static_cast<size_t>(r) * m + c] <= maxDistance) {
                blobOfTrack[rowTracks[r]] = colBlobs[c];
                taken[colBlobs[c]] = 1;
            }
        }
    }

    std::vector<Trajectory> points;
    points.reserve(blobs.size());
    for (size_t t = 0; t < live.size(); ++t) {
        if (blobOfTrack[t] < 0)
            continue;
        Track& track = live[t];
        const Blob& blob = blobs[blobOfTrack[t]];
        // Velocity per frame number, not per sample, so that predictions across a skipped
        // frame or a frame step scale with the real time.
        const float dt = static_cast<float>(frame - track.lastSeen);
        track.vx = (blob.centroid.x - track.x) / dt;
        track.vy = (blob.centroid.y - track.y) / dt;
        track.x = blob.centroid.x;
        track.y = blob.centroid.y;
        track.area = blob.area;
        track.lastSeen = frame;
        points.push_back(Trajectory{track.id, frame, blob.centroid.x, blob.centroid.y, blob.area,
                                    blob.regionId});
    }

    int id = nextId;
    for (size_t b = 0; b < blobs.size(); ++b) {
        if (taken[b])
            continue;
        const Blob& blob = blobs[b];
        live.push_back(Track{id, blob.regionId, frame, blob.centroid.x, blob.centroid.y, 0.0f, 0.0f,
                             blob.area});
        points.push_back(
            Trajectory{id, frame, blob.centroid.x, blob.centroid.y, blob.area, blob.regionId});
        ++id;
    }

    tracks.swap(live);
    nextId = id;
    lastFrame = frame;
    return points;
}

} // namespace analysis

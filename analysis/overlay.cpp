// The one drawing of a run's frame, which the window's "Overlay playback" tab and the exported
// video both use: the regions, the detections, the tracked objects with their trails and numbers,
// and the stamp with the frame and its time. Also the lookups it reads, built once per result.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "analysis/analysis.h"

namespace analysis {

RunLookups lookupsOf(const Result& result) {
    RunLookups lookups;
    // A run lists its blobs and points frame by frame, so the entry of the previous one is
    // usually the one wanted, and a new frame's entry goes at the end of its map.
    const auto listAt = [](auto& map, auto& at, int key) -> auto& {
        if (at == map.end() || at->first != key)
            at = map.try_emplace(map.end(), key);
        return at->second;
    };
    auto blobsAt = lookups.blobsByFrame.end();
    for (const Blob& blob : result.blobs)
        listAt(lookups.blobsByFrame, blobsAt, blob.frame).push_back(blob);
    auto pointsAt = lookups.pointsByFrame.end();
    for (const Trajectory& point : result.trajectories) {
        listAt(lookups.pointsByFrame, pointsAt, point.frame).push_back(point);
        lookups.pointsByObject[point.id].push_back(point);
    }
    return lookups;
}

int trailFramesFor(double seconds, double fps) {
    if (!(seconds > 0) || !std::isfinite(seconds) || !(fps > 0) || !std::isfinite(fps))
        return kTrailFrames;
    const double frames = std::nearbyint(seconds * fps);
    // Beyond any video's length: the whole run.
    return frames >= 1e9 ? 1000000000 : std::max(1, static_cast<int>(frames));
}

namespace {

const cv::Scalar kEdge(0, 0, 0);             // the dark edge under rings, dots and letters
const cv::Scalar kStampText(255, 255, 255);  // the stamp's letters
const cv::Scalar kStampNote(120, 210, 255);  // its "not sampled" note, amber
constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;

// Line widths and sizes for an image of `rows` lines: the window's own up to 576 lines (PAL, and
// vtest.avi), in proportion above, so that a 1080p video carries lines and letters that read as
// they do in the window's smaller view of it.
struct Pens {
    int outline; // region outlines
    int line;    // boxes and trails
    int ring;    // the marker's ring: its radius and width
    int ringWidth;
    int dot;     // the dot on the centroid: its radius
    double font; // the object numbers' scale and width
    int fontWidth;
    int labelGap; // from the centroid to the number's left edge
    int dash;     // a dashed box: dash and gap lengths
    int gap;

    explicit Pens(int rows) {
        const double s = std::max(1.0, rows / 576.0);
        const auto px = [s](double at576) { return std::max(1, static_cast<int>(std::lround(at576 * s))); };
        outline = px(1);
        line = px(2);
        ring = px(7);
        ringWidth = px(2);
        dot = px(3);
        font = 0.5 * s;
        fontWidth = px(1);
        labelGap = px(12);
        dash = px(6);
        gap = px(4);
    }
};

// Text with a dark edge: drawn first wide in black, then in its colour on top.
void edgedText(cv::Mat& image, const std::string& text, cv::Point at, double font, int width,
               const cv::Scalar& colour) {
    cv::putText(image, text, at, kFont, font, kEdge, width + 2, cv::LINE_AA);
    cv::putText(image, text, at, kFont, font, colour, width, cv::LINE_AA);
}

// A box of dashes along its edges, each edge starting with a dash at its corner.
void dashedRect(cv::Mat& image, const cv::Rect& box, const cv::Scalar& colour, const Pens& pens) {
    const cv::Point corners[4] = {box.tl(), {box.x + box.width - 1, box.y},
                                  {box.x + box.width - 1, box.y + box.height - 1},
                                  {box.x, box.y + box.height - 1}};
    for (int side = 0; side < 4; ++side) {
        const cv::Point from = corners[side];
        const cv::Point to = corners[(side + 1) % 4];
        const int length = std::max(std::abs(to.x - from.x), std::abs(to.y - from.y));
        const cv::Point step((to.x > from.x) - (to.x < from.x), (to.y > from.y) - (to.y < from.y));
        for (int at = 0; at <= length; at += pens.dash + pens.gap) {
            const int end = std::min(length, at + pens.dash - 1);
            cv::line(image, from + step * at, from + step * end, colour, pens.line, cv::LINE_8);
        }
    }
}

// The sampled frame whose detections `frame` shows: itself when it was sampled, else the last
// sampled frame before it when that stands for it (a sampled frame stands for frameStep frames),
// else -1.
int shownSample(const Result& result, int frame) {
    const std::vector<int>& samples = result.processedFrames;
    const auto after = std::upper_bound(samples.begin(), samples.end(), frame);
    if (after == samples.begin())
        return -1;
    const int last = *(after - 1);
    if (last == frame)
        return frame;
    return frame - last < std::max(1, result.settings.frameStep) ? last : -1;
}

} // namespace

void drawRunFrame(cv::Mat& image, const Result& result, const RunLookups& lookups, int frame,
                  const OverlayStyle& style, double scale) {
    CV_Assert(image.type() == CV_8UC3);
    const Pens pens(image.rows);
    // Full-frame pixels to the image's: at scale 1 a centroid goes to its nearest pixel, halves
    // to even (the default rounding mode), as the window always placed them.
    const auto at = [scale](double x, double y) {
        return cv::Point(static_cast<int>(std::nearbyint(x * scale)),
                         static_cast<int>(std::nearbyint(y * scale)));
    };
    const auto box = [&](const cv::Rect& r) {
        if (scale == 1.0)
            return r;
        const cv::Point tl = at(r.x, r.y);
        const cv::Point br = at(r.x + r.width, r.y + r.height);
        return cv::Rect(tl, cv::Point(std::max(br.x, tl.x + 1), std::max(br.y, tl.y + 1)));
    };

    for (const Region& region : result.regions)
        cv::rectangle(image, box(cv::Rect(region.x, region.y, region.width, region.height)),
                      identityBGR(region.id), pens.outline, cv::LINE_8);

    const int sample = shownSample(result, frame);
    if (sample >= 0) {
        if (const auto blobs = lookups.blobsByFrame.find(sample); blobs != lookups.blobsByFrame.end())
            for (const Blob& blob : blobs->second) {
                if (sample == frame)
                    cv::rectangle(image, box(blob.bbox), identityBGR(blob.regionId), pens.line,
                                  cv::LINE_8);
                else
                    dashedRect(image, box(blob.bbox), identityBGR(blob.regionId), pens);
            }
    }

    if (style.trailFrames > 0) {
        // Only objects seen in the trail's frames can have a trail: the frames' own lists name
        // them, so the work follows the trail's length and not the number of objects in the run.
        const int from = frame - style.trailFrames;
        std::vector<int> ids;
        for (auto it = lookups.pointsByFrame.lower_bound(from);
             it != lookups.pointsByFrame.end() && it->first <= frame; ++it)
            for (const Trajectory& p : it->second)
                ids.push_back(p.id);
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        std::vector<cv::Point> trail;
        for (const int id : ids) {
            const auto object = lookups.pointsByObject.find(id);
            if (object == lookups.pointsByObject.end())
                continue;
            const std::vector<Trajectory>& points = object->second;
            const auto first = std::lower_bound(
                points.begin(), points.end(), from,
                [](const Trajectory& p, int f) { return p.frame < f; });
            trail.clear();
            for (auto p = first; p != points.end() && p->frame <= frame; ++p)
                trail.push_back(at(p->x, p->y));
            if (trail.size() >= 2)
                cv::polylines(image, trail, false, identityBGR(id), pens.line, cv::LINE_8);
        }
    }

    if (sample >= 0) {
        if (const auto points = lookups.pointsByFrame.find(sample);
            points != lookups.pointsByFrame.end()) {
            for (const Trajectory& p : points->second) {
                const cv::Point centre = at(p.x, p.y);
                const cv::Scalar colour = identityBGR(p.id);
                cv::circle(image, centre, pens.ring, kEdge, pens.ringWidth + 2, cv::LINE_AA);
                cv::circle(image, centre, pens.ring, colour, pens.ringWidth, cv::LINE_AA);
                cv::circle(image, centre, pens.dot + 1, kEdge, cv::FILLED, cv::LINE_AA);
                cv::circle(image, centre, pens.dot, colour, cv::FILLED, cv::LINE_AA);
            }
            // The numbers after every marker, so that no ring covers a number.
            for (const Trajectory& p : points->second)
                edgedText(image, std::to_string(p.id), at(p.x, p.y) + cv::Point(pens.labelGap, 0),
                          pens.font, pens.fontWidth, identityBGR(p.id));
        }
    }

    if (style.stamp) {
        char text[64];
        if (std::isfinite(result.fps) && result.fps > 0)
            std::snprintf(text, sizeof text, "Frame %d  %.2f s", frame, frame / result.fps);
        else
            std::snprintf(text, sizeof text, "Frame %d", frame);
        std::string note;
        if (sample < 0 && !result.processedFrames.empty())
            note = "not sampled";
        else if (sample >= 0 && sample != frame)
            note = "not sampled: showing frame " + std::to_string(sample);
        const double font = pens.font * 1.2;
        int baseline = 0;
        const cv::Size size = cv::getTextSize(text, kFont, font, pens.fontWidth, &baseline);
        const cv::Point origin(pens.labelGap, pens.labelGap + size.height);
        edgedText(image, text, origin, font, pens.fontWidth, kStampText);
        if (!note.empty())
            edgedText(image, note, origin + cv::Point(0, size.height + baseline + pens.labelGap / 2),
                      font, pens.fontWidth, kStampNote);
    }
}

} // namespace analysis

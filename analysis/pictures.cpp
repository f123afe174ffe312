// A tracking run's pictures: the heatmap of where the objects spent their time and the picture of
// their paths, both over the run's first sampled frame, with the identity colours the window
// shares, and the scale as the window and the files name it.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "analysis/analysis.h"
#include "analysis/internal.h"

namespace fs = std::filesystem;

namespace analysis {

std::array<float, 3> identityRGB(int id) {
    static constexpr std::array<float, 3> colours[4] = {
        {0.30f, 0.84f, 0.71f},
        {0.48f, 0.65f, 1.00f},
        {1.00f, 0.70f, 0.35f},
        {0.84f, 0.53f, 0.91f},
    };
    return colours[(std::max(id, 1) - 1) & 3];
}

cv::Scalar identityBGR(int id) {
    // Multiplied in single precision, as the interface's colour is, then widened; OpenCV rounds
    // to 8 bits when it draws.
    const std::array<float, 3> c = identityRGB(id);
    return cv::Scalar(static_cast<double>(c[2] * 255.0f), static_cast<double>(c[1] * 255.0f),
                      static_cast<double>(c[0] * 255.0f), 0.0);
}

std::string scaleText(const Scale& scale) {
    if (scale.pixelsPerUnit == 0)
        return "No scale: measures in pixels";
    char pixels[32];
    std::snprintf(pixels, sizeof pixels, "%.4g", scale.pixelsPerUnit);
    return "1 " + scale.unit + " = " + pixels + " px";
}

namespace {

// How much of the frame's own brightness the pictures keep under what they draw.
constexpr double kHeatmapDimming = 0.45;
constexpr double kTrajectoriesDimming = 0.6;
// Squares that no observation fell in and whose smoothed time is below this share of the largest
// stay clear: the smoothing spreads every observation thinly over its neighbours, which would
// otherwise tint the whole neighbourhood of every path in the colour map's darkest colour and hide
// the frame. A square that an observation fell in is always coloured, however short its time.
constexpr double kClearShare = 1.0 / 64.0;
// How opaque the colour of a square is over the dimmed frame.
constexpr double kHeatmapOpacity = 0.85;

// Lines in proportion to the frame, as the window draws them at its scale: 2 pixels up to 576
// lines, 3 at 1080. A smoothed line 1 pixel wide reaches only four fifths of its colour.
int lineThickness(const cv::Size& size) {
    return std::max(2, static_cast<int>(std::lround(size.height / 360.0)));
}

double fontScale(const cv::Size& size) {
    return std::clamp(size.height / 720.0, 0.35, 1.5);
}

// The frame dimmed to grey (heatmap) or in its own colours (trajectories), 8-bit BGR.
cv::Mat dimmed(const cv::Mat& frame, bool grey, double keep) {
    cv::Mat base;
    if (grey) {
        cv::Mat one;
        cv::cvtColor(frame, one, cv::COLOR_BGR2GRAY);
        cv::cvtColor(one, base, cv::COLOR_GRAY2BGR);
    } else {
        base = frame.clone();
    }
    base.convertTo(base, CV_8UC3, keep);
    return base;
}

void outlineRegions(cv::Mat& picture, const std::vector<Region>& regions) {
    const int thickness = lineThickness(picture.size());
    for (const Region& r : regions)
        cv::rectangle(picture, cv::Rect(r.x, r.y, r.width, r.height), identityBGR(r.id), thickness,
                      cv::LINE_8);
}

// Each object's observations (indices into the trajectories), by ascending id, each by frame.
std::vector<std::vector<std::size_t>> pathsOf(const std::vector<Trajectory>& points) {
    std::vector<std::size_t> order(points.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (points[a].id != points[b].id)
            return points[a].id < points[b].id;
        return points[a].frame < points[b].frame;
    });
    std::vector<std::vector<std::size_t>> paths;
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k == 0 || points[order[k]].id != points[order[k - 1]].id)
            paths.emplace_back();
        paths.back().push_back(order[k]);
    }
    return paths;
}

// A number for the colour bar: up to 3 significant digits.
std::string barNumber(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", value);
    return text;
}

// The colour bar beside the heatmap: the colour map from 0 (bottom) to `top` (top), with its
// ends and middle labelled, under the unit.
cv::Mat colourBar(int height, double top, const std::string& unit, const cv::Size& frameSize) {
    const double font = fontScale(frameSize);
    const int thickness = font > 0.9 ? 2 : 1;
    const int face = cv::FONT_HERSHEY_SIMPLEX;
    int baseline = 0;
    const cv::Size unitSize = cv::getTextSize(unit, face, font, thickness, &baseline);
    const std::string labels[3] = {barNumber(top), barNumber(top / 2), barNumber(0)};
    int labelWidth = 0;
    for (const std::string& label : labels)
        labelWidth =
            std::max(labelWidth, cv::getTextSize(label, face, font, thickness, &baseline).width);
    const int margin = std::max(6, unitSize.height);
    const int barWidth = std::max(10, height / 24);
    const int width = std::max(unitSize.width, barWidth + margin / 2 + labelWidth) + 2 * margin;
    cv::Mat panel(height, width, CV_8UC3, cv::Scalar(32, 28, 26));

    const int barTop = margin + unitSize.height + margin;
    const int barBottom = height - margin - unitSize.height / 2; // room for the "0" label
    if (barBottom - barTop < 2)
        return panel; // a frame too small for a bar keeps the panel plain
    cv::Mat levels(barBottom - barTop, 1, CV_8U);
    for (int y = 0; y < levels.rows; ++y)
        levels.at<uchar>(y) =
            cv::saturate_cast<uchar>(255.0 * (levels.rows - 1 - y) / std::max(1, levels.rows - 1));
    cv::Mat colours;
    cv::applyColorMap(levels, colours, cv::COLORMAP_VIRIDIS);
    cv::resize(colours, panel(cv::Rect(margin, barTop, barWidth, levels.rows)),
               cv::Size(barWidth, levels.rows), 0, 0, cv::INTER_NEAREST);

    const cv::Scalar text(235, 235, 235);
    cv::putText(panel, unit, cv::Point(margin, margin + unitSize.height), face, font, text,
                thickness, cv::LINE_AA);
    const int ys[3] = {barTop, (barTop + barBottom - 1) / 2, barBottom - 1};
    for (int i = 0; i < 3; ++i) {
        const cv::Size size = cv::getTextSize(labels[i], face, font, thickness, &baseline);
        cv::putText(panel, labels[i],
                    cv::Point(margin + barWidth + margin / 2, ys[i] + size.height / 2), face, font,
                    text, thickness, cv::LINE_AA);
    }
    return panel;
}

} // namespace

cv::Mat heatmapGrid(const Result& result, cv::Size frameSize, int cell) {
    CV_Assert(cell >= 1 && frameSize.width >= 1 && frameSize.height >= 1);
    const int rows = (frameSize.height + cell - 1) / cell;
    const int cols = (frameSize.width + cell - 1) / cell;
    cv::Mat grid = cv::Mat::zeros(rows, cols, CV_64F);
    for (const Trajectory& t : result.trajectories) {
        // A centroid lies inside the frame; clamped all the same, so that a hand-edited table
        // cannot write outside the grid.
        const double x = std::clamp(static_cast<double>(t.x) / cell, 0.0, cols - 1.0);
        const double y = std::clamp(static_cast<double>(t.y) / cell, 0.0, rows - 1.0);
        if (std::isnan(x) || std::isnan(y))
            continue;
        grid.at<double>(static_cast<int>(y), static_cast<int>(x)) += 1.0;
    }
    // Counted first and multiplied once, so that a square holds exactly its observations * dt.
    if (std::isfinite(result.fps) && result.fps > 0)
        grid *= static_cast<double>(result.settings.frameStep) / result.fps;
    return grid;
}

cv::Mat heatmapPicture(const Result& result, const cv::Mat& firstFrame) {
    return detail::heatmapPicture(result, firstFrame, kHeatmapCell, kHeatmapSmoothing);
}

cv::Mat detail::heatmapPicture(const Result& result, const cv::Mat& firstFrame, int cell,
                               double smoothing) {
    CV_Assert(firstFrame.type() == CV_8UC3 && !firstFrame.empty());
    const cv::Size size = firstFrame.size();
    const cv::Mat grid = heatmapGrid(result, size, cell);
    cv::Mat smooth = grid.clone();
    // Reflected at the frame's edges, so that an object at an edge keeps the brightness it has
    // in the middle.
    if (smoothing > 0)
        cv::GaussianBlur(grid, smooth, cv::Size(0, 0), smoothing, smoothing, cv::BORDER_REFLECT);
    double top = 0;
    cv::minMaxLoc(smooth, nullptr, &top);

    cv::Mat levels;
    smooth.convertTo(levels, CV_8U, top > 0 ? 255.0 / top : 0.0);
    cv::Mat colours;
    cv::applyColorMap(levels, colours, cv::COLORMAP_VIRIDIS);
    cv::Mat shown = grid > 0;
    if (top > 0)
        shown |= smooth >= top * kClearShare;

    // Square by square onto the frame: each square's pixels take its colour.
    const cv::Size covered(grid.cols * cell, grid.rows * cell);
    cv::Mat colourPixels, shownPixels;
    cv::resize(colours, colourPixels, covered, 0, 0, cv::INTER_NEAREST);
    cv::resize(shown, shownPixels, covered, 0, 0, cv::INTER_NEAREST);
    const cv::Rect frameRect(0, 0, size.width, size.height);
    colourPixels = colourPixels(frameRect);
    shownPixels = shownPixels(frameRect);

    cv::Mat picture = dimmed(firstFrame, true, kHeatmapDimming);
    cv::Mat blended;
    cv::addWeighted(colourPixels, kHeatmapOpacity, picture, 1.0 - kHeatmapOpacity, 0.0, blended);
    blended.copyTo(picture, shownPixels);
    outlineRegions(picture, result.regions);

    const bool seconds = std::isfinite(result.fps) && result.fps > 0;
    const cv::Mat bar = colourBar(size.height, top, seconds ? "s" : "sampled frames", size);
    cv::Mat whole;
    cv::hconcat(picture, bar, whole);
    return whole;
}

cv::Mat trajectoriesPicture(const Result& result, const cv::Mat& firstFrame) {
    CV_Assert(firstFrame.type() == CV_8UC3 && !firstFrame.empty());
    cv::Mat picture = dimmed(firstFrame, false, kTrajectoriesDimming);
    outlineRegions(picture, result.regions);
    const int thickness = lineThickness(picture.size());
    // Points in sixteenths of a pixel, so that the smoothed lines pass through the centroids
    // themselves rather than the nearest pixel.
    constexpr int kShift = 4;
    const auto at = [](const Trajectory& t) {
        return cv::Point(static_cast<int>(std::lround(t.x * (1 << kShift))),
                         static_cast<int>(std::lround(t.y * (1 << kShift))));
    };
    std::vector<cv::Point> line;
    for (const std::vector<std::size_t>& path : pathsOf(result.trajectories)) {
        const Trajectory& last = result.trajectories[path.back()];
        const cv::Scalar colour = identityBGR(last.id);
        line.clear();
        for (std::size_t k : path)
            line.push_back(at(result.trajectories[k]));
        cv::polylines(picture, line, false, colour, thickness, cv::LINE_AA, kShift);
        // Each path ends in a dot where the object was seen last, as the window's trails end
        // at the object: so an object that never moved, or was seen once, shows too.
        cv::circle(picture, at(last), (thickness + 1) << kShift, colour, cv::FILLED, cv::LINE_AA,
                   kShift);
    }
    return picture;
}

void detail::writePictures(const Result& result, const cv::Mat& firstFrame, FileSyncer& syncer) {
    const fs::path folder(result.runFolder);
    const struct {
        const char* name;
        const char* failure;
        cv::Mat (*draw)(const Result&, const cv::Mat&);
    } pictures[] = {
        {"heatmap.png", "Failed to save heatmap", analysis::heatmapPicture},
        {"trajectories.png", "Failed to save trajectories picture", trajectoriesPicture}};
    for (const auto& p : pictures) {
        const std::string path = (folder / p.name).string();
        writeEncodedImage(path, encodeImage(path, p.draw(result, firstFrame), p.failure), p.failure,
                          syncer);
    }
}

} // namespace analysis

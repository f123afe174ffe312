// Settings and region validation, and the id for a new region. Pure functions: they read their
// arguments, keep nothing and may run on any thread. The first failing rule ends the check.
#include <cmath>
#include <stdexcept>
#include <string>

#include "analysis/analysis.h"
#include "analysis/internal.h"

namespace analysis {

namespace detail {

void validateSettings(const Settings& s) {
    if (s.source != ColorRange && s.source != BackgroundModel)
        throw std::runtime_error("Unknown detection source.");
    if (s.startFrame < 0 || s.frameStep < 1)
        throw std::runtime_error("Start frame must be nonnegative; frame step must be positive.");
    // -0.0 < 0 is false, so a negative zero passes like 0.
    if (!std::isfinite(s.minArea) || s.minArea < 0)
        throw std::runtime_error("Minimum area must be nonnegative.");
    if (!std::isfinite(s.matchDistance) || !(s.matchDistance > 0) || s.maxLostFrames < 0)
        throw std::runtime_error("Invalid tracking distance or lost timeout.");

    const double limits[3] = {179, 255, 255};
    for (int c = 0; c < 3; ++c) {
        const double lo = s.hsvLower[c];
        const double hi = s.hsvUpper[c];
        if (!std::isfinite(lo) || !std::isfinite(hi) || lo < 0 || hi > limits[c] || lo > hi)
            throw std::runtime_error("HSV bounds must be ordered and within their valid ranges.");
    }

    // Checked whatever the source, so a project never holds a broken training range.
    const BackgroundSettings& b = s.background;
    if ((b.algorithm != MOG2 && b.algorithm != KNN) || b.fromFrame < 0 ||
        b.toFrame < b.fromFrame || b.history < 1 || !std::isfinite(b.threshold) ||
        !(b.threshold > 0))
        throw std::runtime_error("Invalid background calibration settings.");

    if (s.morphology.size() > static_cast<size_t>(kMaxMorphologySteps))
        throw std::runtime_error("Use at most 32 mask operations.");
    for (const MorphStep& step : s.morphology) {
        if (step.operation < 0 || step.operation > 6 || step.shape < 0 || step.shape > 2 ||
            step.size < 1 || step.size > 99 || step.iterations < 1 || step.iterations > 20)
            throw std::runtime_error("Invalid mask operation.");
    }

    // None is 0 with no unit; anything else is a whole scale, so that a unit never stands without
    // its number nor a number without its unit.
    const Scale& scale = s.scale;
    if (scale.pixelsPerUnit != 0 || !scale.unit.empty()) {
        if (!std::isfinite(scale.pixelsPerUnit) || !(scale.pixelsPerUnit > 0))
            throw std::runtime_error("Scale must be a positive number of pixels per unit.");
        if (!knownUnit(scale.unit))
            throw std::runtime_error("Scale unit must be mm, cm, m or in.");
    }
}

bool knownUnit(const std::string& unit) {
    return unit == "mm" || unit == "cm" || unit == "m" || unit == "in";
}

} // namespace detail

void validate(const Settings& settings, const std::vector<Region>& regions, int frameCount,
              cv::Size frameSize) {
    detail::validateSettings(settings);
    if (frameCount < 1 || frameSize.width < 1 || frameSize.height < 1)
        throw std::runtime_error("Video has no readable frames.");
    if (settings.startFrame >= frameCount)
        throw std::runtime_error("Start frame is beyond the end of the video.");
    if (settings.source == BackgroundModel && settings.background.toFrame >= frameCount)
        throw std::runtime_error("Background calibration extends beyond the video.");
    if (regions.size() > static_cast<size_t>(kMaxRegions))
        throw std::runtime_error("Use at most " + std::to_string(kMaxRegions) +
                                 " analysis regions.");

    for (size_t i = 0; i < regions.size(); ++i) {
        const Region& r = regions[i];
        bool duplicate = false;
        for (size_t j = 0; j < i; ++j)
            duplicate = duplicate || regions[j].id == r.id;
        if (r.id < 1 || duplicate)
            throw std::runtime_error("Region IDs must be positive and unique.");
        // Compared in subtracted form so that no sum can overflow.
        const bool inside = r.width >= 1 && r.height >= 1 && r.x >= 0 && r.y >= 0 &&
                            r.width <= frameSize.width - r.x && r.height <= frameSize.height - r.y;
        if (!inside)
            throw std::runtime_error("Region " + std::to_string(r.id) + " is outside the video.");
    }
}

int nextRegionId(const std::vector<Region>& regions) {
    int candidate = 1;
    for (size_t i = 0; i < regions.size();) {
        if (regions[i].id == candidate) {
            ++candidate;
            i = 0;
        } else {
            ++i;
        }
    }
    return candidate;
}

} // namespace analysis

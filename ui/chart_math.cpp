// The chart layer's maths, callable without a window: data/screen transforms, fitting an axis to
// data, zooming about an anchor, tick steps and labels, and counting values into histogram bins.
#include "ui/chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace chart {

double toScreen(double value, Range range, double p0, double p1) {
    const double size = range.size();
    if (size == 0.0)
        return p0;
    return p0 + (value - range.min) / size * (p1 - p0);
}

double toData(double position, Range range, double p0, double p1) {
    if (p1 == p0)
        return range.min;
    return range.min + (position - p0) / (p1 - p0) * range.size();
}

Range fitRange(double lo, double hi) {
    if (!(hi > lo))
        return Range{lo - 0.5, lo + 0.5};
    return Range{lo, hi};
}

Range oneValueRange(double value) {
    const double half = std::max(std::abs(value) * 0.1, 5.0);
    return Range{value - half, value + half};
}

Range zoomRange(Range range, double anchor, double factor) {
    return Range{anchor - (anchor - range.min) * factor, anchor + (range.max - anchor) * factor};
}

double niceStep(double span, int target) {
    if (!(span > 0.0) || !std::isfinite(span) || target < 1)
        return 1.0;
    const double raw = span / target;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    const double fraction = raw / magnitude; // 1 <= fraction < 10
    double nice = 10.0;
    if (fraction < 1.5)
        nice = 1.0;
    else if (fraction < 3.0)
        nice = 2.0;
    else if (fraction < 7.0)
        nice = 5.0;
    return nice * magnitude;
}

std::vector<double> niceTicks(Range range, int target) {
    std::vector<double> ticks;
    const double step = niceStep(range.size(), target);
    if (!(range.size() > 0.0) || !std::isfinite(range.min) || !std::isfinite(range.max))
        return ticks;
    // Multiples of the step, computed from an integer index so that no error piles up.
    const double first = std::ceil(range.min / step - 1e-9);
    for (double k = first; k * step <= range.max + step * 1e-9 && ticks.size() < 1000; k += 1.0) {
        const double value = k * step;
        ticks.push_back(std::abs(value) < step * 1e-9 ? 0.0 : value);
    }
    return ticks;
}

std::vector<double> spacedTicks(double min, double max, int count) {
    std::vector<double> ticks;
    if (count < 1)
        return ticks;
    if (count == 1) {
        ticks.push_back(min);
        return ticks;
    }
    for (int i = 0; i < count; ++i)
        ticks.push_back(min + (max - min) * i / (count - 1));
    return ticks;
}

std::string tickLabel(double value) {
    if (value == 0.0)
        value = 0.0; // no "-0"
    char text[64];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

Bins binValues(const float* values, int count, int bins, Range range) {
    Bins out;
    if (bins < 1)
        return out;
    if (range.min == 0.0 && range.max == 0.0) {
        double lo = std::numeric_limits<double>::infinity();
        double hi = -lo;
        for (int i = 0; i < count; ++i) {
            if (!std::isfinite(values[i]))
                continue;
            lo = std::min(lo, static_cast<double>(values[i]));
            hi = std::max(hi, static_cast<double>(values[i]));
        }
        range = lo <= hi ? Range{lo, hi} : fitRange(0.0, 0.0);
    }
    if (range.max == range.min) {
        // Equal values: bins over no width would each be nothing wide, and a unit around them
        // split into bins would make a bar that has nothing to do with the data's scale. One bin
        // of no width keeps the value; the plot decides how wide its bar is drawn.
        out.edges.assign(2, range.min);
        out.counts.assign(1, 0.0);
        for (int i = 0; i < count; ++i)
            if (values[i] == range.min)
                out.counts[0] += 1.0;
        return out;
    }
    // A reversed range, or one with a NaN end, has no bins to count into: one unit centred on its
    // start instead.
    if (!(range.max > range.min))
        range = fitRange(range.min, range.min);
    const double width = range.size() / bins;
    out.edges.resize(bins + 1);
    for (int b = 0; b <= bins; ++b)
        out.edges[b] = range.min + width * b;
    out.edges[bins] = range.max;
    out.counts.assign(bins, 0.0);
    for (int i = 0; i < count; ++i) {
        const double v = values[i];
        if (!(v >= range.min && v <= range.max))
            continue;
        const int b = std::clamp(static_cast<int>((v - range.min) / width), 0, bins - 1);
        out.counts[b] += 1.0;
    }
    return out;
}

// Where no histogram has bins to go by, one-value bars are this fraction of the span their values
// fit to, about the bars of a histogram of 30 bins over them.
constexpr double kOneValueShare = 1.0 / 30.0;

double oneValueWidth(const std::vector<const Bins*>& histograms) {
    double widest = 0.0;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (const Bins* bins : histograms) {
        if (bins->counts.empty())
            continue;
        if (bins->oneValue()) {
            lo = std::min(lo, bins->edges[0]);
            hi = std::max(hi, bins->edges[0]);
        } else {
            for (size_t b = 0; b + 1 < bins->edges.size(); ++b)
                widest = std::max(widest, bins->edges[b + 1] - bins->edges[b]);
        }
    }
    if (widest > 0.0)
        return widest;
    if (lo <= hi)
        return (oneValueRange(hi).max - oneValueRange(lo).min) * kOneValueShare;
    return 0.0;
}

Range barSpan(const Bins& bins, int bin, double barScale, double oneValueWidth) {
    const double left = bins.edges[bin], right = bins.edges[bin + 1];
    const double mid = (left + right) * 0.5;
    const double half = (bins.oneValue() ? oneValueWidth : right - left) * barScale * 0.5;
    return Range{mid - half, mid + half};
}

} // namespace chart

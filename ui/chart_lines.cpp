// Lines and dots drawn as what the plot's pixels can show: per pixel column, a line's lowest to
// highest stroke and its joins, and one dot per pixel, level runs of dots merged into bars. They
// are made as shapes first, which endPlot paints (and keeps, for a prepared series).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "ui/chart_internal.h"

namespace chart::detail {

namespace {

// Lines and dots both draw what the plot's pixels can show. A line draws, in every pixel column
// holding several samples, one stroke from the column's lowest to its highest sample (the stroke
// its samples make there) and the joins from the previous column's last sample to its first and
// from its last to the next column's first. Beyond the plot's sides only the first and last sample
// of each run count (the joins into the plot). Dots are drawn once per pixel, at the first sample
// landing on it. A column holding one sample draws it exactly as it is, so zoomed in every sample
// shows. Prepared, ordered series find the columns' samples through their trees; other data visits
// every sample. Both make shapes first, which endPlot paints (and keeps, for a series).

// The pixel column or row of a screen coordinate (one inside the plot's margins).
std::int64_t pixelOf(float p) {
    return static_cast<std::int64_t>(std::floor(p));
}

// The first index in [lo, hi) where `past` holds (it holds from some index on), else hi.
template <typename Past> int firstWhere(int lo, int hi, Past past) {
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (past(mid))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// Where the samples of one pixel column end: the first index in (i, end) whose column is beyond
// `column`, else end. Galloping first, so a short column costs a few steps whatever the series'
// length.
template <typename ColumnOf> int columnEnd(int i, int end, std::int64_t column, ColumnOf columnOf) {
    int inside = i; // known to be in the column
    for (int step = 1;; step = step > (end - i) / 2 ? end - i : step * 2) {
        const int probe = step < end - i ? i + step : end;
        if (probe == end || columnOf(probe) > column)
            return firstWhere(inside + 1, probe, [&](int k) { return columnOf(k) > column; });
        inside = probe;
    }
}

// Strokes segments between the points it is moved to; a lifted pen starts afresh. Segment by
// segment: a joined polyline grows long miter spikes where a count jumps up and straight back.
// A level segment that goes on level to the right grows instead of starting another: the pieces
// would butt together into exactly the pixels of the whole.
struct Pen {
    Drawing& out;
    float weight;
    bool down = false;
    ImVec2 last{0.0f, 0.0f};
    bool pending = false; // a stroke from `from` to `last` not drawn yet
    ImVec2 from{0.0f, 0.0f};
    void to(ImVec2 p) {
        if (down) {
            const bool level = pending && from.y == last.y && p.y == last.y;
            if (!(level && from.x <= last.x && last.x <= p.x)) {
                flush();
                from = last;
                pending = true;
            }
        }
        last = p;
        down = true;
    }
    void flush() {
        if (pending)
            stroke(from, last);
        pending = false;
    }
    void lift() {
        flush();
        down = false;
    }
    // Goes on from `p` without a stroke to it.
    void jump(ImVec2 p) {
        flush();
        last = p;
        down = true;
    }
    // A stroke of its own, the pen staying where it is.
    void stroke(ImVec2 a, ImVec2 b) {
        out.shapes.push_back(Shape{Shape::Stroke, a, b});
        ++out.segments;
    }
};

// The samples of one pixel column, or of a run beyond one side of the plot.
constexpr std::int64_t kLeftOfPlot = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kRightOfPlot = std::numeric_limits<std::int64_t>::max();
struct Column {
    std::int64_t key = 0;
    int first = 0, last = 0, low = 0, high = 0; // sample indices
};

// A column's part of a line. One sample: the line goes on to it. Several: the line joins the
// first sample, one stroke runs from the lowest sample to the highest (every sample of the column
// lies between the two and within a pixel of the stroke), and the line goes on from the last
// sample. Beyond the plot's sides only the first and the last sample count.
void stroke(Pen& pen, const Column& c, const double* xs, const double* ys, const Screen& s) {
    const auto at = [&](int i) { return ImVec2(s.sx(xs[i]), s.sy(ys[i])); };
    pen.to(at(c.first));
    if (c.last == c.first)
        return;
    const bool level = ys[c.low] == ys[c.high];
    if (c.key == kLeftOfPlot || c.key == kRightOfPlot || level) {
        pen.to(at(c.last));
        return;
    }
    pen.stroke(at(c.low), at(c.high));
    pen.jump(at(c.last));
}

// Columns are taken this far beyond the data area's sides: a line's width reaches into it.
float lineMargin(float weight) {
    return weight + 1.0f;
}

// A line over any samples; a non-finite value breaks it.
void drawLine(Pen& pen, const double* xs, const double* ys, int count, const Screen& s) {
    const float left = s.area.Min.x - lineMargin(pen.weight);
    const float right = s.area.Max.x + lineMargin(pen.weight);
    Column c;
    bool open = false;
    for (int i = 0; i < count; ++i) {
        if (!std::isfinite(xs[i]) || !std::isfinite(ys[i])) {
            if (open)
                stroke(pen, c, xs, ys, s);
            open = false;
            pen.lift();
            continue;
        }
        const float p = s.sx(xs[i]);
        const std::int64_t key = p < left ? kLeftOfPlot : p > right ? kRightOfPlot : pixelOf(p);
        if (open && key == c.key) {
            c.last = i;
            if (ys[i] < ys[c.low])
                c.low = i;
            if (ys[i] > ys[c.high])
                c.high = i;
            continue;
        }
        if (open)
            stroke(pen, c, xs, ys, s);
        c = Column{key, i, i, i, i};
        open = true;
    }
    if (open)
        stroke(pen, c, xs, ys, s);
    pen.lift();
}

// The same line over an ordered series, column by column through its trees.
void drawLine(Pen& pen, const Series& series, const Screen& s) {
    const double* xs = series.xs();
    const double* ys = series.ys();
    const int count = series.size();
    const float left = s.area.Min.x - lineMargin(pen.weight);
    const float right = s.area.Max.x + lineMargin(pen.weight);
    const auto columnOf = [&](int k) { return pixelOf(s.sx(xs[k])); };
    const int begin = firstWhere(0, count, [&](int k) { return !(s.sx(xs[k]) < left); });
    const int end = firstWhere(begin, count, [&](int k) { return s.sx(xs[k]) > right; });
    if (begin > 0)
        stroke(pen, Column{kLeftOfPlot, 0, begin - 1, 0, 0}, xs, ys, s);
    for (int i = begin; i < end;) {
        const std::int64_t key = columnOf(i);
        const int next = columnEnd(i, end, key, columnOf);
        Column c{key, i, next - 1, i, i};
        if (next - i > 1) {
            c.low = series.lowest(i, next);
            c.high = series.highest(i, next);
        }
        stroke(pen, c, xs, ys, s);
        i = next;
    }
    if (end < count)
        stroke(pen, Column{kRightOfPlot, end, count - 1, end, end}, xs, ys, s);
    pen.lift();
}

// Dots of one radius, and the band of screen positions whose dots can show. Dots on one level
// (the same y) in neighbouring pixel columns overlap into a bar with round ends, and are drawn as
// that: one outline round both end dots. One pixel apart, or two, the dots' outline differs from
// the bar's by less than a fifth of a pixel.
struct Dots {
    Drawing& out;
    float radius;
    ImRect band; // the data area grown by the radius

    // A level run of dots in neighbouring columns, one per pixel row of the band.
    struct Run {
        bool open = false;
        float y = 0.0f, x0 = 0.0f, x1 = 0.0f; // centres of its first and last dot
        std::int64_t column = 0;              // pixel column of its last dot
    };
    std::vector<Run> runs;
    std::int64_t firstRow = 0;

    Dots(Drawing& out, float radius, ImRect band)
        : out(out), radius(radius), band(band),
          runs(static_cast<std::size_t>(pixelOf(band.Max.y) - pixelOf(band.Min.y) + 1)),
          firstRow(pixelOf(band.Min.y)) {}

    bool shows(ImVec2 p) const {
        return !(p.x < band.Min.x || p.x > band.Max.x || p.y < band.Min.y || p.y > band.Max.y);
    }
    // A dot that shows, the first on its pixel.
    void at(ImVec2 p) {
        ++out.markers;
        const std::int64_t column = pixelOf(p.x);
        Run& run = runs[static_cast<std::size_t>(pixelOf(p.y) - firstRow)];
        if (run.open && run.y == p.y && run.column + 1 == column && p.x >= run.x1) {
            run.x1 = p.x;
            run.column = column;
            return;
        }
        close(run);
        run = Run{true, p.y, p.x, p.x, column};
    }
    void close(Run& run) {
        if (!run.open)
            return;
        run.open = false;
        if (run.x1 == run.x0)
            out.shapes.push_back(Shape{Shape::Dot, ImVec2(run.x0, run.y), ImVec2(run.x0, run.y)});
        else
            out.shapes.push_back(Shape{Shape::Bar, ImVec2(run.x0, run.y), ImVec2(run.x1, run.y)});
    }
    void finish() {
        for (Run& run : runs)
            close(run);
    }
};

// Dots over any samples: one per pixel, remembered in a bitmap of the band.
void drawDots(Dots& dots, const double* xs, const double* ys, int count, const Screen& s) {
    const std::int64_t x0 = pixelOf(dots.band.Min.x), y0 = pixelOf(dots.band.Min.y);
    const std::int64_t columns = pixelOf(dots.band.Max.x) - x0 + 1;
    const std::int64_t rows = pixelOf(dots.band.Max.y) - y0 + 1;
    std::vector<bool> taken(static_cast<std::size_t>(columns * rows), false);
    for (int i = 0; i < count; ++i) {
        if (!std::isfinite(xs[i]) || !std::isfinite(ys[i]))
            continue;
        const ImVec2 p(s.sx(xs[i]), s.sy(ys[i]));
        if (!dots.shows(p))
            continue;
        const std::size_t bit =
            static_cast<std::size_t>((pixelOf(p.y) - y0) * columns + (pixelOf(p.x) - x0));
        if (taken[bit])
            continue;
        taken[bit] = true;
        dots.at(p);
    }
    dots.finish();
}

// The dots of one column [begin, end) of an ordered series: the trees' nodes are visited in
// sample order, and a node whose samples all land on one pixel row inside the band gives its
// first sample's dot (unless that row has one already); nodes wholly outside the band give none.
struct ColumnDots {
    const Series& series;
    const Screen& s;
    Dots& dots;
    std::int64_t column = 0;         // the pixel column being drawn
    std::vector<std::int64_t> dotAt; // per pixel row of the band: the last column with its dot
    void node(int v) {
        const double* ys = series.ys();
        const float top = s.sy(ys[SeriesAccess::high(series, v)]);
        const float bottom = s.sy(ys[SeriesAccess::low(series, v)]);
        if (bottom < dots.band.Min.y || top > dots.band.Max.y)
            return;
        const bool inside = top >= dots.band.Min.y && bottom <= dots.band.Max.y;
        if (inside && pixelOf(top) == pixelOf(bottom)) {
            std::int64_t& last = dotAt[static_cast<std::size_t>(pixelOf(top) - dots.firstRow)];
            if (last == column)
                return;
            last = column;
            const int k = firstSample(v);
            dots.at(ImVec2(s.sx(series.xs()[k]), s.sy(ys[k])));
            return;
        }
        // A lone sample is inside the band or wholly outside it, so only nodes above the leaves
        // come here.
        node(2 * v);
        node(2 * v + 1);
    }
    int firstSample(int v) const {
        int level = 0;
        while ((2 << level) <= v)
            ++level;
        const int span = SeriesAccess::leaves(series) >> level;
        return (v - (1 << level)) * span;
    }
    void range(int begin, int end) {
        // The nodes covering [begin, end), left ones in order, right ones collected backwards.
        const int leaves = SeriesAccess::leaves(series);
        int right[64];
        int rights = 0;
        for (int l = begin + leaves, r = end + leaves; l < r; l /= 2, r /= 2) {
            if (l & 1)
                node(l++);
            if (r & 1)
                right[rights++] = --r;
        }
        while (rights > 0)
            node(right[--rights]);
    }
};

void drawDots(Dots& dots, const Series& series, const Screen& s) {
    const double* xs = series.xs();
    const int count = series.size();
    const auto columnOf = [&](int k) { return pixelOf(s.sx(xs[k])); };
    const int begin = firstWhere(0, count, [&](int k) { return !(s.sx(xs[k]) < dots.band.Min.x); });
    const int end = firstWhere(begin, count, [&](int k) { return s.sx(xs[k]) > dots.band.Max.x; });
    ColumnDots column{
        series, s, dots, 0,
        std::vector<std::int64_t>(dots.runs.size(), std::numeric_limits<std::int64_t>::min())};
    for (int i = begin; i < end;) {
        column.column = columnOf(i);
        const int next = columnEnd(i, end, column.column, columnOf);
        column.range(i, next);
        i = next;
    }
    dots.finish();
}

} // namespace

// Paints shapes in one colour: strokes of `weight`, dots and bars of `radius`.
void paint(ImDrawList* list, const Drawing& drawing, ImU32 color, float weight, float radius) {
    for (const Shape& shape : drawing.shapes) {
        switch (shape.kind) {
        case Shape::Stroke:
            list->AddLine(shape.a, shape.b, color, weight);
            break;
        case Shape::Dot:
            list->AddCircleFilled(shape.a, radius, color);
            break;
        case Shape::Bar:
            // One outline: the left half of the first dot, bottom round to top, then the right
            // half of the last one. Both halves take the corners of the dots' own outline.
            list->PathArcToFast(shape.a, radius, 3, 9);
            list->PathArcToFast(shape.b, radius, 9, 15);
            list->PathFillConvex(color);
            break;
        }
    }
}

void lineShapes(Drawing& out, float weight, const double* xs, const double* ys, int count,
                const Screen& s) {
    Pen pen{out, weight};
    drawLine(pen, xs, ys, count, s);
}

void lineShapes(Drawing& out, float weight, const Series& series, const Screen& s) {
    Pen pen{out, weight};
    drawLine(pen, series, s);
}

void dotShapes(Drawing& out, float radius, ImRect band, const double* xs, const double* ys,
               int count, const Screen& s) {
    Dots dots(out, radius, band);
    drawDots(dots, xs, ys, count, s);
}

void dotShapes(Drawing& out, float radius, ImRect band, const Series& series, const Screen& s) {
    Dots dots(out, radius, band);
    drawDots(dots, series, s);
}

} // namespace chart::detail

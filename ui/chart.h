// The chart layer: small line, scatter and histogram plots drawn on Dear ImGui's draw lists.
// A plot is opened with beginPlot, set up (axis labels, limits, ticks), filled with items and
// closed with endPlot, which lays it out, handles the mouse and draws it. Each plot keeps its axis
// ranges and hidden legend entries by id for the program's run (between createContext and
// destroyContext). It knows nothing of panels or of the program's data; interface thread only.
// The maths (ticks, bins, fitting, data/screen transforms) is plain functions below.
// Lines and dots cost what the plot's pixels hold, not what the data holds: where several samples
// fall on one pixel column, a line draws what the eye sees there (the column's lowest and highest
// value and the joins to its neighbours) and the dots one per distinct pixel.
// Where Dear ImGui's OpenGL 3 renderer draws the frames, a plot's data area (its background, grid
// and items) is rendered once into a texture of its own, and while nothing it shows changes, later
// frames draw just that texture: a still plot costs the same whatever its items hold. Elsewhere
// (no renderer, as in tests that run Dear ImGui alone) plots are drawn directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <imgui.h>

namespace chart {

// ---------------------------------------------------------------------------------------------
// Maths, callable without a window
// ---------------------------------------------------------------------------------------------

// A closed interval of data values.
struct Range {
    double min = 0.0;
    double max = 0.0;
    double size() const { return max - min; }
    bool operator==(const Range&) const = default;
};

// Where `value` lands on a screen span whose ends p0 and p1 show range.min and range.max (p1 may
// be below p0, as on a y axis whose screen coordinates grow downwards).
double toScreen(double value, Range range, double p0, double p1);
// The inverse of toScreen.
double toData(double position, Range range, double p0, double p1);

// The range an axis fits to data spanning lo..hi: exactly that span, or one unit centred on the
// value when the data has no width (a single point, or equal values).
Range fitRange(double lo, double hi);

// The span an axis fits a histogram of one value to: centred on the value, a fifth of its size
// wide and at least 10 units, so that the ticks fall on round numbers of the value's own size
// (1521 gives 1368.9..1673.1, ticked every 50) rather than on tenths of one unit.
Range oneValueRange(double value);

// `range` scaled by `factor` (below 1 zooms in) about `anchor`, which stays where it is.
Range zoomRange(Range range, double anchor, double factor);

// A "nice" tick step (1, 2 or 5 times a power of ten) giving about `target` intervals over a
// span; 1 for an empty or invalid span.
double niceStep(double span, int target);
// The multiples of niceStep(range, target) that lie inside the range, ascending.
std::vector<double> niceTicks(Range range, int target);
// `count` ticks from min to max, both included, evenly spaced (one tick at min when count is 1).
std::vector<double> spacedTicks(double min, double max, int count);
// The text shown under a tick: the shortest decimal ("%g" with up to 10 significant digits),
// with -0 shown as 0.
std::string tickLabel(double value);

// A histogram: bins + 1 edges ascending, and the number of values in each bin. A value on an
// inner edge counts in the bin to its right; the largest value counts in the last bin. A
// histogram of one value (every value equal) is one bin of no width, both edges on the value.
struct Bins {
    std::vector<double> edges;
    std::vector<double> counts;
    bool oneValue() const { return edges.size() == 2 && edges[0] == edges[1]; }
};
// Counts `values` into `bins` equal bins over `range`, or over the values' own smallest to
// largest value when the range is (0, 0). A range of no width (equal values, one value, or a
// given range whose ends are equal) gives one bin of no width there, holding the values equal to
// it: a plot draws its bar with a width of its own (see barSpan). No values at all give `bins`
// empty bins over one unit centred on 0. Values outside the range and NaNs are not counted.
Bins binValues(const float* values, int count, int bins, Range range = {});

// The width a plot gives the bar of a histogram of one value, from all the plot's histograms:
// the widest bin of those that have a width, so that such a bar looks like a bin beside them;
// where none has, a thirtieth of the span that the one-value histograms' values fit to (from the
// lowest value's oneValueRange to the highest's), about the bars of a histogram of 30 bins over
// them. 0 when there is no histogram.
double oneValueWidth(const std::vector<const Bins*>& histograms);
// The data span of the bar of bin `bin`: the bin scaled by `barScale` about its middle, or, in a
// histogram of one value, `oneValueWidth` scaled by `barScale` centred on the value.
Range barSpan(const Bins& bins, int bin, double barScale, double oneValueWidth);

// Samples prepared once for a plot drawn over many frames (a run's series, say). The values are
// copied. When the x values ascend and every value is finite, the samples are also indexed by
// their lowest and highest y over every power-of-two stretch, so that a plot finds what each of
// its pixel columns shows without visiting every sample: drawing one then costs about the plot's
// width, however many samples there are. Other data draws the same picture, visiting every
// sample each frame. Immutable once made.
class Series {
public:
    Series() = default;
    Series(const double* xs, const double* ys, int count);

    int size() const { return static_cast<int>(xs_.size()); }
    const double* xs() const { return xs_.data(); }
    const double* ys() const { return ys_.data(); }
    // x ascending (equal neighbours allowed) and every x and y finite: the indexed path applies.
    bool ordered() const { return ordered_; }
    // The span of the finite samples on each axis; false when there is none.
    bool extent(Range& x, Range& y) const;
    // Index of the lowest / highest y in [begin, end), the first one where several are equal;
    // only for ordered() series and 0 <= begin < end <= size().
    int lowest(int begin, int end) const;
    int highest(int begin, int end) const;
    // Tells this series' samples from any other's: every series made gets its own (copies keep
    // it, as they hold the same samples); 0 for an empty default one.
    std::uint64_t id() const { return id_; }

private:
    std::uint64_t id_ = 0;
    std::vector<double> xs_, ys_;
    bool ordered_ = false;
    bool hasExtent_ = false;
    Range xExtent_, yExtent_;
    // Two trees over the samples, leaves_ leaves (a power of two, at least size()) and the root
    // at 1: node v holds the index of the lowest (highest) y under it, -1 under padding alone.
    int leaves_ = 0;
    std::vector<std::int32_t> low_, high_;

    friend struct SeriesAccess; // the drawing code walks the trees
};

// ---------------------------------------------------------------------------------------------
// Plots
// ---------------------------------------------------------------------------------------------

// The plot context; the application creates it right after Dear ImGui's and destroys it right
// before, while the OpenGL context that plots were drawn in is still current (it holds their
// pictures' textures). Calling createContext again starts afresh.
void createContext();
void destroyContext();

// Whether plots keep pictures of their data areas where the OpenGL 3 renderer runs (on by
// default); off, every plot is drawn directly, vertex by vertex, every frame.
void setPictures(bool keep);

enum Axis : int { X = 0, Y = 1 };

// Item flags.
enum ItemFlags : int {
    ItemNone = 0,
    ItemNoLegend = 1, // drawn, but not listed in the legend
};

// Opens a plot titled `title` (its id too; text after "##" is not shown) of `size` pixels, where
// a size of 0 or less takes the space available (width) or 300 pixels (height). Returns false
// when the plot is not visible; endPlot is then not called.
bool beginPlot(const char* title, ImVec2 size = ImVec2(-1.0f, 0.0f));
// Axis labels (either may be null or empty).
void setupAxes(const char* xLabel, const char* yLabel);
// Limits of an axis: with ImGuiCond_Always every frame; with any other condition only when the
// plot is created (its first beginPlot of the program's run). An axis that gets no limits on
// creation fits the data of that first frame.
void setupAxisLimits(Axis axis, double min, double max, ImGuiCond cond = ImGuiCond_Once);
// Ticks of an axis for this frame: `count` evenly spaced values from min to max, labelled with
// their numbers. Axes without them get nice ticks.
void setupAxisTicks(Axis axis, double min, double max, int count);

// How the readout names the bar under the pointer: the measure on the x axis and its unit, and
// the noun of the count in its two forms, as in "Region 1: area 1500 to 1550 px², 12 detections"
// or, for a histogram of one value, "Region 1: area 1521 px², 1 detection". Without it the readout
// of a bar gives the numbers alone ("Region 1: 1500 to 1550, 12").
void setupBarReadout(const char* measure, const char* unit, const char* countOne,
                     const char* countMany);

// Style of the next item only.
void setNextLineStyle(ImVec4 color, float weight = 1.0f);
void setNextMarkerStyle(float radius, ImVec4 fill);
void setNextFillStyle(ImVec4 color, float alpha = 1.0f);

// Items. `label` is the legend text (text after "##" is not shown; nothing before "##" means not
// listed). Items sharing a shown label share one legend entry and are hidden together. The data
// is read until endPlot, so it must live until then.
void plotLine(const char* label, const double* xs, const double* ys, int count,
              int flags = ItemNone);
void plotScatter(const char* label, const double* xs, const double* ys, int count,
                 int flags = ItemNone);
// A histogram's bars are drawn for its bins with a count above 0. A histogram of one value draws
// one bar as wide as a bin of the plot's other histograms (see oneValueWidth), centred on the
// value. While the pointer rests on a bar, the readout gives its label, its bin (or its one
// value, since that bar's width is not the data's) and its count in place of the pointer's
// coordinates (see setupBarReadout). For fitting, a one-value bar spans its oneValueRange, and the
// tallest bar takes a tenth more, so that it stays clear of the top edge.
void plotHistogram(const char* label, const float* values, int count, int bins,
                   double barScale = 1.0, Range range = {}, int flags = ItemNone);
// The same items over prepared data: a Series (which must live until endPlot; a plot keeps the
// shapes it drew for a series while its view stays, and only paints them again), or bins already
// counted with binValues (copied).
void plotLine(const char* label, const Series& series, int flags = ItemNone);
void plotScatter(const char* label, const Series& series, int flags = ItemNone);
void plotHistogram(const char* label, const Bins& bins, double barScale = 1.0,
                   int flags = ItemNone);

// Lays the plot out, handles the mouse (wheel zoom about the cursor, drag to pan, double-click
// to fit, legend clicks) and draws it.
void endPlot();

// A screen rectangle in pixels.
struct Box {
    ImVec2 min{0.0f, 0.0f};
    ImVec2 max{0.0f, 0.0f};
    bool contains(ImVec2 p) const {
        return p.x >= min.x && p.y >= min.y && p.x < max.x && p.y < max.y;
    }
    ImVec2 center() const { return ImVec2((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f); }
};

// What a plot keeps between frames and what it drew last; for tests and for callers that need
// the plot's geometry.
struct PlotState {
    std::string title; // as given to beginPlot
    Range x{0.0, 1.0}; // axis ranges in data units
    Range y{0.0, 1.0};
    std::vector<std::string> hidden; // shown labels of the items switched off in the legend
    // Of the last frame drawn:
    Box frame; // the whole plot
    Box area;  // the data area inside the axes
    std::vector<double> xTicks, yTicks;
    std::vector<std::string> legend; // entries, top to bottom
    std::vector<Box> legendRows;     // their clickable rows
    int drawnItems = 0;              // items drawn (visible ones)
    int drawnSegments = 0;           // line segments of the items drawn
    int drawnMarkers = 0;            // scatter dots of the items drawn
    // The bars of the histograms drawn, in the order drawn (by item, then by bin).
    struct Bar {
        std::string label; // the histogram's shown label
        Box box;           // on screen, unclipped
    };
    std::vector<Bar> bars;
    std::string readout; // the readout text shown in the data area; "" when none
    // The data area's picture (background, grid and items, rendered into a texture):
    bool pictured = false;    // the last frame drew the data area from its picture
    int pictureRenders = 0;   // times the picture was rendered (once per change of what it shows)
    int pictureVertices = 0;  // vertices its last rendering drew
    int lastFrame = -1;       // Dear ImGui frame count when it was last drawn
    bool initialized = false; // drawn at least once: creation-time limits are spent
    bool dragging = false;    // a pan that began inside the data area is under way
};
// The state of the plot with this title drawn most recently; null when there is none.
const PlotState* findPlot(const char* title);

} // namespace chart

// The chart layer: its maths as tables (transforms, fitting, zoom, ticks, histogram bins), and
// plots driven in-process through Dear ImGui with injected mouse input (limits on creation,
// fitting, wheel zoom about the cursor, drag to pan, double-click fit, legend clicks; the bar of a
// histogram of one value, as wide as its neighbours' bins, and its readout). Long series: what they
// add to the draw list is bounded by the plot's width, prepared and plain samples draw the same,
// zoomed in every sample has its dot, and rendered for real (OpenGL under Xvfb) the picture is the
// one every sample drawn one by one gives. Pictures: a plot drawn through the texture of its data
// area looks as the direct drawing does, follows every change in the frame it happens (a one-value
// bar's width too), and a still one draws the same few vertices whatever its series hold.
#include "ui/chart.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/support/gl_window.h"
#include "tests/ui/frame_harness.h"
#include "tests/ui/real_frame.h"

namespace {

using chart::Range;
using uitest::ImGuiHarness;

// --- Maths -------------------------------------------------------------------------------------

TEST(ChartMaths, DataToScreenAndBack) {
    struct Case {
        Range range;
        double p0, p1, value, screen;
    };
    const Case cases[] = {
        {{0, 10}, 100, 300, 5, 200},  // x axis: left to right
        {{0, 10}, 300, 100, 5, 200},  // y axis: bottom (300) to top (100)
        {{0, 10}, 300, 100, 10, 100}, // the top of a y axis is the top of the area
        {{-4, 4}, 0, 800, -4, 0},     // negative data
        {{-4, 4}, 0, 800, 6, 1000},   // outside the range, outside the area
        {{1e6, 1e6 + 1}, 0, 100, 1e6 + 0.25, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.range.min << ".." << c.range.max << " " << c.value);
        EXPECT_DOUBLE_EQ(chart::toScreen(c.value, c.range, c.p0, c.p1), c.screen);
        EXPECT_NEAR(chart::toData(c.screen, c.range, c.p0, c.p1), c.value, 1e-9);
    }
    // An empty range or an empty span never divides by zero.
    EXPECT_EQ(chart::toScreen(3, {2, 2}, 10, 20), 10);
    EXPECT_EQ(chart::toData(15, {2, 8}, 10, 10), 2);
}

TEST(ChartMaths, FitSpansTheDataAndWidensASinglePoint) {
    EXPECT_EQ(chart::fitRange(0, 795), (Range{0, 795}));
    EXPECT_EQ(chart::fitRange(-3, -1), (Range{-3, -1}));
    EXPECT_EQ(chart::fitRange(5, 5), (Range{4.5, 5.5})); // one point: one unit around it
    EXPECT_EQ(chart::fitRange(0, 0), (Range{-0.5, 0.5}));
}

TEST(ChartMaths, ZoomKeepsTheAnchor) {
    const Range zoomed = chart::zoomRange({0, 100}, 25, 0.8);
    EXPECT_DOUBLE_EQ(zoomed.min, 5);  // 25 - 25 * 0.8
    EXPECT_DOUBLE_EQ(zoomed.max, 85); // 25 + 75 * 0.8
    // The anchor keeps its place on screen.
    EXPECT_DOUBLE_EQ(chart::toScreen(25, {0, 100}, 0, 400), chart::toScreen(25, zoomed, 0, 400));
}

TEST(ChartMaths, NiceTicks) {
    struct Case {
        Range range;
        int target;
        std::vector<double> ticks;
    };
    const Case cases[] = {
        {{0, 795}, 8, {0, 100, 200, 300, 400, 500, 600, 700}}, // 99.4 a step -> 100
        {{0, 1}, 5, {0, 0.2, 0.4, 0.6, 0.8, 1.0}},
        {{-3, 3}, 3, {-2, 0, 2}}, // 2 a step
        {{12, 13}, 2, {12, 12.5, 13}},
        {{4.5, 5.5}, 4, {4.6, 4.8, 5.0, 5.2, 5.4}},       // 0.25 -> 0.2
        {{0, 45000}, 6, {0, 10000, 20000, 30000, 40000}}, // 7500 -> 10000
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.range.min << ".." << c.range.max);
        const std::vector<double> ticks = chart::niceTicks(c.range, c.target);
        ASSERT_EQ(ticks.size(), c.ticks.size());
        for (size_t i = 0; i < ticks.size(); ++i)
            EXPECT_NEAR(ticks[i], c.ticks[i], 1e-12);
    }
    EXPECT_TRUE(chart::niceTicks({3, 3}, 5).empty());
    EXPECT_EQ(chart::tickLabel(0.6000000000000001), "0.6");
    EXPECT_EQ(chart::tickLabel(-0.0), "0");
    EXPECT_EQ(chart::tickLabel(104), "104");
    EXPECT_EQ(chart::tickLabel(123456), "123456");
}

TEST(ChartMaths, SpacedTicksIncludeBothEnds) {
    EXPECT_EQ(chart::spacedTicks(0, 2, 3), (std::vector<double>{0, 1, 2}));
    EXPECT_EQ(chart::spacedTicks(0, 104, 9),
              (std::vector<double>{0, 13, 26, 39, 52, 65, 78, 91, 104}));
    EXPECT_EQ(chart::spacedTicks(5, 9, 1), (std::vector<double>{5}));
    EXPECT_TRUE(chart::spacedTicks(0, 1, 0).empty());
}

TEST(ChartMaths, HistogramBins) {
    struct Case {
        const char* what;
        std::vector<float> values;
        int bins;
        Range range;
        std::vector<double> edges; // empty: not checked
        std::vector<double> counts;
    };
    const Case cases[] = {
        {"one value: one bin of no width on it", {7}, 2, {}, {7, 7}, {1}},
        {"equal values", {3, 3, 3}, 4, {}, {3, 3}, {3}},
        {"a given range of no width counts the values on it", {4, 5, 5, 6}, 3, {5, 5}, {5, 5}, {2}},
        {"negative values", {-4, -2, -1, 0}, 2, {}, {-4, -2, 0}, {1, 3}},
        {"the largest value counts in the last bin",
         {0, 10},
         5,
         {},
         {0, 2, 4, 6, 8, 10},
         {1, 0, 0, 0, 1}},
        {"a value on an inner edge counts to the right", {0, 5, 10}, 2, {}, {0, 5, 10}, {1, 2}},
        {"a given range leaves out values outside it",
         {-1, 1, 2, 11},
         2,
         {0, 10},
         {0, 5, 10},
         {2, 0}},
        {"no values", {}, 3, {}, {-0.5, -0.5 + 1.0 / 3, -0.5 + 2.0 / 3, 0.5}, {0, 0, 0}},
        {"NaN is not counted", {1, NAN, 3}, 2, {}, {1, 2, 3}, {1, 1}},
        {"equal values beside a NaN", {2, NAN, 2}, 30, {}, {2, 2}, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const chart::Bins bins =
            chart::binValues(c.values.data(), static_cast<int>(c.values.size()), c.bins, c.range);
        ASSERT_EQ(bins.edges.size(), c.edges.size());
        for (size_t i = 0; i < c.edges.size(); ++i)
            EXPECT_NEAR(bins.edges[i], c.edges[i], 1e-12) << i;
        EXPECT_EQ(bins.counts, c.counts);
    }
}

TEST(ChartMaths, ThirtyBinsOverOneHundredAreas) {
    // Areas 100, 101, ..., 399 over 100..399: edges every 9.9667, so bin k holds 100 + 10k up
    // to 109 + 10k (389 lies below the last inner edge 389.03; 399 is the upper end itself).
    std::vector<float> areas;
    for (int a = 100; a < 400; ++a)
        areas.push_back(static_cast<float>(a));
    const chart::Bins bins = chart::binValues(areas.data(), 300, 30);
    ASSERT_EQ(bins.edges.size(), 31u);
    EXPECT_DOUBLE_EQ(bins.edges.front(), 100);
    EXPECT_DOUBLE_EQ(bins.edges.back(), 399);
    double total = 0;
    for (double count : bins.counts)
        total += count;
    EXPECT_EQ(total, 300);
    EXPECT_EQ(bins.counts, std::vector<double>(30, 10.0));
}

TEST(ChartMaths, AOneValueBarTakesTheWidthOfTheOtherHistogramsBins) {
    // Spread histograms of 30 bins: 100..400 gives bins 10 wide, 100..160 bins 2 wide.
    std::vector<float> wide, narrow;
    for (int a = 100; a <= 400; a += 10)
        wide.push_back(static_cast<float>(a));
    for (int a = 100; a <= 160; ++a)
        narrow.push_back(static_cast<float>(a));
    const chart::Bins tens = chart::binValues(wide.data(), static_cast<int>(wide.size()), 30);
    const chart::Bins twos = chart::binValues(narrow.data(), static_cast<int>(narrow.size()), 30);
    const std::vector<float> at250(4, 250.0f), at400{400.0f}, at900(3, 900.0f);
    const chart::Bins one250 = chart::binValues(at250.data(), 4, 30);
    const chart::Bins one400 = chart::binValues(at400.data(), 1, 30);
    const chart::Bins one900 = chart::binValues(at900.data(), 3, 30);
    ASSERT_TRUE(one250.oneValue());
    ASSERT_FALSE(tens.oneValue());

    struct Case {
        const char* what;
        std::vector<const chart::Bins*> histograms;
        const chart::Bins* one; // its bar is checked
        double barScale;
        double width; // oneValueWidth
        Range bar;    // the bar's span
    };
    const Case cases[] = {
        {"beside bins 10 wide", {&tens, &one250}, &one250, 1.0, 10, {245, 255}},
        {"beside bins 10 and 2 wide: the widest",
         {&twos, &one250, &tens},
         &one250,
         1.0,
         10,
         {245, 255}},
        {"scaled as a bin is", {&tens, &one250}, &one250, 0.5, 10, {247.5, 252.5}},
        // oneValueRange(400) is 360..440: a fifth of the value.
        {"alone: a thirtieth of the span around it",
         {&one400},
         &one400,
         1.0,
         80.0 / 30,
         {400 - 40.0 / 30, 400 + 40.0 / 30}},
        // From oneValueRange(400).min = 360 to oneValueRange(900).max = 990.
        {"two values alone: a thirtieth of the span around both",
         {&one400, &one900},
         &one900,
         1.0,
         630.0 / 30,
         {900 - 315.0 / 30, 900 + 315.0 / 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const double width = chart::oneValueWidth(c.histograms);
        EXPECT_NEAR(width, c.width, 1e-9);
        const Range bar = chart::barSpan(*c.one, 0, c.barScale, width);
        EXPECT_NEAR(bar.min, c.bar.min, 1e-9);
        EXPECT_NEAR(bar.max, c.bar.max, 1e-9);
    }
    EXPECT_EQ(chart::oneValueWidth({}), 0);
    // A spread histogram's bars are its bins, whatever width one-value bars get.
    EXPECT_EQ(chart::barSpan(tens, 3, 1.0, 77), (Range{130, 140}));
}

// --- Plots in frames ---------------------------------------------------------------------------

// A harness with a chart context; the plot is drawn at a fixed size in the harness window.
struct ChartFrames {
    ImGuiHarness harness;
    ChartFrames() { chart::createContext(); }
    ~ChartFrames() { chart::destroyContext(); }
};

const ImVec2 kPlotSize(700.0f, 400.0f);

TEST(ChartPlot, LimitsWithAConditionApplyOnlyOnCreationAndTheRestFits) {
    ChartFrames f;
    const std::vector<double> xs{10, 20, 30}, ys{1, 4, 2};
    double top = 5;
    ImGuiCond cond = ImGuiCond_Appearing;
    const auto body = [&] {
        if (chart::beginPlot("Counts", kPlotSize)) {
            chart::setupAxisLimits(chart::Y, 0, top, cond);
            chart::plotLine("A", xs.data(), ys.data(), 3);
            chart::endPlot();
        }
    };
    f.harness.frame(body);
    const chart::PlotState* plot = chart::findPlot("Counts");
    ASSERT_NE(plot, nullptr);
    EXPECT_EQ(plot->y, (Range{0, 5}));
    EXPECT_EQ(plot->x, (Range{10, 30})); // no limits on x: it fits the data on the first frame
    top = 9;
    f.harness.frame(body);
    EXPECT_EQ(plot->y, (Range{0, 5})); // not applied again
    cond = ImGuiCond_Always;
    f.harness.frame(body);
    EXPECT_EQ(plot->y, (Range{0, 9}));
}

TEST(ChartPlot, GivenTicksAreKeptEvenOutsideTheRangeAndXGetsNiceTicks) {
    ChartFrames f;
    const std::vector<double> xs{0, 100}, ys{0, 1};
    const auto body = [&] {
        if (chart::beginPlot("T", kPlotSize)) {
            chart::setupAxes("Frame", "Objects");
            chart::setupAxisLimits(chart::Y, 0, 2, ImGuiCond_Always);
            chart::setupAxisTicks(chart::Y, 0, 4, 3);
            chart::plotLine("A", xs.data(), ys.data(), 2);
            chart::endPlot();
        }
    };
    f.harness.frame(body);
    const chart::PlotState* plot = chart::findPlot("T");
    ASSERT_NE(plot, nullptr);
    EXPECT_EQ(plot->yTicks, (std::vector<double>{0, 2, 4}));
    ASSERT_GE(plot->xTicks.size(), 3u);
    EXPECT_EQ(plot->xTicks.front(), 0);
    EXPECT_EQ(plot->xTicks.back(), 100);
    // The data area sits inside the frame with room for the labels.
    EXPECT_GT(plot->area.min.x, plot->frame.min.x + 20);
    EXPECT_LT(plot->area.max.y, plot->frame.max.y - 30);
}

TEST(ChartPlot, WheelZoomsAboutTheCursorAndDoubleClickFits) {
    ChartFrames f;
    const std::vector<double> xs{0, 50, 100}, ys{0, 10, 5};
    const auto body = [&] {
        if (chart::beginPlot("Zoom", kPlotSize)) {
            chart::plotLine("A", xs.data(), ys.data(), 3);
            chart::endPlot();
        }
    };
    f.harness.frame(body);
    const chart::PlotState* plot = chart::findPlot("Zoom");
    ASSERT_NE(plot, nullptr);
    const Range x0 = plot->x, y0 = plot->y;
    EXPECT_EQ(x0, (Range{0, 100}));
    EXPECT_EQ(y0, (Range{0, 10}));
    // A point a quarter into the area from the left and from the bottom.
    const chart::Box area = plot->area;
    // (Dear ImGui keeps the mouse on whole pixels.)
    const ImVec2 at(std::floor(area.min.x + (area.max.x - area.min.x) * 0.25f),
                    std::floor(area.max.y - (area.max.y - area.min.y) * 0.25f));
    const double ax = chart::toData(at.x, x0, area.min.x, area.max.x);
    const double ay = chart::toData(at.y, y0, area.max.y, area.min.y);
    f.harness.moveMouse(at);
    f.harness.frame(body);
    ImGui::GetIO().AddMouseWheelEvent(0.0f, 1.0f);
    f.harness.frame(body);
    EXPECT_NEAR(plot->x.size(), 80, 1e-9); // one notch shows 80% of the span
    EXPECT_NEAR(plot->y.size(), 8, 1e-9);
    EXPECT_NEAR(chart::toData(at.x, plot->x, area.min.x, area.max.x), ax, 1e-9);
    EXPECT_NEAR(chart::toData(at.y, plot->y, area.max.y, area.min.y), ay, 1e-9);
    EXPECT_EQ(ImGui::FindWindowByName("Harness")->Scroll.y, 0.0f); // the window did not scroll
    ImGui::GetIO().AddMouseWheelEvent(0.0f, -2.0f);                // and back out past the start
    f.harness.frame(body);
    EXPECT_NEAR(plot->x.size(), 80 / 0.64, 1e-9);

    // Zooming in without end stops where double precision would lose the data.
    for (int i = 0; i < 20; ++i) {
        ImGui::GetIO().AddMouseWheelEvent(0.0f, 10.0f);
        f.harness.frame(body);
    }
    EXPECT_GT(plot->x.size(), 1e-9);
    EXPECT_LT(plot->x.size(), 1e-6);
    EXPECT_FALSE(plot->xTicks.empty());

    // Double-click: two presses within Dear ImGui's double-click time.
    ImGuiIO& io = ImGui::GetIO();
    for (int i = 0; i < 2; ++i) {
        io.AddMouseButtonEvent(0, true);
        f.harness.frame(body);
        io.AddMouseButtonEvent(0, false);
        f.harness.frame(body);
    }
    EXPECT_EQ(plot->x, x0);
    EXPECT_EQ(plot->y, y0);
}

TEST(ChartPlot, DragPans) {
    ChartFrames f;
    const std::vector<double> xs{0, 100}, ys{0, 10};
    const auto body = [&] {
        if (chart::beginPlot("Pan", kPlotSize)) {
            chart::plotLine("A", xs.data(), ys.data(), 2);
            chart::endPlot();
        }
    };
    f.harness.frame(body);
    const chart::PlotState* plot = chart::findPlot("Pan");
    const chart::Box area = plot->area;
    const float w = area.max.x - area.min.x, h = area.max.y - area.min.y;
    const ImVec2 start(std::floor(area.center().x), std::floor(area.center().y));
    const float dx = 70.0f, dy = 60.0f; // whole pixels, as Dear ImGui keeps the mouse
    ImGuiIO& io = ImGui::GetIO();
    f.harness.moveMouse(start);
    f.harness.frame(body);
    io.AddMouseButtonEvent(0, true);
    f.harness.frame(body);
    f.harness.moveMouse(ImVec2(start.x + dx, start.y - dy)); // right and up
    f.harness.frame(body);
    io.AddMouseButtonEvent(0, false);
    f.harness.frame(body);
    // The data follows the mouse: the view moves left and down.
    EXPECT_NEAR(plot->x.min, -100.0 * dx / w, 1e-9);
    EXPECT_NEAR(plot->x.max, 100 - 100.0 * dx / w, 1e-9);
    EXPECT_NEAR(plot->y.min, -10.0 * dy / h, 1e-9);
    EXPECT_NEAR(plot->y.max, 10 - 10.0 * dy / h, 1e-9);
}

TEST(ChartPlot, LegendListsEachLabelOnceAndAClickHidesItsItems) {
    ChartFrames f;
    const std::vector<double> xs{0, 1, 2}, a{1, 2, 3}, b{3, 2, 1};
    const std::vector<float> areas{1, 2, 2, 3};
    const auto body = [&] {
        if (chart::beginPlot("Legend", kPlotSize)) {
            chart::setNextLineStyle(ImVec4(1, 0, 0, 1), 2);
            chart::plotLine("Region 1", xs.data(), a.data(), 3);
            chart::setNextMarkerStyle(3, ImVec4(1, 0, 0, 1));
            chart::plotScatter("Region 1##samples", xs.data(), a.data(), 3, chart::ItemNoLegend);
            chart::plotLine("Region 2", xs.data(), b.data(), 3);
            chart::plotScatter("Region 2##other", xs.data(), b.data(), 3); // same shown label
            chart::plotLine("##unlisted", xs.data(), b.data(), 3);
            chart::endPlot();
        }
    };
    f.harness.frame(body);
    const chart::PlotState* plot = chart::findPlot("Legend");
    ASSERT_NE(plot, nullptr);
    EXPECT_EQ(plot->legend, (std::vector<std::string>{"Region 1", "Region 2"}));
    EXPECT_EQ(plot->drawnItems, 5);
    ASSERT_EQ(plot->legendRows.size(), 2u);

    const auto click = [&](ImVec2 p) {
        ImGuiIO& io = ImGui::GetIO();
        f.harness.moveMouse(p);
        f.harness.frame(body);
        io.AddMouseButtonEvent(0, true);
        f.harness.frame(body);
        io.AddMouseButtonEvent(0, false);
        f.harness.frame(body);
    };
    const Range x0 = plot->x;
    click(plot->legendRows[0].center());
    EXPECT_EQ(plot->hidden, (std::vector<std::string>{"Region 1"}));
    EXPECT_EQ(plot->drawnItems, 3);     // the line and its dots are gone together
    EXPECT_EQ(plot->legend.size(), 2u); // still listed, to be switched on again
    EXPECT_EQ(plot->x, x0);             // a legend click is no pan

    // Hidden items are left out of a fit.
    const ImVec2 inside(plot->area.max.x - 30, plot->area.max.y - 30);
    ImGuiIO& io = ImGui::GetIO();
    f.harness.moveMouse(inside);
    f.harness.frame(body);
    for (int i = 0; i < 2; ++i) {
        io.AddMouseButtonEvent(0, true);
        f.harness.frame(body);
        io.AddMouseButtonEvent(0, false);
        f.harness.frame(body);
    }
    EXPECT_EQ(plot->y, (Range{1, 3}));

    click(plot->legendRows[0].center());
    EXPECT_TRUE(plot->hidden.empty());
    EXPECT_EQ(plot->drawnItems, 5);
}

TEST(ChartPlot, HistogramFitsItsBarsFromZero) {
    ChartFrames f;
    const std::vector<float> areas{100, 150, 150, 200};
    const auto body = [&] {
        if (chart::beginPlot("Areas", kPlotSize)) {
            chart::setNextFillStyle(ImVec4(0, 1, 0, 1), 0.65f);
            chart::plotHistogram("Full frame", areas.data(), 4, 2);
            chart::endPlot();
        }
    };
    f.harness.frame(body);
    const chart::PlotState* plot = chart::findPlot("Areas");
    ASSERT_NE(plot, nullptr);
    EXPECT_EQ(plot->x, (Range{100, 200})); // the bars span the data from edge to edge
    // 100 | 150, 150, 200: the tallest bar holds 3, and the axis goes a tenth above it.
    EXPECT_NEAR(plot->y.min, 0.0, 1e-12);
    EXPECT_NEAR(plot->y.max, 3.3, 1e-12);
}

// Areas 100, 110, ..., 400: in 30 bins over 100..400, bins 10 wide, holding 1 each (the last 2).
std::vector<float> spreadAreas() {
    std::vector<float> areas;
    for (int a = 100; a <= 400; a += 10)
        areas.push_back(static_cast<float>(a));
    return areas;
}

// The bar drawn for `label`; fails the calling test when there is not exactly one.
chart::Box onlyBar(const chart::PlotState& plot, const std::string& label) {
    chart::Box found;
    int n = 0;
    for (const chart::PlotState::Bar& bar : plot.bars)
        if (bar.label == label) {
            found = bar.box;
            ++n;
        }
    EXPECT_EQ(n, 1) << label;
    return found;
}

TEST(ChartPlot, AOneValueHistogramDrawsABarCentredOnItsValueAsWideAsTheOthersBins) {
    const std::vector<float> spread = spreadAreas();
    struct Case {
        const char* what;
        float value;      // of the six areas of "Fixed"
        bool beside;      // "Spread" is plotted too
        bool spreadFirst; // ... before "Fixed"
        Range x;          // the fitted range
        double width;     // of the "Fixed" bar, in data units
    };
    const Case cases[] = {
        // Alone, the axis spans a fifth of the value around it (at least 10): 225..275, ticked
        // every 10, where it read 249.5..250.5 in steps of 0.1.
        {"alone: a thirtieth of the span around it", 250, false, false, {225, 275}, 50.0 / 30},
        {"inside the others' span", 250, true, true, {100, 400}, 10},
        {"given before the others", 250, true, false, {100, 400}, 10},
        {"below the others: the fit takes it in", 50, true, true, {45, 400}, 10},
        {"above the others", 420, true, true, {100, 462}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChartFrames f;
        const std::vector<float> fixed(6, c.value);
        const auto body = [&] {
            if (chart::beginPlot("Areas", kPlotSize)) {
                if (c.beside && c.spreadFirst)
                    chart::plotHistogram("Spread", spread.data(), int(spread.size()), 30);
                chart::plotHistogram("Fixed", fixed.data(), 6, 30);
                if (c.beside && !c.spreadFirst)
                    chart::plotHistogram("Spread", spread.data(), int(spread.size()), 30);
                chart::endPlot();
            }
        };
        f.harness.frame(body);
        const chart::PlotState* plot = chart::findPlot("Areas");
        ASSERT_NE(plot, nullptr);
        EXPECT_NEAR(plot->x.min, c.x.min, 1e-9);
        EXPECT_NEAR(plot->x.max, c.x.max, 1e-9);
        // The one-value bar is the tallest; the axis goes a tenth above it.
        EXPECT_NEAR(plot->y.min, 0.0, 1e-12);
        EXPECT_NEAR(plot->y.max, 6.6, 1e-12);
        if (!c.beside) {
            for (double t : plot->xTicks) // whole tens, not tenths of a unit
                EXPECT_EQ(std::fmod(t, 10.0), 0.0) << t;
            EXPECT_GE(plot->xTicks.size(), 3u);
        }
        const chart::Box area = plot->area;
        const auto sx = [&](double v) {
            return chart::toScreen(v, plot->x, area.min.x, area.max.x);
        };
        const double perUnit = (area.max.x - area.min.x) / plot->x.size();
        const chart::Box bar = onlyBar(*plot, "Fixed");
        EXPECT_NEAR((bar.min.x + bar.max.x) * 0.5, sx(c.value), 1e-3);
        EXPECT_NEAR(bar.max.x - bar.min.x, c.width * perUnit, 1e-3);
        EXPECT_GT(bar.max.x - bar.min.x, 15.0f);  // never a hairline
        // 6 detections: clear of the top edge by a tenth of the axis.
        EXPECT_NEAR(bar.min.y, chart::toScreen(6, plot->y, area.max.y, area.min.y), 1e-3);
        EXPECT_GT(bar.min.y, area.min.y + 0.05f * (area.max.y - area.min.y));
        EXPECT_NEAR(bar.max.y, area.max.y, 1e-3);
        if (c.beside) {
            // Every bin of "Spread" holds an area; each bar is its bin, as wide as "Fixed".
            int spreadBars = 0;
            for (const chart::PlotState::Bar& b : plot->bars) {
                if (b.label != "Spread")
                    continue;
                EXPECT_NEAR(b.box.max.x - b.box.min.x, bar.max.x - bar.min.x, 1e-3);
                EXPECT_NEAR(b.box.min.x, sx(100 + 10 * spreadBars), 1e-3);
                ++spreadBars;
            }
            EXPECT_EQ(spreadBars, 30);
        }
    }
}

TEST(ChartPlot, OverABarTheReadoutGivesWhatTheBarStandsFor) {
    ChartFrames f;
    const std::vector<float> spread = spreadAreas();
    const std::vector<float> fixed(6, 250.0f);
    bool fixedShown = true;
    const auto body = [&] {
        if (chart::beginPlot("Areas", kPlotSize)) {
            chart::plotHistogram("Spread", spread.data(), int(spread.size()), 30);
            chart::plotHistogram(fixedShown ? "Fixed" : "##fixed", fixed.data(), 6, 30);
            chart::endPlot();
        }
    };
    f.harness.frame(body);
    const chart::PlotState* plot = chart::findPlot("Areas");
    ASSERT_NE(plot, nullptr);
    const chart::Box area = plot->area;
    const chart::Box bar = onlyBar(*plot, "Fixed");
    // A quarter into the bar from its left, low down, where "Spread"'s bar 240..250 lies under it:
    // the pointer's own coordinates there read about 247.5, a value that no area has.
    const ImVec2 onBar(std::floor(bar.min.x + (bar.max.x - bar.min.x) * 0.25f),
                       std::floor(area.max.y - 4.0f));
    const ImVec2 onSpread(std::floor(chart::toScreen(135, plot->x, area.min.x, area.max.x)),
                          onBar.y);
    struct Case {
        const char* what;
        ImVec2 at;
        bool shown;
        std::string readout; // "?" : the pointer's coordinates
    };
    // Above every bar, where only the grid is.
    const ImVec2 overBars(onSpread.x, std::floor(area.min.y + 4.0f));
    const Case cases[] = {
        {"on the bar of one value", onBar, true, "Fixed: 250, 6"},
        // Bin 130..140 of "Spread" holds one area; it gave the pointer's coordinates.
        {"on a spread bar: its bin and count", onSpread, true, "Spread: 130 to 140, 1"},
        {"above the bars: the pointer's coordinates", overBars, true, "?"},
        {"on the bar of an unlisted histogram: no label", onBar, false, "250, 6"},
        {"outside the plot", ImVec2(area.max.x + 50.0f, area.min.y), true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixedShown = c.shown;
        f.harness.moveMouse(c.at);
        f.harness.frame(body);
        f.harness.frame(body);
        if (c.readout == "?") {
            char coordinates[64];
            std::snprintf(coordinates, sizeof coordinates, "%.1f,",
                          chart::toData(c.at.x, plot->x, area.min.x, area.max.x));
            EXPECT_EQ(plot->readout.rfind(coordinates, 0), 0u) << plot->readout;
        } else {
            EXPECT_EQ(plot->readout, c.readout);
        }
    }
}

TEST(ChartPlot, StateIsKeptPerPlotForTheRunOfTheContext) {
    ChartFrames f;
    const std::vector<double> xs{0, 1}, ys{0, 1};
    const auto body = [&](const char* title, double top) {
        if (chart::beginPlot(title, ImVec2(300, 200))) {
            chart::setupAxisLimits(chart::Y, 0, top, ImGuiCond_Once);
            chart::plotLine("A", xs.data(), ys.data(), 2);
            chart::endPlot();
        }
    };
    f.harness.frame([&] {
        body("One", 3);
        body("Two", 7);
    });
    EXPECT_EQ(chart::findPlot("One")->y, (Range{0, 3}));
    EXPECT_EQ(chart::findPlot("Two")->y, (Range{0, 7}));
    // A fresh context starts afresh.
    chart::createContext();
    EXPECT_EQ(chart::findPlot("One"), nullptr);
    f.harness.frame([&] { body("One", 4); });
    EXPECT_EQ(chart::findPlot("One")->y, (Range{0, 4}));
}

// --- Long series -------------------------------------------------------------------------------

// A long run's detection counts: frames 0, 1, 2, ... and a count between 0 and 6 that moves one
// step up or down at about one sample in `calm` / 2 (a small generator of our own, so the series
// is the same everywhere).
struct Walk {
    std::vector<double> xs, ys;
};
Walk countWalk(int n, int calm = 10, std::uint32_t seed = 7) {
    Walk w;
    std::uint32_t state = seed;
    int value = 3;
    for (int i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        const std::uint32_t roll = (state >> 16) % static_cast<std::uint32_t>(calm);
        if (roll == 0 && value < 6)
            ++value;
        else if (roll == 1 && value > 0)
            --value;
        w.xs.push_back(i);
        w.ys.push_back(value);
    }
    return w;
}

const ImVec4 kLineColor(0.2f, 0.8f, 0.6f, 1.0f);
const ImVec4 kDotColor(0.9f, 0.5f, 0.1f, 1.0f);
constexpr float kDotRadius = 3.0f;

// One plot titled "Long" of kPlotSize with the given ranges every frame, and `items` inside it.
void longPlot(Range x, Range y, const std::function<void()>& items) {
    if (chart::beginPlot("Long", kPlotSize)) {
        chart::setupAxisLimits(chart::X, x.min, x.max, ImGuiCond_Always);
        chart::setupAxisLimits(chart::Y, y.min, y.max, ImGuiCond_Always);
        items();
        chart::endPlot();
    }
}

// A line of weight 2 and dots of radius 3 over plain samples, neither listed in the legend.
void plainItems(const Walk& w) {
    const int n = static_cast<int>(w.xs.size());
    chart::setNextLineStyle(kLineColor, 2.0f);
    chart::plotLine("##line", w.xs.data(), w.ys.data(), n);
    chart::setNextMarkerStyle(kDotRadius, kDotColor);
    chart::plotScatter("##dots", w.xs.data(), w.ys.data(), n);
}

// The vertices of one frame's window draw list.
std::vector<ImDrawVert> frameVertices(ChartFrames& f, const std::function<void()>& body) {
    std::vector<ImDrawVert> vertices;
    f.harness.frame([&] {
        body();
        const ImDrawList* list = ImGui::GetWindowDrawList();
        vertices.assign(list->VtxBuffer.begin(), list->VtxBuffer.end());
    });
    return vertices;
}

// What the items add to the draw list: the same plot drawn with and without them.
int itemVertices(ChartFrames& f, Range x, Range y, const std::function<void()>& items) {
    const int with = static_cast<int>(frameVertices(f, [&] { longPlot(x, y, items); }).size());
    const int without = static_cast<int>(frameVertices(f, [&] { longPlot(x, y, [] {}); }).size());
    return with - without;
}

TEST(ChartLongSeries, VerticesFollowThePlotsWidthAndZoomedInEverySampleHasItsDot) {
    ChartFrames f;
    const Range counts{-0.5, 7.0};
    // What one stroke and one dot cost on their own.
    const std::vector<double> two{0, 1}, level{3, 3};
    const int perSegment = itemVertices(f, {0, 1}, counts, [&] {
        chart::setNextLineStyle(kLineColor, 2.0f);
        chart::plotLine("##line", two.data(), level.data(), 2);
    });
    const int perDot = itemVertices(f, {-1, 1}, counts, [&] {
        chart::setNextMarkerStyle(kDotRadius, kDotColor);
        chart::plotScatter("##dots", two.data(), level.data(), 1);
    });
    ASSERT_GT(perSegment, 0);
    ASSERT_GT(perDot, 0);
    const ImU32 dotColor = ImGui::GetColorU32(kDotColor);
    const int dotInk = [&] { // vertices of a dot in its full colour (the rest is its soft edge)
        int n = 0;
        for (const ImDrawVert& v : frameVertices(f, [&] {
                 longPlot({-1, 1}, counts, [&] {
                     chart::setNextMarkerStyle(kDotRadius, kDotColor);
                     chart::plotScatter("##dots", two.data(), level.data(), 1);
                 });
             }))
            n += v.col == dotColor;
        return n;
    }();
    ASSERT_GT(dotInk, 0);

    for (const int n : {30000, 100000}) {
        SCOPED_TRACE(n);
        const Walk w = countWalk(n);
        const Range all{0, n - 1.0};
        const int vertices = itemVertices(f, all, counts, [&] { plainItems(w); });
        // Per pixel column of the data area at most four points of the line (first, lowest,
        // highest, last) and a dot on each of the seven counts; one more column on each side.
        const chart::PlotState* plot = chart::findPlot("Long");
        ASSERT_NE(plot, nullptr);
        const int columns = static_cast<int>(plot->area.max.x - plot->area.min.x) + 2;
        const int bound = columns * (4 * perSegment + 7 * perDot);
        EXPECT_LE(vertices, bound);
        EXPECT_GT(static_cast<long long>(n) * perDot, 4LL * bound); // a dot each would not fit

        // Zoomed in with the wheel about the middle until a sample is several pixels from the
        // next: every sample in view has its own dot, centred on it.
        const ImVec2 middle(std::floor(plot->area.center().x), std::floor(plot->area.center().y));
        const int notches = static_cast<int>(std::ceil(std::log(n / 90.0) / std::log(1.25)));
        Range x = all;
        const auto zoomable = [&] {
            if (chart::beginPlot("Long", kPlotSize)) {
                chart::setupAxisLimits(chart::Y, counts.min, counts.max, ImGuiCond_Always);
                plainItems(w);
                chart::endPlot();
            }
        };
        f.harness.moveMouse(middle);
        f.harness.frame(zoomable);
        ImGui::GetIO().AddMouseWheelEvent(0.0f, static_cast<float>(notches));
        f.harness.frame(zoomable);
        x = plot->x;
        ASSERT_LT(x.size(), 100.0);
        ASSERT_GT(x.size(), 20.0);
        const std::vector<ImDrawVert> drawn = frameVertices(f, zoomable);
        const chart::Box area = plot->area;
        int inView = 0, ink = 0;
        for (const ImDrawVert& v : drawn)
            ink += v.col == dotColor;
        for (int i = 0; i < n; ++i) {
            const ImVec2 p(
                static_cast<float>(chart::toScreen(w.xs[i], x, area.min.x, area.max.x)),
                static_cast<float>(chart::toScreen(w.ys[i], counts, area.max.y, area.min.y)));
            if (p.x < area.min.x - kDotRadius || p.x > area.max.x + kDotRadius)
                continue;
            ++inView;
            bool found = false;
            for (const ImDrawVert& v : drawn)
                found = found || (v.col == dotColor &&
                                  std::hypot(v.pos.x - p.x, v.pos.y - p.y) <= kDotRadius + 0.5f);
            EXPECT_TRUE(found) << "no dot for sample " << i;
        }
        EXPECT_GT(inView, 20);
        EXPECT_EQ(ink, inView * dotInk); // one dot each, no more
        chart::destroyContext();         // the next series starts with a plot of its own
        chart::createContext();
    }
}

// Prepared series take the trees' way through ordered samples and must draw exactly what the
// plain samples draw, vertex for vertex, however the view cuts the series.
TEST(ChartLongSeries, PreparedSamplesDrawExactlyWhatPlainSamplesDraw) {
    ChartFrames f;
    Walk w = countWalk(30000, 6);
    // Some frames twice (equal x next to each other) and a stretch of fractional values.
    w.xs[100] = w.xs[99];
    w.xs[20001] = w.xs[20000];
    for (int i = 5000; i < 5400; ++i)
        w.ys[i] = 3.0 + std::sin(i * 0.37) * 2.5;
    const chart::Series series(w.xs.data(), w.ys.data(), static_cast<int>(w.xs.size()));
    ASSERT_TRUE(series.ordered());
    struct Case {
        const char* what;
        Range x, y;
    };
    const Case cases[] = {
        {"the whole series", {0, 29999}, {-0.5, 7}},
        {"more samples than pixels, fewer than at first", {1234.5, 3634.5}, {-0.5, 7}},
        {"about two pixels a sample", {5000, 5300}, {-0.5, 7}},
        {"several pixels a sample", {5100.25, 5160.75}, {-0.5, 7}},
        {"beyond the first sample", {-800, 900}, {-0.5, 7}},
        {"beyond the last sample", {29500, 31000}, {-0.5, 7}},
        {"counts above and below the plot", {0, 29999}, {2.2, 4.6}},
        {"wholly beside the series", {40000, 50000}, {0, 7}},
        {"a range of no width", {7, 7}, {3, 3}},
        {"x running right to left", {29999, 0}, {-0.5, 7}},
        {"fractional values a pixel row apart, many to a column", {4000, 6000}, {0.4, 5.6}},
    };
    const int n = series.size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<ImDrawVert> plain =
            frameVertices(f, [&] { longPlot(c.x, c.y, [&] { plainItems(w); }); });
        const std::vector<ImDrawVert> prepared = frameVertices(f, [&] {
            longPlot(c.x, c.y, [&] {
                chart::setNextLineStyle(kLineColor, 2.0f);
                chart::plotLine("##line", series);
                chart::setNextMarkerStyle(kDotRadius, kDotColor);
                chart::plotScatter("##dots", series);
            });
        });
        ASSERT_EQ(plain.size(), prepared.size());
        for (size_t i = 0; i < plain.size(); ++i) {
            ASSERT_EQ(plain[i].pos.x, prepared[i].pos.x) << i;
            ASSERT_EQ(plain[i].pos.y, prepared[i].pos.y) << i;
            ASSERT_EQ(plain[i].col, prepared[i].col) << i;
        }
    }
    EXPECT_EQ(n, 30000);

    // A plot keeps a series' shapes while the view stays; another series taking the first one's
    // place (and address) must be drawn for itself.
    const Walk other = countWalk(30000, 6, 99);
    std::optional<chart::Series> held;
    const auto preparedItems = [&] {
        longPlot({0, 29999}, {-0.5, 7}, [&] {
            chart::setNextLineStyle(kLineColor, 2.0f);
            chart::plotLine("##line", *held);
            chart::setNextMarkerStyle(kDotRadius, kDotColor);
            chart::plotScatter("##dots", *held);
        });
    };
    held.emplace(w.xs.data(), w.ys.data(), n);
    const chart::Series* first = &*held;
    frameVertices(f, preparedItems);
    held.reset();
    held.emplace(other.xs.data(), other.ys.data(), n);
    ASSERT_EQ(&*held, first);
    const std::vector<ImDrawVert> replaced = frameVertices(f, preparedItems);
    const std::vector<ImDrawVert> plainOther = frameVertices(f, [&] {
        longPlot({0, 29999}, {-0.5, 7}, [&] { plainItems(other); });
    });
    ASSERT_EQ(replaced.size(), plainOther.size());
    for (size_t i = 0; i < replaced.size(); ++i)
        ASSERT_EQ(std::make_pair(replaced[i].pos.x, replaced[i].pos.y),
                  std::make_pair(plainOther[i].pos.x, plainOther[i].pos.y))
            << i;
}

TEST(ChartLongSeries, SeriesIndexTheirLowestAndHighestSamples) {
    const Walk w = countWalk(1000, 4);
    const chart::Series series(w.xs.data(), w.ys.data(), 1000);
    ASSERT_TRUE(series.ordered());
    Range x, y;
    ASSERT_TRUE(series.extent(x, y));
    EXPECT_EQ(x, (Range{0, 999}));
    // Against a plain search, the first of equal values winning, over stretches of every length
    // and start.
    std::uint32_t state = 3;
    for (int k = 0; k < 3000; ++k) {
        state = state * 1664525u + 1013904223u;
        const int begin = static_cast<int>((state >> 8) % 1000);
        state = state * 1664525u + 1013904223u;
        const int end = begin + 1 + static_cast<int>((state >> 8) % (1000 - begin));
        int low = begin, high = begin;
        for (int i = begin; i < end; ++i) {
            if (w.ys[i] < w.ys[low])
                low = i;
            if (w.ys[i] > w.ys[high])
                high = i;
        }
        ASSERT_EQ(series.lowest(begin, end), low) << begin << ".." << end;
        ASSERT_EQ(series.highest(begin, end), high) << begin << ".." << end;
    }
    // The values are the series' own: the caller's may go away.
    std::vector<double> xs{0, 1, 2}, ys{5, 1, 5};
    const chart::Series copy(xs.data(), ys.data(), 3);
    xs.assign(3, -1.0);
    ys.assign(3, -1.0);
    EXPECT_EQ(copy.xs()[2], 2);
    EXPECT_EQ(copy.ys()[0], 5);
    EXPECT_EQ(copy.highest(0, 3), 0);

    struct Case {
        const char* what;
        std::vector<double> xs, ys;
        bool ordered;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"ascending with equal neighbours", {0, 1, 1, 2}, {1, 2, 3, 4}, true},
        {"x going back", {0, 2, 1, 3}, {1, 2, 3, 4}, false},
        {"a NaN value", {0, 1, 2, 3}, {1, nan, 3, 4}, false},
        {"an infinite x", {0, 1, INFINITY, 3}, {1, 2, 3, 4}, false},
        {"empty", {}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(chart::Series(c.xs.data(), c.ys.data(), static_cast<int>(c.xs.size())).ordered(),
                  c.ordered);
    }
}

// Plain samples that no tree can take (x going back, a NaN) still draw what the pixels hold:
// vertex for vertex what the same samples in a prepared series draw.
TEST(ChartLongSeries, UnorderedSamplesAndGapsDrawTheSameWhetherPreparedOrNot) {
    ChartFrames f;
    Walk w = countWalk(20000, 6);
    for (int i = 0; i < 20000; i += 997)
        w.ys[i] = std::numeric_limits<double>::quiet_NaN(); // breaks in the line
    std::swap(w.xs[10], w.xs[15000]);                       // a jump across and back
    const chart::Series series(w.xs.data(), w.ys.data(), 20000);
    ASSERT_FALSE(series.ordered());
    const std::vector<ImDrawVert> plain = frameVertices(f, [&] {
        longPlot({0, 19999}, {-0.5, 7}, [&] { plainItems(w); });
    });
    const std::vector<ImDrawVert> prepared = frameVertices(f, [&] {
        longPlot({0, 19999}, {-0.5, 7}, [&] {
            chart::setNextLineStyle(kLineColor, 2.0f);
            chart::plotLine("##line", series);
            chart::setNextMarkerStyle(kDotRadius, kDotColor);
            chart::plotScatter("##dots", series);
        });
    });
    ASSERT_EQ(plain.size(), prepared.size());
    for (size_t i = 0; i < plain.size(); ++i)
        ASSERT_EQ(std::make_pair(plain[i].pos.x, plain[i].pos.y),
                  std::make_pair(prepared[i].pos.x, prepared[i].pos.y))
            << i;
    const chart::PlotState* plot = chart::findPlot("Long");
    const int columns = static_cast<int>(plot->area.max.x - plot->area.min.x) + 2;
    // The jump adds a stroke each way; each NaN lifts the pen.
    EXPECT_LE(plot->drawnSegments, columns * 4 + 4 + 2 * 21);
    EXPECT_LE(plot->drawnMarkers, columns * 7);
}

// --- Long series rendered ----------------------------------------------------------------------

// Where to keep rendered pictures, or "" to keep none.
std::string keepAs(const char* name) {
    const char* folder = std::getenv("PELLORIN_CHART_SHOTS");
    return folder ? std::string(folder) + "/" + name : std::string();
}

// How much of `color` each pixel of `picture` (8-bit BGR) holds over `background`, 0 to 1.
cv::Mat coverage(const cv::Mat& picture, const cv::Scalar& background, const cv::Scalar& color) {
    cv::Mat cover(picture.size(), CV_32F);
    double span = 0;
    for (int c = 0; c < 3; ++c)
        span = std::max(span, std::abs(color[c] - background[c]));
    for (int y = 0; y < picture.rows; ++y)
        for (int x = 0; x < picture.cols; ++x) {
            const cv::Vec3b p = picture.at<cv::Vec3b>(y, x);
            double most = 0;
            for (int c = 0; c < 3; ++c)
                most = std::max(most, std::abs(p[c] - background[c]));
            cover.at<float>(y, x) = static_cast<float>(std::min(most / span, 1.0));
        }
    return cover;
}

// Pixels of `a` (8-bit, 0 or 255) more than one pixel away from every pixel of `b`.
int strayPixels(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat near, stray;
    cv::dilate(b, near, cv::Mat::ones(3, 3, CV_8U));
    cv::bitwise_and(a, ~near, stray);
    return cv::countNonZero(stray);
}

// A long series on a real OpenGL frame: few vertices, and to the eye the picture every sample
// drawn one by one gives (the pixels the ink covers at least half agree to within a pixel).
TEST(ChartRender, ALongSeriesLooksLikeEverySampleDrawnOneByOne) {
    fixtures::GlWindow gl(760, 460, true);
    ASSERT_TRUE(gl.ok()) << gl.error();
    uitest::RealFrames frames(gl);
    ASSERT_TRUE(frames.ready());
    // The pointer off the plot, so that no readout of its position is drawn over the data.
    SDL_WarpMouseInWindow(gl.window(), 1.0f, 1.0f);
    chart::createContext();
    const ImVec4 ink(1.0f, 0.85f, 0.2f, 1.0f); // line and dots in one colour, as the panel has
    struct Case {
        const char* what;
        int n, calm;
        const char* file; // name of the kept pictures
    };
    const Case cases[] = {
        {"busy counts, many samples to a pixel", 6000, 6, "chart_busy"},
        {"steady counts, a few samples to a pixel", 2000, 60, "chart_steady"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Walk w = countWalk(c.n, c.calm);
        const Range x{0, c.n - 1.0}, y{-0.5, 7};
        int itemsVertices = 0;
        const auto plot = [&](bool oneByOne) {
            if (!chart::beginPlot("Render", ImVec2(720, 420)))
                return;
            chart::setupAxisLimits(chart::X, x.min, x.max, ImGuiCond_Always);
            chart::setupAxisLimits(chart::Y, y.min, y.max, ImGuiCond_Always);
            const int before = ImGui::GetWindowDrawList()->VtxBuffer.Size;
            if (!oneByOne) {
                chart::setNextLineStyle(ink, 2.0f);
                chart::plotLine("##line", w.xs.data(), w.ys.data(), c.n);
                chart::setNextMarkerStyle(3.0f, ink);
                chart::plotScatter("##dots", w.xs.data(), w.ys.data(), c.n);
            }
            chart::endPlot();
            const chart::PlotState* state = chart::findPlot("Render");
            if (oneByOne) {
                // Every segment and every dot, as a plain drawing of the samples would.
                ImDrawList* list = ImGui::GetWindowDrawList();
                const chart::Box a = state->area;
                const auto at = [&](int i) {
                    return ImVec2(
                        static_cast<float>(chart::toScreen(w.xs[i], x, a.min.x, a.max.x)),
                        static_cast<float>(chart::toScreen(w.ys[i], y, a.max.y, a.min.y)));
                };
                list->PushClipRect(a.min, a.max, true);
                const ImU32 color = ImGui::GetColorU32(ink);
                for (int i = 1; i < c.n; ++i)
                    list->AddLine(at(i - 1), at(i), color, 2.0f);
                for (int i = 0; i < c.n; ++i)
                    list->AddCircleFilled(at(i), 3.0f, color);
                list->PopClipRect();
            } else {
                // Drawn through its picture, the plot's shapes are in the picture's drawing.
                itemsVertices = ImGui::GetWindowDrawList()->VtxBuffer.Size - before +
                                (state->pictured ? state->pictureVertices : 0);
            }
        };
        const cv::Mat drawn = frames.render([&] { plot(false); }, 3);
        const cv::Mat oneByOne = frames.render([&] { plot(true); }, 3);
        const chart::PlotState* state = chart::findPlot("Render");
        ASSERT_NE(state, nullptr);
        const cv::Rect area(static_cast<int>(std::ceil(state->area.min.x)),
                            static_cast<int>(std::ceil(state->area.min.y)),
                            static_cast<int>(state->area.max.x - state->area.min.x) - 2,
                            static_cast<int>(state->area.max.y - state->area.min.y) - 2);
        if (const std::string path = keepAs(c.file); !path.empty()) {
            cv::imwrite(path + "_drawn.png", drawn);
            cv::imwrite(path + "_one_by_one.png", oneByOne);
        }
        // The background of the data area, read where no sample can reach (the top strip).
        const cv::Vec3b bg = drawn.at<cv::Vec3b>(area.y + 2, area.x + 2);
        const cv::Scalar background(bg[0], bg[1], bg[2]);
        const cv::Scalar color(ink.z * 255, ink.y * 255, ink.x * 255);
        const cv::Mat a = coverage(drawn(area), background, color) >= 0.5f;
        const cv::Mat b = coverage(oneByOne(area), background, color) >= 0.5f;
        EXPECT_GT(cv::countNonZero(b), area.area() / 40); // there is a picture to compare
        EXPECT_EQ(strayPixels(a, b), 0);
        EXPECT_EQ(strayPixels(b, a), 0);
        // And it took what the pixels hold, not what the samples hold: a dot and a stroke per
        // pixel column and count would be 7 x (16 + 4) vertices.
        EXPECT_LE(itemsVertices, (area.width + 4) * 7 * 20);
    }
    chart::destroyContext();
}

// --- Pictures ----------------------------------------------------------------------------------

// Where the OpenGL 3 renderer runs, a plot's data area is rendered once into a texture and later
// frames draw that texture. The window must look as it does when the plot is drawn directly.

const ImVec2 kPictureSize(640.0f, 360.0f);

struct PictureCase {
    const char* what;
    std::function<void()> items; // inside beginPlot .. endPlot, after the plot's own setup
    float indent;                // of the plot from the window's left edge
    float scale = 0.0f;          // pixels a point (0: the window's own)
};

// Whether two pictures of the window agree within the rounding of their blending.
void expectAlike(const cv::Mat& a, const cv::Mat& b) {
    const uitest::Blending d = uitest::blendingApart(a, b);
    EXPECT_TRUE(d.alike()) << d.most << " levels apart at most, " << d.beyondOneLevel
                           << " pixels more than a level";
}

TEST(ChartPicture, LooksAsTheDirectDrawingDoes) {
    fixtures::GlWindow gl(760, 460, true);
    ASSERT_TRUE(gl.ok()) << gl.error();
    uitest::RealFrames frames(gl);
    ASSERT_TRUE(frames.ready());
    uitest::RealCharts charts;
    SDL_WarpMouseInWindow(gl.window(), 1.0f, 1.0f); // no readout over the data
    const Walk walk = countWalk(3000, 6);
    const Walk other = countWalk(3000, 6, 5);
    const chart::Series series(walk.xs.data(), walk.ys.data(), 3000);
    std::vector<float> areas, wider;
    for (int i = 0; i < 400; ++i) {
        areas.push_back(100.0f + static_cast<float>((i * 37) % 900));
        wider.push_back(50.0f + static_cast<float>((i * 53) % 1400));
    }
    const PictureCase cases[] = {
        {"lines",
         [&] {
             chart::setupAxisLimits(chart::X, 0, 200, ImGuiCond_Always);
             chart::setNextLineStyle(kLineColor, 2.0f);
             chart::plotLine("##a", walk.xs.data(), walk.ys.data(), 3000);
             chart::setNextLineStyle(kDotColor, 1.0f);
             chart::plotLine("##b", other.xs.data(), other.ys.data(), 3000);
         },
         0.0f},
        {"dots",
         [&] {
             chart::setupAxisLimits(chart::X, 0, 150, ImGuiCond_Always);
             chart::setNextMarkerStyle(kDotRadius, kDotColor);
             chart::plotScatter("##a", walk.xs.data(), walk.ys.data(), 3000);
         },
         0.0f},
        {"histograms over each other",
         [&] {
             chart::setNextFillStyle(kLineColor, 0.65f);
             chart::plotHistogram("##a", areas.data(), 400, 30);
             chart::setNextFillStyle(kDotColor, 0.65f);
             chart::plotHistogram("##b", wider.data(), 400, 30);
         },
         0.0f},
        {"a legend over lines and dots",
         [&] {
             chart::setNextLineStyle(kLineColor, 2.0f);
             chart::plotLine("Region 1", series);
             chart::setNextMarkerStyle(kDotRadius, kLineColor);
             chart::plotScatter("Region 1##dots", series, chart::ItemNoLegend);
             chart::setNextLineStyle(kDotColor, 2.0f);
             chart::plotLine("Region 2", other.xs.data(), other.ys.data(), 3000);
         },
         0.0f},
        {"zoomed in, at a fractional position",
         [&] {
             chart::setupAxisLimits(chart::X, 1203.7, 1261.3, ImGuiCond_Always);
             chart::setupAxisLimits(chart::Y, 1.3, 5.9, ImGuiCond_Always);
             chart::setNextLineStyle(kLineColor, 2.0f);
             chart::plotLine("Region 1", series);
             chart::setNextMarkerStyle(kDotRadius, kDotColor);
             chart::plotScatter("Region 1##dots", series, chart::ItemNoLegend);
         },
         17.37f},
        {"histograms on a display of two pixels a point",
         [&] {
             chart::setNextFillStyle(kLineColor, 0.65f);
             chart::plotHistogram("Region 1", areas.data(), 400, 30);
             chart::setNextFillStyle(kDotColor, 0.65f);
             chart::plotHistogram("Region 2", wider.data(), 400, 30);
         },
         3.3f, 2.0f},
        {"lines and dots on a display of 1.25 pixels a point",
         [&] {
             chart::setupAxisLimits(chart::X, 0, 400, ImGuiCond_Always);
             chart::setNextLineStyle(kLineColor, 2.0f);
             chart::plotLine("Region 1", series);
             chart::setNextMarkerStyle(kDotRadius, kDotColor);
             chart::plotScatter("Region 1##dots", series, chart::ItemNoLegend);
         },
         0.7f, 1.25f},
    };
    for (const PictureCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto body = [&] {
            ImGui::SetCursorPosX(ImGui::GetCursorPosX() + c.indent);
            // The same plot in pixels at any scale.
            const float s = std::max(c.scale, 1.0f);
            if (chart::beginPlot("Picture", ImVec2(kPictureSize.x / s, kPictureSize.y / s))) {
                chart::setupAxisLimits(chart::Y, -0.5, 7, ImGuiCond_Once);
                c.items();
                chart::endPlot();
            }
        };
        frames.scale = c.scale;
        chart::createContext();
        const cv::Mat pictured = frames.render(body, 3);
        const chart::PlotState* plot = chart::findPlot("Picture");
        ASSERT_NE(plot, nullptr);
        EXPECT_TRUE(plot->pictured);
        EXPECT_EQ(plot->pictureRenders, 1); // once, then the same picture again
        chart::createContext();
        chart::setPictures(false);
        const cv::Mat direct = frames.render(body, 3);
        EXPECT_FALSE(chart::findPlot("Picture")->pictured);
        if (const std::string path = keepAs("picture"); !path.empty()) {
            cv::imwrite(path + "_pictured.png", pictured);
            cv::imwrite(path + "_direct.png", direct);
        }
        expectAlike(pictured, direct);
    }
}

// A frame drawn through the picture against the same frame drawn directly: one frame each, from
// the state the plot has now.
void expectAsDrawnDirectly(uitest::RealFrames& frames, const std::function<void()>& body,
                           const cv::Mat& pictured) {
    chart::setPictures(false);
    const cv::Mat direct = frames.render(body, 1);
    chart::setPictures(true);
    expectAlike(pictured, direct);
}

// A still plot renders its picture once, however the pointer moves over it; anything that changes
// what the data area shows is in the picture of the very frame it happens. The double-click comes
// after a pause longer than Dear ImGui's double-click time, as the frames between its clicks take
// on a loaded machine under a sanitizer: the harness's frames are 1/60 s of Dear ImGui's time
// each, however long they take, so it is still a double click (it was taken for a press alone).
TEST(ChartPicture, FollowsEveryChangeInTheFrameItHappens) {
    fixtures::GlWindow gl(760, 460, true);
    ASSERT_TRUE(gl.ok()) << gl.error();
    uitest::RealFrames frames(gl);
    ASSERT_TRUE(frames.ready());
    uitest::RealCharts charts;
    const Walk a = countWalk(3000, 6), b = countWalk(3000, 6, 21);
    std::optional<chart::Series> series(std::in_place, a.xs.data(), a.ys.data(), 3000);
    std::vector<double> plain = b.ys; // plain samples, changed in place below
    ImVec2 size(640.0f, 360.0f);
    const auto body = [&] {
        if (chart::beginPlot("Follows", size)) {
            chart::setupAxisLimits(chart::Y, -0.5, 7, ImGuiCond_Once);
            chart::setNextLineStyle(kLineColor, 2.0f);
            chart::plotLine("Series", *series);
            chart::setNextMarkerStyle(kDotRadius, kLineColor);
            chart::plotScatter("Series##dots", *series, chart::ItemNoLegend);
            chart::setNextLineStyle(kDotColor, 1.0f);
            chart::plotLine("Plain", a.xs.data(), plain.data(), 3000);
            chart::endPlot();
        }
    };
    SDL_WarpMouseInWindow(gl.window(), 1.0f, 1.0f);
    frames.render(body, 3);
    const chart::PlotState* plot = chart::findPlot("Follows");
    ASSERT_NE(plot, nullptr);
    ASSERT_TRUE(plot->pictured);
    int renders = plot->pictureRenders;
    const Range fitted = plot->x; // the data's extent, as the plot first showed it
    const chart::Box area = plot->area;
    const ImVec2 middle(std::floor(area.center().x), std::floor(area.center().y));
    const auto warp = [&](ImVec2 p) { SDL_WarpMouseInWindow(gl.window(), p.x, p.y); };

    // Still: no rendering, also while the pointer moves over the data (its readout is drawn over
    // the picture).
    frames.render(body, 2);
    for (const float dx : {0.0f, 25.0f, 60.0f}) {
        warp(ImVec2(middle.x + dx, middle.y));
        frames.render(body, 2);
    }
    EXPECT_EQ(plot->pictureRenders, renders);

    // One frame after each change.
    ImGuiIO& io = ImGui::GetIO();
    struct Change {
        const char* what;
        std::function<void()> make;
    };
    const Change changes[] = {
        {"a new series in the old one's place",
         [&] {
             series.reset();
             series.emplace(b.xs.data(), b.ys.data(), 3000);
         }},
        {"plain samples changed in place", [&] { plain = a.ys; }},
        {"a zoom step", [&] { io.AddMouseWheelEvent(0.0f, 1.0f); }},
        {"a pan",
         [&] {
             io.AddMouseButtonEvent(0, true);
             frames.render(body, 1);
             warp(ImVec2(middle.x + 40.0f, middle.y - 20.0f));
         }},
        {"a double-click fit",
         [&] {
             io.AddMouseButtonEvent(0, false);
             frames.render(body, 1);
             io.AddMouseButtonEvent(0, true);
             frames.render(body, 1);
             io.AddMouseButtonEvent(0, false);
             frames.render(body, 1);
             std::this_thread::sleep_for(
                 std::chrono::duration<double>(io.MouseDoubleClickTime + 0.1));
             io.AddMouseButtonEvent(0, true);
         }},
        {"a resize",
         [&] {
             io.AddMouseButtonEvent(0, false);
             frames.render(body, 1);
             renders = plot->pictureRenders;
             size = ImVec2(560.0f, 300.0f);
         }},
        {"an item switched off in the legend",
         [&] {
             warp(plot->legendRows.back().center());
             frames.render(body, 2);
             renders = plot->pictureRenders;
             io.AddMouseButtonEvent(0, true);
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        const Range x = plot->x;
        const std::vector<std::string> hidden = plot->hidden;
        change.make();
        const cv::Mat shown = frames.render(body, 1);
        EXPECT_TRUE(plot->pictured);
        EXPECT_EQ(plot->pictureRenders, renders + 1);
        renders = plot->pictureRenders;
        expectAsDrawnDirectly(frames, body, shown);
        EXPECT_EQ(plot->pictureRenders, renders); // and then the same picture again
        if (std::string(change.what) == "a zoom step" || std::string(change.what) == "a pan") {
            EXPECT_NE(plot->x, x);
        }
        if (std::string(change.what) == "a double-click fit") {
            EXPECT_EQ(plot->x, fitted);
        }
        if (std::string(change.what) == "an item switched off in the legend") {
            EXPECT_NE(plot->hidden, hidden);
        }
    }
    io.AddMouseButtonEvent(0, false);
    frames.render(body, 1);
}

// A one-value bar takes its width from every histogram of the plot, shown or not: when one that
// is switched off changes its bins, the bar's new width is in the picture of that very frame.
TEST(ChartPicture, AOneValueBarFollowsTheBinsOfAHistogramSwitchedOff) {
    fixtures::GlWindow gl(760, 460, true);
    ASSERT_TRUE(gl.ok()) << gl.error();
    uitest::RealFrames frames(gl);
    ASSERT_TRUE(frames.ready());
    uitest::RealCharts charts;
    std::vector<float> spread = spreadAreas(); // bins 10 wide
    const std::vector<float> fixed(6, 250.0f);
    const auto body = [&] {
        if (chart::beginPlot("Follows", ImVec2(640.0f, 360.0f))) {
            chart::setNextFillStyle(kDotColor, 0.65f);
            chart::plotHistogram("Spread", spread.data(), int(spread.size()), 30);
            chart::setNextFillStyle(kLineColor, 0.65f);
            chart::plotHistogram("Fixed", fixed.data(), 6, 30);
            chart::endPlot();
        }
    };
    SDL_WarpMouseInWindow(gl.window(), 1.0f, 1.0f);
    frames.render(body, 3);
    const chart::PlotState* plot = chart::findPlot("Follows");
    ASSERT_NE(plot, nullptr);
    ASSERT_EQ(plot->legend, (std::vector<std::string>{"Spread", "Fixed"}));
    const ImVec2 row = plot->legendRows[0].center();
    SDL_WarpMouseInWindow(gl.window(), row.x, row.y);
    frames.render(body, 2);
    ImGui::GetIO().AddMouseButtonEvent(0, true);
    ImGui::GetIO().AddMouseButtonEvent(0, false);
    frames.render(body, 2);
    SDL_WarpMouseInWindow(gl.window(), 1.0f, 1.0f);
    frames.render(body, 2);
    ASSERT_EQ(plot->hidden, (std::vector<std::string>{"Spread"}));
    ASSERT_TRUE(plot->pictured);
    const float before = onlyBar(*plot, "Fixed").max.x - onlyBar(*plot, "Fixed").min.x;
    const int renders = plot->pictureRenders;

    for (float& area : spread) // 100..700: bins 20 wide
        area = 100.0f + (area - 100.0f) * 2.0f;
    const cv::Mat shown = frames.render(body, 1);
    EXPECT_TRUE(plot->pictured);
    EXPECT_EQ(plot->pictureRenders, renders + 1);
    EXPECT_NEAR(onlyBar(*plot, "Fixed").max.x - onlyBar(*plot, "Fixed").min.x, before * 2, 1e-3);
    expectAsDrawnDirectly(frames, body, shown);
}

// What a still plot adds to the frame is its frame, labels and one picture: the same few vertices
// for a series of any length (where drawing it directly costs about a stroke and a dot a column).
TEST(ChartPicture, AStillPlotDrawsTheSameVerticesWhateverItsSeriesHolds) {
    fixtures::GlWindow gl(760, 460, true);
    ASSERT_TRUE(gl.ok()) << gl.error();
    uitest::RealFrames frames(gl);
    ASSERT_TRUE(frames.ready());
    uitest::RealCharts charts;
    SDL_WarpMouseInWindow(gl.window(), 1.0f, 1.0f);
    int empty = -1;
    for (const int n : {0, 300, 30000, 300000}) {
        SCOPED_TRACE(n);
        chart::createContext();
        // n samples of a busy count over the same thousand frames, so the axes stay the same.
        Walk w = countWalk(std::max(n, 1), 6);
        for (int i = 0; i < n; ++i)
            w.xs[i] = i * 1000.0 / n;
        const chart::Series series(w.xs.data(), w.ys.data(), n);
        const auto body = [&] {
            if (chart::beginPlot("Still", kPictureSize)) {
                chart::setupAxisLimits(chart::X, 0, 1000, ImGuiCond_Always);
                chart::setupAxisLimits(chart::Y, -0.5, 7, ImGuiCond_Always);
                if (n > 0) {
                    chart::setNextLineStyle(kLineColor, 2.0f);
                    chart::plotLine("##line", series);
                    chart::setNextMarkerStyle(kDotRadius, kDotColor);
                    chart::plotScatter("##dots", series);
                }
                chart::endPlot();
            }
        };
        frames.render(body, 3);
        const int vertices = ImGui::GetDrawData()->TotalVtxCount;
        const chart::PlotState* plot = chart::findPlot("Still");
        ASSERT_NE(plot, nullptr);
        EXPECT_TRUE(plot->pictured);
        if (n == 0) {
            empty = vertices;
            EXPECT_LT(empty, 1000);
        } else {
            EXPECT_EQ(vertices, empty);
        }
        if (n == 300000) { // what the picture holds, drawn once
            EXPECT_GT(plot->pictureVertices, 20 * empty);
        }
    }
}

} // namespace

// The chart layer: its maths as tables (transforms, fitting, zoom, ticks, histogram bins), and
// plots driven in-process through Dear ImGui with injected mouse input (limits on creation,
// fitting, wheel zoom about the cursor, drag to pan, double-click fit, legend clicks).
#include "ui/chart.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "tests/ui/frame_harness.h"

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
        {"one value: one unit centred on it, in the middle bin", {7}, 2, {}, {6.5, 7, 7.5}, {0, 1}},
        {"equal values", {3, 3, 3}, 4, {}, {2.5, 2.75, 3, 3.25, 3.5}, {0, 0, 3, 0}},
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
    EXPECT_EQ(plot->y, (Range{0, 3}));     // 100 | 150, 150, 200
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

} // namespace

// What the chart layer's source files share, not part of its public header: the plot being
// drawn and its items, the plot context kept for the program's run, the shapes that lines and
// dots are drawn as (chart_lines.cpp) and the pictures of plots' data areas (chart_pictures.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "ui/chart.h"

namespace chart {

// The drawing code's way into a series' trees.
struct SeriesAccess {
    static int leaves(const Series& s) { return s.leaves_; }
    static std::int32_t low(const Series& s, int node) { return s.low_[node]; }
    static std::int32_t high(const Series& s, int node) { return s.high_[node]; }
};

namespace detail {

// ---------------------------------------------------------------------------------------------
// The plot being drawn
// ---------------------------------------------------------------------------------------------

enum class Kind { Line, Scatter, Histogram };

struct Style {
    bool hasLine = false;
    ImVec4 line{1, 1, 1, 1};
    float weight = 1.0f;
    bool hasMarker = false;
    float radius = 3.0f;
    ImVec4 marker{1, 1, 1, 1};
    bool hasFill = false;
    ImVec4 fill{1, 1, 1, 1};
    float alpha = 1.0f;
};

struct Item {
    Kind kind = Kind::Line;
    std::string shown; // legend text; empty = not listed
    int flags = ItemNone;
    const double* xs = nullptr;
    const double* ys = nullptr;
    int count = 0;
    const Series* series = nullptr; // prepared samples (xs and ys are its own), or null
    Bins bins;
    double barScale = 1.0;
    Style style;
    ImVec4 color{1, 1, 1, 1}; // the item's one colour: legend swatch, lines, outlines
};

// A histogram bar on screen: p0 is its top-left corner at the bin's count, p1 its bottom-right
// at 0 (for axes the usual way round).
struct BarShape {
    int item = 0; // index in Current::items
    int bin = 0;
    ImVec2 p0, p1;
};

struct Current {
    ImGuiID id = 0;
    PlotState* state = nullptr;
    std::string title, xLabel, yLabel;
    // setupBarReadout's words; all empty when it was not called.
    std::string barMeasure, barUnit, countOne, countMany;
    bool hasLimits[2] = {false, false};
    bool limitsAlways[2] = {false, false};
    Range limits[2];
    bool hasTicks[2] = {false, false};
    std::vector<double> ticks[2];
    std::vector<Item> items;
    Style next;
    // Made by endPlot: the width of one-value histograms' bars (oneValueWidth over every
    // histogram, hidden or not, so that switching one off leaves the others' bars as they were),
    // and the bars of the visible histograms.
    double oneValueWidth = 0.0;
    std::vector<BarShape> bars;
};

// Text before "##"; the whole text when there is none.
std::string shownText(const char* label);
bool isHidden(const PlotState& state, const std::string& shown);
// Default colour of an item that was given none: the theme's text colour.
ImVec4 defaultColor();
ImU32 withAlpha(ImVec4 color, float alpha);
// A line's weight or a dot's radius.
float itemSize(const Item& item);

// ---------------------------------------------------------------------------------------------
// Lines and dots as shapes (chart_lines.cpp)
// ---------------------------------------------------------------------------------------------

// What a line or dots item draws, as shapes to paint: the shapes of a prepared series are kept
// from frame to frame while the view stays, so a still plot only paints them again.
struct Shape {
    enum Kind { Stroke, Dot, Bar } kind;
    ImVec2 a, b; // a stroke's ends; a dot's centre (a); a bar's first and last dot's centres
};
struct Drawing {
    std::vector<Shape> shapes;
    int segments = 0; // strokes
    int markers = 0;  // dots, each bar counting the dots it stands for
};

// The data-to-screen transform of the plot being drawn.
struct Screen {
    Range x, y;
    ImRect area;
    float sx(double v) const { return static_cast<float>(toScreen(v, x, area.Min.x, area.Max.x)); }
    float sy(double v) const { return static_cast<float>(toScreen(v, y, area.Max.y, area.Min.y)); }
};

// The shapes of a line of `weight` over any samples (a non-finite value breaks it), or over an
// ordered series, found column by column through its trees.
void lineShapes(Drawing& out, float weight, const double* xs, const double* ys, int count,
                const Screen& s);
void lineShapes(Drawing& out, float weight, const Series& series, const Screen& s);
// The shapes of dots of `radius` over any samples, or over an ordered series; `band` is the data
// area grown by the radius, where dots can show.
void dotShapes(Drawing& out, float radius, ImRect band, const double* xs, const double* ys,
               int count, const Screen& s);
void dotShapes(Drawing& out, float radius, ImRect band, const Series& series, const Screen& s);
// Paints shapes in one colour: strokes of `weight`, dots and bars of `radius`.
void paint(ImDrawList* list, const Drawing& drawing, ImU32 color, float weight, float radius);

// The drawing of a prepared series' item, kept while what it was made from stays the same.
struct Kept {
    std::uint64_t series = 0; // Series::id
    Kind kind = Kind::Line;
    Range x, y;                              // the axes' ranges
    ImVec2 min{0.0f, 0.0f}, max{0.0f, 0.0f}; // the data area
    float size = 0.0f;                       // line weight or dot radius
    Drawing drawing;
};

// ---------------------------------------------------------------------------------------------
// Pictures of data areas (chart_pictures.cpp)
// ---------------------------------------------------------------------------------------------

// A plot's data area rendered into a texture, with what it shows.
struct Picture {
    std::uint32_t texture = 0, framebuffer = 0; // OpenGL names; 0 = not made yet
    int width = 0, height = 0;                  // of the texture, in framebuffer pixels
    bool usable = true;               // false: this driver cannot render into such a texture
    std::vector<std::uint64_t> shows; // the signature it was rendered for; empty = none
    int items = 0, segments = 0, markers = 0; // what its items drew
};

// Draws the data area of the plot being ended (`area`, with `xTicks` and `yTicks`, its
// `background` and `grid` colours) into `list` from its picture, rendering the picture again
// with `drawArea` when what it shows changed; sets the state's `pictured` and, when pictured,
// its counts of what was drawn. False where the area must be drawn directly: no OpenGL 3
// renderer runs, pictures are switched off, or the picture cannot be rendered.
bool drawPictured(ImDrawList* list, const Current& current, PlotState& state, const ImRect& area,
                  const std::vector<double>& xTicks, const std::vector<double>& yTicks,
                  ImU32 background, ImU32 grid, const std::function<void(ImDrawList*)>& drawArea);

// ---------------------------------------------------------------------------------------------
// The plot context
// ---------------------------------------------------------------------------------------------

struct Context {
    std::map<ImGuiID, PlotState> plots;
    std::map<ImGuiID, std::vector<Kept>> kept; // per plot, per item
    std::map<ImGuiID, Picture> pictures;
    Current current;
    bool open = false;        // between a true beginPlot and endPlot
    bool keepPictures = true; // setPictures
    // Deletes the pictures' textures (chart_pictures.cpp): the OpenGL context they belong to is
    // current here (see destroyContext).
    ~Context();
};

extern std::unique_ptr<Context> context;

} // namespace detail
} // namespace chart

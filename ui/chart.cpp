// The chart layer's plots: the plot context kept for the program's run, the calls that open, set
// up and fill a plot, and endPlot, which lays a plot out, handles the mouse and draws its frame,
// axes, items, legend and readout on the current window's draw list. The maths, the prepared
// series, the shapes of lines and dots and the pictures of data areas have files of their own.
#include "ui/chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

#include <imgui_internal.h>

#include "ui/chart_internal.h"

namespace chart {

namespace detail {

std::unique_ptr<Context> context;

// Text before "##"; the whole text when there is none.
std::string shownText(const char* label) {
    if (label == nullptr)
        return "";
    const char* end = std::strstr(label, "##");
    return end ? std::string(label, end) : std::string(label);
}

bool isHidden(const PlotState& state, const std::string& shown) {
    return !shown.empty() &&
           std::find(state.hidden.begin(), state.hidden.end(), shown) != state.hidden.end();
}

// Default colour of an item that was given none: the theme's text colour.
ImVec4 defaultColor() {
    return ImGui::GetStyleColorVec4(ImGuiCol_PlotLines);
}

ImU32 withAlpha(ImVec4 color, float alpha) {
    color.w *= alpha;
    return ImGui::GetColorU32(color);
}

// A line's weight or a dot's radius.
float itemSize(const Item& item) {
    if (item.kind == Kind::Line)
        return item.style.hasLine ? item.style.weight : 1.0f;
    return item.style.hasMarker ? item.style.radius : 3.0f;
}

} // namespace detail

using namespace detail;

namespace {

// A fitted axis reaches this many times the tallest bar of a histogram.
constexpr double kBarHeadroom = 1.1;

// The extent of the visible items' data on both axes; false when there is none.
bool dataExtent(const Current& current, Range& x, Range& y) {
    double x0 = std::numeric_limits<double>::infinity(), x1 = -x0, y0 = x0, y1 = -x0;
    for (const Item& item : current.items) {
        if (isHidden(*current.state, item.shown))
            continue;
        if (item.kind == Kind::Histogram) {
            if (item.bins.counts.empty())
                continue;
            const int last = static_cast<int>(item.bins.counts.size()) - 1;
            x0 = std::min(x0, barSpan(item.bins, 0, item.barScale, current.oneValueWidth).min);
            x1 = std::max(x1, barSpan(item.bins, last, item.barScale, current.oneValueWidth).max);
            if (item.bins.oneValue()) {
                // A lone bar stands in the middle of the plot rather than filling it.
                const Range around = oneValueRange(item.bins.edges[0]);
                x0 = std::min(x0, around.min);
                x1 = std::max(x1, around.max);
            }
            y0 = std::min(y0, 0.0);
            // Room above the tallest bar, so that it does not touch the plot's top edge and its
            // top reads against the grid.
            y1 = std::max(y1, kBarHeadroom * *std::max_element(item.bins.counts.begin(),
                                                               item.bins.counts.end()));
            continue;
        }
        if (item.series != nullptr) {
            Range sx, sy;
            if (item.series->extent(sx, sy)) {
                x0 = std::min(x0, sx.min);
                x1 = std::max(x1, sx.max);
                y0 = std::min(y0, sy.min);
                y1 = std::max(y1, sy.max);
            }
            continue;
        }
        for (int i = 0; i < item.count; ++i) {
            if (!std::isfinite(item.xs[i]) || !std::isfinite(item.ys[i]))
                continue;
            x0 = std::min(x0, item.xs[i]);
            x1 = std::max(x1, item.xs[i]);
            y0 = std::min(y0, item.ys[i]);
            y1 = std::max(y1, item.ys[i]);
        }
    }
    if (!(x0 <= x1))
        return false;
    x = fitRange(x0, x1);
    y = fitRange(y0, y1);
    return true;
}

// Draws `text` turned a quarter to the left (reading upwards), centred on `center`.
void addVerticalText(ImDrawList* list, ImVec2 center, ImU32 color, const char* text) {
    const ImVec2 size = ImGui::CalcTextSize(text);
    // The text is laid out level first; nothing of it may be clipped before it is turned.
    list->PushClipRect(ImVec2(-1e6f, -1e6f), ImVec2(1e6f, 1e6f), false);
    const int first = list->VtxBuffer.Size;
    list->AddText(ImVec2(center.x - size.x * 0.5f, center.y - size.y * 0.5f), color, text);
    for (int i = first; i < list->VtxBuffer.Size; ++i) {
        ImVec2& p = list->VtxBuffer[i].pos;
        const ImVec2 d(p.x - center.x, p.y - center.y);
        p = ImVec2(center.x + d.y, center.y - d.x);
    }
    list->PopClipRect();
}

// Digits after the point that tell neighbouring pixels apart for a span over `pixels`.
int readoutDigits(double span, float pixels) {
    if (!(span > 0.0) || pixels <= 0.0f)
        return 0;
    const double perPixel = span / pixels;
    return std::clamp(static_cast<int>(-std::floor(std::log10(perPixel))), 0, 8);
}

// The readout of bar `bin` of histogram `item`: "<label>: <measure> <bin> <unit>, <count> <noun>",
// the words that setupBarReadout gave, with the bin's edges to as many decimals as tell them
// apart ("1500 to 1550"), or the one value of a one-value histogram.
std::string barReadout(const Current& current, const Item& item, int bin) {
    std::string text;
    if (!item.shown.empty())
        text = item.shown + ": ";
    if (!current.barMeasure.empty())
        text += current.barMeasure + " ";
    const Bins& bins = item.bins;
    if (bins.oneValue()) {
        text += tickLabel(bins.edges[0]);
    } else {
        const double lo = bins.edges[bin], hi = bins.edges[bin + 1];
        const int digits = std::clamp(static_cast<int>(1.0 - std::floor(std::log10(hi - lo))), 0, 8);
        char span[96];
        std::snprintf(span, sizeof span, "%.*f to %.*f", digits, lo, digits, hi);
        text += span;
    }
    if (!current.barUnit.empty())
        text += " " + current.barUnit;
    const double count = bins.counts[bin];
    text += ", " + tickLabel(count);
    if (!current.countMany.empty())
        text += " " + (count == 1.0 ? current.countOne : current.countMany);
    return text;
}

} // namespace

void createContext() {
    context = std::make_unique<Context>();
}

void destroyContext() {
    context.reset();
}

void setPictures(bool keep) {
    IM_ASSERT(context && "chart::createContext was not called");
    context->keepPictures = keep;
}

const PlotState* findPlot(const char* title) {
    if (!context)
        return nullptr;
    const PlotState* found = nullptr;
    for (const auto& [id, state] : context->plots)
        if (state.title == title && (found == nullptr || state.lastFrame > found->lastFrame))
            found = &state;
    return found;
}

bool beginPlot(const char* title, ImVec2 size) {
    IM_ASSERT(context && "chart::createContext was not called");
    IM_ASSERT(!context->open && "chart::endPlot missing");
    if (!context)
        return false;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems)
        return false;
    const ImGuiID id = window->GetID(title);
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const ImVec2 frameSize(size.x > 0.0f ? size.x : std::max(avail.x, 1.0f),
                           size.y > 0.0f ? size.y : 300.0f);
    const ImVec2 pos = window->DC.CursorPos;
    const ImRect frame(pos, ImVec2(pos.x + frameSize.x, pos.y + frameSize.y));
    ImGui::ItemSize(frame);
    if (!ImGui::ItemAdd(frame, id))
        return false;

    PlotState& state = context->plots[id];
    state.title = title;
    state.frame = Box{frame.Min, frame.Max};
    Current& current = context->current;
    current = Current{};
    current.id = id;
    current.state = &state;
    current.title = shownText(title);
    context->open = true;
    return true;
}

void setupAxes(const char* xLabel, const char* yLabel) {
    IM_ASSERT(context && context->open);
    context->current.xLabel = xLabel ? xLabel : "";
    context->current.yLabel = yLabel ? yLabel : "";
}

void setupBarReadout(const char* measure, const char* unit, const char* countOne,
                     const char* countMany) {
    IM_ASSERT(context && context->open);
    Current& current = context->current;
    current.barMeasure = measure ? measure : "";
    current.barUnit = unit ? unit : "";
    current.countOne = countOne ? countOne : "";
    current.countMany = countMany ? countMany : "";
}

void setupAxisLimits(Axis axis, double min, double max, ImGuiCond cond) {
    IM_ASSERT(context && context->open);
    Current& current = context->current;
    current.hasLimits[axis] = true;
    current.limitsAlways[axis] = cond == ImGuiCond_Always;
    current.limits[axis] = Range{min, max};
}

void setupAxisTicks(Axis axis, double min, double max, int count) {
    IM_ASSERT(context && context->open);
    context->current.hasTicks[axis] = true;
    context->current.ticks[axis] = spacedTicks(min, max, count);
}

void setNextLineStyle(ImVec4 color, float weight) {
    Style& next = context->current.next;
    next.hasLine = true;
    next.line = color;
    next.weight = weight;
}

void setNextMarkerStyle(float radius, ImVec4 fill) {
    Style& next = context->current.next;
    next.hasMarker = true;
    next.radius = radius;
    next.marker = fill;
}

void setNextFillStyle(ImVec4 color, float alpha) {
    Style& next = context->current.next;
    next.hasFill = true;
    next.fill = color;
    next.alpha = alpha;
}

namespace {

Item& addItem(Kind kind, const char* label, int flags) {
    Current& current = context->current;
    Item item;
    item.kind = kind;
    item.shown = shownText(label);
    item.flags = flags;
    item.style = current.next;
    current.next = Style{};
    const Style& s = item.style;
    if (kind == Kind::Line)
        item.color = s.hasLine ? s.line : defaultColor();
    else if (kind == Kind::Scatter)
        item.color = s.hasMarker ? s.marker : (s.hasLine ? s.line : defaultColor());
    else
        item.color = s.hasFill ? s.fill : (s.hasLine ? s.line : defaultColor());
    item.color.w = 1.0f;
    current.items.push_back(std::move(item));
    return current.items.back();
}

// The items of the plot being ended, clipped to the data area, in the order given; counts what
// they drew into the plot's state.
void drawItems(ImDrawList* list, const Current& current, PlotState& state, const ImRect& area) {
    const Screen screen{state.x, state.y, area};
    state.drawnItems = 0;
    state.drawnSegments = 0;
    state.drawnMarkers = 0;
    for (const Item& item : current.items) {
        if (isHidden(state, item.shown))
            continue;
        ++state.drawnItems;
        if (item.kind == Kind::Histogram) {
            const ImU32 fill = withAlpha(item.color, item.style.hasFill ? item.style.alpha : 1.0f);
            const ImU32 edge = ImGui::GetColorU32(item.color);
            const int k = static_cast<int>(&item - current.items.data());
            for (const BarShape& bar : current.bars) {
                if (bar.item != k)
                    continue;
                list->AddRectFilled(bar.p0, bar.p1, fill);
                list->AddRect(bar.p0, bar.p1, edge);
            }
            continue;
        }
        // The trees' way needs screen x to grow with the data's x.
        const bool prepared =
            item.series != nullptr && item.series->ordered() && state.x.max >= state.x.min;
        const float size = itemSize(item);
        const auto make = [&](Drawing& out) {
            if (item.kind == Kind::Line) {
                if (prepared)
                    lineShapes(out, size, *item.series, screen);
                else
                    lineShapes(out, size, item.xs, item.ys, item.count, screen);
            } else {
                const ImRect band(area.Min.x - size, area.Min.y - size, area.Max.x + size,
                                  area.Max.y + size);
                if (prepared)
                    dotShapes(out, size, band, *item.series, screen);
                else
                    dotShapes(out, size, band, item.xs, item.ys, item.count, screen);
            }
        };
        Drawing fresh;
        const Drawing* drawing = &fresh;
        if (item.series != nullptr) {
            // A series never changes, so its shapes stand while the view does.
            std::vector<Kept>& kept = context->kept[current.id];
            const size_t k = static_cast<size_t>(&item - current.items.data());
            if (kept.size() <= k)
                kept.resize(k + 1);
            Kept& slot = kept[k];
            if (!(slot.series == item.series->id() && slot.kind == item.kind && slot.x == state.x &&
                  slot.y == state.y && slot.min.x == area.Min.x && slot.min.y == area.Min.y &&
                  slot.max.x == area.Max.x && slot.max.y == area.Max.y && slot.size == size)) {
                slot = Kept{item.series->id(), item.kind, state.x, state.y,
                            area.Min,          area.Max,  size,    Drawing{}};
                make(slot.drawing);
            }
            drawing = &slot.drawing;
        } else {
            make(fresh);
        }
        paint(list, *drawing, ImGui::GetColorU32(item.color), size, size);
        state.drawnSegments += drawing->segments;
        state.drawnMarkers += drawing->markers;
    }
}

// A line or scatter item of the `count` points in `xs` and `ys`. `series`, when given, holds
// them, and then the item's shapes are kept from one frame to the next while the view stays.
void addPoints(Kind kind, const char* label, const double* xs, const double* ys, int count,
               const Series* series, int flags) {
    IM_ASSERT(context && context->open);
    Item& item = addItem(kind, label, flags);
    item.xs = xs;
    item.ys = ys;
    item.count = std::max(count, 0);
    item.series = series;
}

} // namespace

void plotLine(const char* label, const double* xs, const double* ys, int count, int flags) {
    addPoints(Kind::Line, label, xs, ys, count, nullptr, flags);
}

void plotScatter(const char* label, const double* xs, const double* ys, int count, int flags) {
    addPoints(Kind::Scatter, label, xs, ys, count, nullptr, flags);
}

void plotHistogram(const char* label, const float* values, int count, int bins, double barScale,
                   Range range, int flags) {
    IM_ASSERT(context && context->open);
    Item& item = addItem(Kind::Histogram, label, flags);
    item.bins = binValues(values, std::max(count, 0), bins, range);
    item.barScale = barScale;
}

void plotLine(const char* label, const Series& series, int flags) {
    addPoints(Kind::Line, label, series.xs(), series.ys(), series.size(), &series, flags);
}

void plotScatter(const char* label, const Series& series, int flags) {
    addPoints(Kind::Scatter, label, series.xs(), series.ys(), series.size(), &series, flags);
}

void plotHistogram(const char* label, const Bins& bins, double barScale, int flags) {
    IM_ASSERT(context && context->open);
    Item& item = addItem(Kind::Histogram, label, flags);
    item.bins = bins;
    item.barScale = barScale;
}

void endPlot() {
    IM_ASSERT(context && context->open);
    context->open = false;
    Current& current = context->current;
    PlotState& state = *current.state;
    ImGuiIO& io = ImGui::GetIO();
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImGuiStyle& style = ImGui::GetStyle();
    const float font = ImGui::GetFontSize();
    const float pad = 10.0f;     // around the whole plot
    const float labelGap = 5.0f; // between tick labels, axis labels and the data area

    std::vector<const Bins*> histograms;
    for (const Item& item : current.items)
        if (item.kind == Kind::Histogram)
            histograms.push_back(&item.bins);
    current.oneValueWidth = oneValueWidth(histograms);

    // Limits: every frame when asked so, else only when the plot is first drawn; axes left
    // without limits then fit the data.
    Range* ranges[2] = {&state.x, &state.y};
    for (int a = 0; a < 2; ++a)
        if (current.hasLimits[a] && (current.limitsAlways[a] || !state.initialized))
            *ranges[a] = current.limits[a];
    if (!state.initialized) {
        Range fx, fy;
        if (dataExtent(current, fx, fy)) {
            if (!current.hasLimits[X])
                state.x = fx;
            if (!current.hasLimits[Y])
                state.y = fy;
        }
    }

    // Mouse, against the data area of the last frame (the layout of this one depends on the
    // ranges the mouse may change).
    const ImRect frame(state.frame.min, state.frame.max);
    bool hovered = false, held = false;
    ImGui::ButtonBehavior(frame, current.id, &hovered, &held, ImGuiButtonFlags_MouseButtonLeft);
    ImGui::SetItemKeyOwner(ImGuiKey_MouseWheelY); // the wheel zooms here, not scrolls the window
    const ImVec2 mouse = io.MousePos;
    bool overLegend = false;
    int legendHit = -1;
    if (state.initialized) {
        for (size_t i = 0; i < state.legendRows.size(); ++i)
            if (state.legendRows[i].contains(mouse)) {
                overLegend = true;
                legendHit = static_cast<int>(i);
            }
    }
    const bool inArea = state.initialized && hovered && state.area.contains(mouse) && !overLegend;
    const Box area0 = state.area;
    if (hovered && legendHit >= 0 && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
        const std::string& entry = state.legend[legendHit];
        auto it = std::find(state.hidden.begin(), state.hidden.end(), entry);
        if (it == state.hidden.end())
            state.hidden.push_back(entry);
        else
            state.hidden.erase(it);
    }
    if (inArea && ImGui::IsMouseClicked(ImGuiMouseButton_Left))
        state.dragging = true;
    if (!held)
        state.dragging = false;
    if (inArea && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
        Range fx, fy;
        if (dataExtent(current, fx, fy)) {
            state.x = fx;
            state.y = fy;
        }
    } else if (state.dragging && (io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f)) {
        const double dx = double(io.MouseDelta.x) / std::max(area0.max.x - area0.min.x, 1.0f);
        const double dy = double(io.MouseDelta.y) / std::max(area0.max.y - area0.min.y, 1.0f);
        const double sx = state.x.size() * dx, sy = state.y.size() * dy;
        state.x = Range{state.x.min - sx, state.x.max - sx};
        state.y = Range{state.y.min + sy, state.y.max + sy};
    }
    if (inArea && io.MouseWheel != 0.0f) {
        // One notch up shows 80% of the span, keeping the data under the cursor in place.
        const double factor = std::pow(0.8, static_cast<double>(io.MouseWheel));
        const double ax = toData(mouse.x, state.x, area0.min.x, area0.max.x);
        const double ay = toData(mouse.y, state.y, area0.max.y, area0.min.y);
        // Spans are kept where ticks and transforms stay meaningful in double precision.
        const auto usable = [](Range r) {
            const double scale = std::max({std::abs(r.min), std::abs(r.max), 1.0});
            return std::isfinite(r.min) && std::isfinite(r.max) && r.size() > scale * 1e-9 &&
                   r.size() < 1e15;
        };
        const Range x = zoomRange(state.x, ax, factor), y = zoomRange(state.y, ay, factor);
        if (usable(x) && usable(y)) {
            state.x = x;
            state.y = y;
        }
    }

    // Layout: title on top, x tick labels and the x label below, the turned y label and the y
    // tick labels on the left.
    const float titleH = current.title.empty() ? 0.0f : font + labelGap;
    const float xLabelH = current.xLabel.empty() ? 0.0f : font + labelGap;
    const float yLabelW = current.yLabel.empty() ? 0.0f : font + labelGap;
    const float heightGuess = frame.GetHeight() - 2 * pad - titleH - xLabelH - font - labelGap;
    std::vector<double> yTicks = current.hasTicks[Y]
                                     ? current.ticks[Y]
                                     : niceTicks(state.y, std::max(2, int(heightGuess / 50.0f)));
    float yTickW = 0.0f;
    for (double t : yTicks)
        if (t >= state.y.min && t <= state.y.max)
            yTickW = std::max(yTickW, ImGui::CalcTextSize(tickLabel(t).c_str()).x);
    ImRect area(frame.Min.x + pad + yLabelW + yTickW + labelGap, frame.Min.y + pad + titleH,
                frame.Max.x - pad, frame.Max.y - pad - xLabelH - font - labelGap);
    if (area.Max.x < area.Min.x + 1.0f)
        area.Max.x = area.Min.x + 1.0f;
    if (area.Max.y < area.Min.y + 1.0f)
        area.Max.y = area.Min.y + 1.0f;
    std::vector<double> xTicks =
        current.hasTicks[X] ? current.ticks[X]
                            : niceTicks(state.x, std::max(2, int(area.GetWidth() / 90.0f)));
    state.area = Box{area.Min, area.Max};
    state.xTicks = xTicks;
    state.yTicks = yTicks;
    auto sx = [&](double v) {
        return static_cast<float>(toScreen(v, state.x, area.Min.x, area.Max.x));
    };
    auto sy = [&](double v) {
        return static_cast<float>(toScreen(v, state.y, area.Max.y, area.Min.y));
    };

    // The bars of the visible histograms, which the drawing, the readout and callers share.
    current.bars.clear();
    state.bars.clear();
    for (size_t k = 0; k < current.items.size(); ++k) {
        const Item& item = current.items[k];
        if (item.kind != Kind::Histogram || isHidden(state, item.shown))
            continue;
        for (size_t i = 0; i < item.bins.counts.size(); ++i) {
            if (item.bins.counts[i] <= 0.0)
                continue;
            const Range span =
                barSpan(item.bins, static_cast<int>(i), item.barScale, current.oneValueWidth);
            const ImVec2 p0(sx(span.min), sy(item.bins.counts[i]));
            const ImVec2 p1(sx(span.max), sy(0.0));
            current.bars.push_back(BarShape{static_cast<int>(k), static_cast<int>(i), p0, p1});
            state.bars.push_back(PlotState::Bar{item.shown, Box{ImMin(p0, p1), ImMax(p0, p1)}});
        }
    }

    // The data area: its background, the grid and the items (clipped to the area), in that order.
    // Nothing of it follows the mouse, so it can be kept as a picture; everything drawn after it
    // (legend, readout, border) goes over it, as it would over a direct drawing.
    const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
    const ImU32 background = withAlpha(style.Colors[ImGuiCol_FrameBg], 0.6f);
    const ImU32 grid = withAlpha(style.Colors[ImGuiCol_Text], 0.12f);
    const auto gridX = [&](double t) { return std::round(sx(t)); };
    const auto gridY = [&](double t) { return std::round(sy(t)); };
    const auto drawArea = [&](ImDrawList* target) {
        target->AddRectFilled(area.Min, area.Max, background);
        for (double t : xTicks)
            if (t >= state.x.min && t <= state.x.max)
                target->AddLine(ImVec2(gridX(t), area.Min.y), ImVec2(gridX(t), area.Max.y), grid);
        for (double t : yTicks)
            if (t >= state.y.min && t <= state.y.max)
                target->AddLine(ImVec2(area.Min.x, gridY(t)), ImVec2(area.Max.x, gridY(t)), grid);
        target->PushClipRect(area.Min, area.Max, true);
        drawItems(target, current, state, area);
        target->PopClipRect();
    };
    if (!drawPictured(list, current, state, area, xTicks, yTicks, background, grid, drawArea))
        drawArea(list);

    // Title, tick labels and axis labels, all outside the data area.
    if (!current.title.empty()) {
        const ImVec2 size = ImGui::CalcTextSize(current.title.c_str());
        list->AddText(ImVec2(frame.GetCenter().x - size.x * 0.5f, frame.Min.y + pad), text,
                      current.title.c_str());
    }
    for (double t : xTicks) {
        if (!(t >= state.x.min && t <= state.x.max))
            continue;
        const std::string label = tickLabel(t);
        const float w = ImGui::CalcTextSize(label.c_str()).x;
        list->AddText(ImVec2(gridX(t) - w * 0.5f, area.Max.y + labelGap), text, label.c_str());
    }
    for (double t : yTicks) {
        if (!(t >= state.y.min && t <= state.y.max))
            continue;
        const std::string label = tickLabel(t);
        const float w = ImGui::CalcTextSize(label.c_str()).x;
        list->AddText(ImVec2(area.Min.x - labelGap - w, gridY(t) - font * 0.5f), text,
                      label.c_str());
    }
    if (!current.xLabel.empty()) {
        const ImVec2 size = ImGui::CalcTextSize(current.xLabel.c_str());
        list->AddText(ImVec2(area.GetCenter().x - size.x * 0.5f, frame.Max.y - pad - font), text,
                      current.xLabel.c_str());
    }
    if (!current.yLabel.empty())
        addVerticalText(list, ImVec2(frame.Min.x + pad + font * 0.5f, area.GetCenter().y), text,
                        current.yLabel.c_str());

    list->PushClipRect(area.Min, area.Max, true);
    // Legend, top right inside the data area: one row per shown label, in order of first use.
    state.legend.clear();
    state.legendRows.clear();
    std::vector<ImVec4> swatches;
    for (const Item& item : current.items) {
        if (item.shown.empty() || (item.flags & ItemNoLegend))
            continue;
        if (std::find(state.legend.begin(), state.legend.end(), item.shown) != state.legend.end())
            continue;
        state.legend.push_back(item.shown);
        swatches.push_back(item.color);
    }
    if (!state.legend.empty()) {
        const float swatch = font * 0.75f;
        float width = 0.0f;
        for (const std::string& entry : state.legend)
            width = std::max(width, ImGui::CalcTextSize(entry.c_str()).x);
        const float rowH = font + 2.0f;
        // Top right: result distributions are mostly skewed to the left, and a series starts on
        // the left edge.
        const ImVec2 size(swatch + labelGap + width + 2 * labelGap,
                          rowH * state.legend.size() + 2 * labelGap);
        const ImVec2 origin(area.Max.x - pad - size.x, area.Min.y + pad);
        list->AddRectFilled(origin, ImVec2(origin.x + size.x, origin.y + size.y),
                            withAlpha(style.Colors[ImGuiCol_PopupBg], 0.85f), 4.0f);
        list->AddRect(origin, ImVec2(origin.x + size.x, origin.y + size.y),
                      ImGui::GetColorU32(ImGuiCol_Border), 4.0f);
        for (size_t i = 0; i < state.legend.size(); ++i) {
            const ImVec2 row(origin.x + labelGap, origin.y + labelGap + rowH * i);
            const Box box{row, ImVec2(origin.x + size.x - labelGap, row.y + rowH)};
            state.legendRows.push_back(box);
            const bool off = isHidden(state, state.legend[i]);
            if (hovered && box.contains(mouse))
                list->AddRectFilled(box.min, box.max, withAlpha(style.Colors[ImGuiCol_Text], 0.1f));
            const ImVec2 s0(row.x, row.y + (rowH - swatch) * 0.5f);
            const ImVec2 s1(s0.x + swatch, s0.y + swatch);
            if (off)
                list->AddRect(s0, s1, ImGui::GetColorU32(ImGuiCol_TextDisabled));
            else
                list->AddRectFilled(s0, s1, ImGui::GetColorU32(swatches[i]));
            list->AddText(ImVec2(s1.x + labelGap, row.y + 1.0f),
                          ImGui::GetColorU32(off ? ImGuiCol_TextDisabled : ImGuiCol_Text),
                          state.legend[i].c_str());
        }
    }

    // The cursor's data coordinates, bottom right inside the data area; over a bar, what the bar
    // stands for instead: its bin and count, named (setupBarReadout). The bar of a histogram of
    // one value gives that value: the bar is wider than its data, so the coordinates under the
    // pointer would be values that no sample has.
    state.readout.clear();
    if (hovered && area.Contains(mouse)) {
        const BarShape* under = nullptr; // the topmost, drawn last
        for (const BarShape& bar : current.bars)
            if (!overLegend && Box{ImMin(bar.p0, bar.p1), ImMax(bar.p0, bar.p1)}.contains(mouse))
                under = &bar;
        if (under != nullptr) {
            state.readout = barReadout(current, current.items[under->item], under->bin);
        } else {
            char coordinates[96];
            std::snprintf(coordinates, sizeof coordinates, "%.*f, %.*f",
                          readoutDigits(state.x.size(), area.GetWidth()),
                          toData(mouse.x, state.x, area.Min.x, area.Max.x),
                          readoutDigits(state.y.size(), area.GetHeight()),
                          toData(mouse.y, state.y, area.Max.y, area.Min.y));
            state.readout = coordinates;
        }
        const char* readout = state.readout.c_str();
        const ImVec2 size = ImGui::CalcTextSize(readout);
        const ImVec2 at(area.Max.x - size.x - 2 * labelGap, area.Max.y - size.y - 2 * labelGap);
        // On a backing of its own, so that the lines under it do not garble it.
        list->AddRectFilled(ImVec2(at.x - labelGap, at.y - 2.0f),
                            ImVec2(at.x + size.x + labelGap, at.y + size.y + 2.0f),
                            withAlpha(style.Colors[ImGuiCol_PopupBg], 0.85f), 4.0f);
        list->AddText(at, text, readout);
    }
    list->PopClipRect();
    list->AddRect(area.Min, area.Max, ImGui::GetColorU32(ImGuiCol_Border));

    state.initialized = true;
    state.lastFrame = ImGui::GetFrameCount();
    current.items.clear();
}

} // namespace chart

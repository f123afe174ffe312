// The chart layer: plot maths, the per-plot state kept for the program's run, and the drawing
// of frames, axes, items and legends on the current window's draw list.
#include "ui/chart.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>

#define GL_GLEXT_PROTOTYPES // OpenGL 3 framebuffer objects, exported by the system's libOpenGL
#include <GL/gl.h>
#include <GL/glext.h>
#include <imgui_impl_opengl3.h>
#include <imgui_internal.h>

namespace chart {

// ---------------------------------------------------------------------------------------------
// Maths
// ---------------------------------------------------------------------------------------------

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
        range = lo <= hi ? Range{lo, hi} : Range{0.0, 0.0};
    }
    // Equal values (or one value) would give bins of no width, and every value would divide by
    // zero: one unit centred on them makes a single visible bar instead.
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

// ---------------------------------------------------------------------------------------------
// Prepared series
// ---------------------------------------------------------------------------------------------

namespace {

// Of two samples (-1 is none), the one whose y comes first by `before` (std::less: the lower y;
// std::greater: the higher); the earlier one where the two are equal, so that every way of
// combining stretches picks the same sample.
template <typename Before>
std::int32_t pick(const double* ys, std::int32_t a, std::int32_t b, Before before) {
    if (a < 0)
        return b;
    if (b < 0)
        return a;
    if (ys[a] != ys[b])
        return before(ys[a], ys[b]) ? a : b;
    return std::min(a, b);
}

std::int32_t lower(const double* ys, std::int32_t a, std::int32_t b) {
    return pick(ys, a, b, std::less<double>());
}

std::int32_t higher(const double* ys, std::int32_t a, std::int32_t b) {
    return pick(ys, a, b, std::greater<double>());
}

// The sample `combine` picks among [begin, end) from `tree` (`leaves` leaves, the root at 1):
// up from both ends at once, taking in each node that lies wholly inside the range.
template <typename Combine>
int query(const std::vector<std::int32_t>& tree, int leaves, int begin, int end, Combine combine) {
    std::int32_t best = -1;
    for (int l = begin + leaves, r = end + leaves; l < r; l /= 2, r /= 2) {
        if (l & 1)
            best = combine(best, tree[l++]);
        if (r & 1)
            best = combine(best, tree[--r]);
    }
    return best;
}

} // namespace

Series::Series(const double* xs, const double* ys, int count) {
    // Ids tell series apart where one may take the place (and the address) of another.
    static std::atomic<std::uint64_t> made{0};
    id_ = ++made;
    count = std::max(count, 0);
    xs_.assign(xs, xs + count);
    ys_.assign(ys, ys + count);
    ordered_ = true;
    double x0 = std::numeric_limits<double>::infinity(), x1 = -x0, y0 = x0, y1 = -x0;
    for (int i = 0; i < count; ++i) {
        if (!std::isfinite(xs[i]) || !std::isfinite(ys[i])) {
            ordered_ = false;
            continue;
        }
        if (i > 0 && !(xs[i] >= xs[i - 1]))
            ordered_ = false;
        x0 = std::min(x0, xs[i]);
        x1 = std::max(x1, xs[i]);
        y0 = std::min(y0, ys[i]);
        y1 = std::max(y1, ys[i]);
    }
    hasExtent_ = x0 <= x1;
    if (hasExtent_) {
        xExtent_ = Range{x0, x1};
        yExtent_ = Range{y0, y1};
    }
    if (!ordered_ || count == 0)
        return;
    leaves_ = 1;
    while (leaves_ < count)
        leaves_ *= 2;
    low_.assign(2 * static_cast<std::size_t>(leaves_), -1);
    high_.assign(2 * static_cast<std::size_t>(leaves_), -1);
    for (int i = 0; i < count; ++i)
        low_[leaves_ + i] = high_[leaves_ + i] = i;
    for (int v = leaves_ - 1; v >= 1; --v) {
        low_[v] = lower(ys_.data(), low_[2 * v], low_[2 * v + 1]);
        high_[v] = higher(ys_.data(), high_[2 * v], high_[2 * v + 1]);
    }
}

bool Series::extent(Range& x, Range& y) const {
    if (!hasExtent_)
        return false;
    x = xExtent_;
    y = yExtent_;
    return true;
}

int Series::lowest(int begin, int end) const {
    IM_ASSERT(ordered_ && 0 <= begin && begin < end && end <= size());
    return query(low_, leaves_, begin, end,
                 [ys = ys_.data()](std::int32_t a, std::int32_t b) { return lower(ys, a, b); });
}

int Series::highest(int begin, int end) const {
    IM_ASSERT(ordered_ && 0 <= begin && begin < end && end <= size());
    return query(high_, leaves_, begin, end,
                 [ys = ys_.data()](std::int32_t a, std::int32_t b) { return higher(ys, a, b); });
}

// The drawing code's way into a series' trees.
struct SeriesAccess {
    static int leaves(const Series& s) { return s.leaves_; }
    static std::int32_t low(const Series& s, int node) { return s.low_[node]; }
    static std::int32_t high(const Series& s, int node) { return s.high_[node]; }
};

// ---------------------------------------------------------------------------------------------
// Plot context
// ---------------------------------------------------------------------------------------------

namespace {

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

struct Current {
    ImGuiID id = 0;
    PlotState* state = nullptr;
    std::string title, xLabel, yLabel;
    bool hasLimits[2] = {false, false};
    bool limitsAlways[2] = {false, false};
    Range limits[2];
    bool hasTicks[2] = {false, false};
    std::vector<double> ticks[2];
    std::vector<Item> items;
    Style next;
};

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

// The drawing of a prepared series' item, kept while what it was made from stays the same.
struct Kept {
    std::uint64_t series = 0; // Series::id
    Kind kind = Kind::Line;
    Range x, y;                              // the axes' ranges
    ImVec2 min{0.0f, 0.0f}, max{0.0f, 0.0f}; // the data area
    float size = 0.0f;                       // line weight or dot radius
    Drawing drawing;
};

// A plot's data area rendered into a texture, with what it shows.
struct Picture {
    GLuint texture = 0, framebuffer = 0; // 0 = not made yet
    int width = 0, height = 0;           // of the texture, in framebuffer pixels
    bool usable = true;                  // false: this driver cannot render into such a texture
    std::vector<std::uint64_t> shows;    // the signature it was rendered for; empty = none
    int items = 0, segments = 0, markers = 0; // what its items drew
};

struct Context {
    std::map<ImGuiID, PlotState> plots;
    std::map<ImGuiID, std::vector<Kept>> kept; // per plot, per item
    std::map<ImGuiID, Picture> pictures;
    Current current;
    bool open = false;        // between a true beginPlot and endPlot
    bool keepPictures = true; // setPictures
    ~Context() {
        // The OpenGL context the textures belong to is current here (see destroyContext).
        for (auto& [id, picture] : pictures) {
            if (picture.framebuffer != 0)
                glDeleteFramebuffers(1, &picture.framebuffer);
            if (picture.texture != 0)
                glDeleteTextures(1, &picture.texture);
        }
    }
};

// Everything a picture shows, as words: two drawings with equal signatures are the same picture.
struct Signature {
    std::vector<std::uint64_t> words;
    void word(std::uint64_t w) { words.push_back(w); }
    void number(double v) { words.push_back(std::bit_cast<std::uint64_t>(v)); }
    void point(ImVec2 p) {
        number(p.x);
        number(p.y);
    }
    void range(Range r) {
        number(r.min);
        number(r.max);
    }
};

// A digest of plain samples, which the caller may change between frames at the same address.
std::uint64_t digest(const double* values, int count) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(count);
    for (int i = 0; i < count; ++i) {
        h ^= std::bit_cast<std::uint64_t>(values[i]);
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 29;
    }
    return h;
}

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

// What of a visible item its drawing shows: its kind, colours, size and samples. A prepared
// series is known by its id (it never changes); plain samples by a digest of their values.
void signItem(Signature& shows, const Item& item) {
    shows.word(static_cast<std::uint64_t>(item.kind));
    shows.word(ImGui::GetColorU32(item.color));
    shows.word(withAlpha(item.color, item.style.hasFill ? item.style.alpha : 1.0f));
    shows.number(itemSize(item));
    if (item.kind == Kind::Histogram) {
        shows.number(item.barScale);
        shows.word(item.bins.counts.size());
        for (double e : item.bins.edges)
            shows.number(e);
        for (double c : item.bins.counts)
            shows.number(c);
    } else if (item.series != nullptr) {
        shows.word(item.series->id());
    } else {
        shows.word(0);
        shows.word(static_cast<std::uint64_t>(item.count));
        shows.word(digest(item.xs, item.count));
        shows.word(digest(item.ys, item.count));
    }
}

// --- Pictures ----------------------------------------------------------------------------------
// A plot's data area is rendered by Dear ImGui's own OpenGL 3 renderer into a texture through a
// framebuffer object, onto transparent black: with the renderer's blending (source alpha for the
// colours, one for the alpha) the texture then holds the drawing's colours premultiplied by its
// coverage, and drawn over the window with premultiplied blending (one, one minus source alpha)
// it gives what drawing it there directly gives, up to the rounding of each 8-bit step.

// The picture of the plot `id`, or null where plots are drawn directly: no OpenGL 3 renderer
// runs, pictures are switched off, or the font atlas (whose white pixel and line textures the
// drawing uses) has no texture on the GPU yet.
Picture* pictureFor(ImGuiID id) {
    if (!context->keepPictures)
        return nullptr;
    const ImGuiIO& io = ImGui::GetIO();
    if (io.BackendRendererUserData == nullptr || io.BackendRendererName == nullptr ||
        std::strcmp(io.BackendRendererName, "imgui_impl_opengl3") != 0)
        return nullptr;
    if (io.Fonts->TexRef.GetTexID() == ImTextureID_Invalid)
        return nullptr;
    Picture& picture = context->pictures[id];
    return picture.usable ? &picture : nullptr;
}

// Renders `drawing` into the picture's texture of width x height framebuffer pixels, whose
// top-left pixel is (x0, y0) of the window's framebuffer; false when it cannot be rendered. Every
// piece of OpenGL state it changes is restored, whatever was bound before.
bool render(Picture& picture, ImDrawList& drawing, int x0, int y0, int width, int height,
            ImVec2 origin, ImVec2 scale) {
    GLint maxSize = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    if (width < 1 || height < 1 || width > maxSize || height > maxSize)
        return false;
    GLint drawFramebuffer = 0, readFramebuffer = 0, texture = 0, unpack = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawFramebuffer);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFramebuffer);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
    glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &unpack);
    GLfloat clear[4] = {0, 0, 0, 0};
    glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
    const GLboolean scissor = glIsEnabled(GL_SCISSOR_TEST);

    bool complete = true;
    if (picture.texture == 0 || picture.width != width || picture.height != height) {
        if (picture.texture == 0)
            glGenTextures(1, &picture.texture);
        if (picture.framebuffer == 0)
            glGenFramebuffers(1, &picture.framebuffer);
        glBindTexture(GL_TEXTURE_2D, picture.texture);
        // Pixels one for one: nearest, never filtered.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     nullptr);
        glBindFramebuffer(GL_FRAMEBUFFER, picture.framebuffer);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, picture.texture,
                               0);
        complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        picture.width = width;
        picture.height = height;
        picture.usable = complete;
    } else {
        glBindFramebuffer(GL_FRAMEBUFFER, picture.framebuffer);
    }
    if (complete) {
        glDisable(GL_SCISSOR_TEST);
        glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        // The renderer sizes its viewport as the display size times the scale, cut to whole
        // pixels: the size is nudged up until that gives the texture's pixels exactly.
        ImVec2 size(width / scale.x, height / scale.y);
        while (static_cast<int>(size.x * scale.x) < width)
            size.x = std::nextafter(size.x, INFINITY);
        while (static_cast<int>(size.y * scale.y) < height)
            size.y = std::nextafter(size.y, INFINITY);
        ImDrawData data;
        data.Valid = true;
        data.DisplayPos = ImVec2(origin.x + x0 / scale.x, origin.y + y0 / scale.y);
        data.DisplaySize = size;
        data.FramebufferScale = scale;
        data.Textures = nullptr; // the font atlas is the frame's to update, at its end
        data.AddDrawList(&drawing);
        ImGui_ImplOpenGL3_RenderDrawData(&data);
    }

    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(drawFramebuffer));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(readFramebuffer));
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture));
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(unpack));
    glClearColor(clear[0], clear[1], clear[2], clear[3]);
    if (scissor)
        glEnable(GL_SCISSOR_TEST);
    else
        glDisable(GL_SCISSOR_TEST);
    return complete;
}

// Draw-list callback: the next image holds premultiplied colours.
void premultipliedBlend(const ImDrawList*, const ImDrawCmd*) {
    glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
}

// The extent of the visible items' data on both axes; false when there is none.
bool dataExtent(const Current& current, Range& x, Range& y) {
    double x0 = std::numeric_limits<double>::infinity(), x1 = -x0, y0 = x0, y1 = -x0;
    for (const Item& item : current.items) {
        if (isHidden(*current.state, item.shown))
            continue;
        if (item.kind == Kind::Histogram) {
            if (item.bins.counts.empty())
                continue;
            const double width = (item.bins.edges[1] - item.bins.edges[0]) * item.barScale;
            const double left = (item.bins.edges[0] + item.bins.edges[1]) * 0.5 - width * 0.5;
            const double right =
                (item.bins.edges[item.bins.edges.size() - 2] + item.bins.edges.back()) * 0.5 +
                width * 0.5;
            x0 = std::min(x0, left);
            x1 = std::max(x1, right);
            y0 = std::min(y0, 0.0);
            y1 = std::max(y1, *std::max_element(item.bins.counts.begin(), item.bins.counts.end()));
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

// --- Lines and dots --------------------------------------------------------------------------
// Both draw what the plot's pixels can show. A line draws, in every pixel column holding several
// samples, one stroke from the column's lowest to its highest sample (the stroke its samples make
// there) and the joins from the previous column's last sample to its first and from its last to
// the next column's first. Beyond the plot's sides only the first and last sample of each run
// count (the joins into the plot). Dots are drawn once per pixel, at the first sample landing on
// it. A column holding one sample draws it exactly as it is, so zoomed in every sample shows.
// Prepared, ordered series find the columns' samples through their trees; other data visits
// every sample. Both make shapes first, which endPlot paints (and keeps, for a series).

// The data-to-screen transform of the plot being drawn.
struct Screen {
    Range x, y;
    ImRect area;
    float sx(double v) const { return static_cast<float>(toScreen(v, x, area.Min.x, area.Max.x)); }
    float sy(double v) const { return static_cast<float>(toScreen(v, y, area.Max.y, area.Min.y)); }
};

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
            const Bins& b = item.bins;
            for (size_t i = 0; i < b.counts.size(); ++i) {
                if (b.counts[i] <= 0.0)
                    continue;
                const double mid = (b.edges[i] + b.edges[i + 1]) * 0.5;
                const double half = (b.edges[i + 1] - b.edges[i]) * item.barScale * 0.5;
                const ImVec2 p0(screen.sx(mid - half), screen.sy(b.counts[i]));
                const ImVec2 p1(screen.sx(mid + half), screen.sy(0.0));
                list->AddRectFilled(p0, p1, fill);
                list->AddRect(p0, p1, edge);
            }
            continue;
        }
        // The trees' way needs screen x to grow with the data's x.
        const bool prepared =
            item.series != nullptr && item.series->ordered() && state.x.max >= state.x.min;
        const float size = itemSize(item);
        const auto make = [&](Drawing& out) {
            if (item.kind == Kind::Line) {
                Pen pen{out, size};
                if (prepared)
                    drawLine(pen, *item.series, screen);
                else
                    drawLine(pen, item.xs, item.ys, item.count, screen);
            } else {
                Dots dots(out, size,
                          ImRect(area.Min.x - size, area.Min.y - size, area.Max.x + size,
                                 area.Max.y + size));
                if (prepared)
                    drawDots(dots, *item.series, screen);
                else
                    drawDots(dots, item.xs, item.ys, item.count, screen);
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
    state.pictured = false;
    if (Picture* picture = pictureFor(current.id)) {
        // The texture spans the area and the grid lines' soft edges beyond it (a line on the
        // area's edge reaches 2.5 points out; the tick labels begin 5 out), in whole pixels of the
        // framebuffer, so that its pixels are the window's pixels one for one.
        const ImVec2 origin = ImGui::GetMainViewport()->Pos;
        const ImVec2 scale = io.DisplayFramebufferScale;
        const float margin = 3.0f;
        const int x0 = static_cast<int>(std::floor((area.Min.x - margin - origin.x) * scale.x));
        const int y0 = static_cast<int>(std::floor((area.Min.y - margin - origin.y) * scale.y));
        const int x1 = static_cast<int>(std::ceil((area.Max.x + margin - origin.x) * scale.x));
        const int y1 = static_cast<int>(std::ceil((area.Max.y + margin - origin.y) * scale.y));
        const ImVec2 p0(origin.x + x0 / scale.x, origin.y + y0 / scale.y);
        const ImVec2 p1(origin.x + x1 / scale.x, origin.y + y1 / scale.y);
        Signature shows;
        shows.word(static_cast<std::uint64_t>(x0) << 32 | static_cast<std::uint32_t>(y0));
        shows.word(static_cast<std::uint64_t>(x1) << 32 | static_cast<std::uint32_t>(y1));
        shows.point(area.Min);
        shows.point(area.Max);
        shows.point(origin);
        shows.point(scale);
        shows.range(state.x);
        shows.range(state.y);
        for (const std::vector<double>* ticks : {&xTicks, &yTicks}) {
            shows.word(ticks->size());
            for (double t : *ticks)
                shows.number(t);
        }
        shows.word(static_cast<std::uint64_t>(background) << 32 | grid);
        const ImDrawList* window = ImGui::GetWindowDrawList();
        shows.word(static_cast<std::uint64_t>(window->Flags));
        shows.number(window->_FringeScale);
        shows.number(style.CircleTessellationMaxError);
        shows.number(style.CurveTessellationTol);
        for (const Item& item : current.items)
            if (!isHidden(state, item.shown))
                signItem(shows, item);
        if (picture->shows != shows.words || picture->texture == 0) {
            ImDrawList drawing(ImGui::GetDrawListSharedData());
            drawing._ResetForNewFrame();
            drawing.PushTexture(io.Fonts->TexRef);
            drawing.PushClipRect(p0, p1, false);
            drawArea(&drawing);
            if (render(*picture, drawing, x0, y0, x1 - x0, y1 - y0, origin, scale)) {
                picture->shows = std::move(shows.words);
                picture->items = state.drawnItems;
                picture->segments = state.drawnSegments;
                picture->markers = state.drawnMarkers;
                ++state.pictureRenders;
                state.pictureVertices = drawing.VtxBuffer.Size;
            } else {
                picture->shows.clear();
            }
        }
        if (!picture->shows.empty()) {
            // Premultiplied colours over the window give what the drawing itself gives there, up
            // to the rounding of 8-bit blending; the texture's rows run bottom to top.
            list->AddCallback(premultipliedBlend, nullptr);
            list->AddImage(static_cast<ImTextureID>(picture->texture), p0, p1, ImVec2(0.0f, 1.0f),
                           ImVec2(1.0f, 0.0f));
            list->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
            state.drawnItems = picture->items;
            state.drawnSegments = picture->segments;
            state.drawnMarkers = picture->markers;
            state.pictured = true;
        }
    }
    if (!state.pictured)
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

    // The cursor's data coordinates, bottom right inside the data area.
    if (hovered && area.Contains(mouse)) {
        char readout[96];
        std::snprintf(readout, sizeof readout, "%.*f, %.*f",
                      readoutDigits(state.x.size(), area.GetWidth()),
                      toData(mouse.x, state.x, area.Min.x, area.Max.x),
                      readoutDigits(state.y.size(), area.GetHeight()),
                      toData(mouse.y, state.y, area.Max.y, area.Min.y));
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

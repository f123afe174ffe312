// Pictures of plots' data areas: where Dear ImGui's OpenGL 3 renderer draws the frames, a plot's
// background, grid and items are rendered once into a texture of its own, and while nothing they
// show changes, later frames draw just that texture. What a picture shows is kept as a signature
// of words; a picture is rendered again only when its signature changes.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

#define GL_GLEXT_PROTOTYPES // OpenGL 3 framebuffer objects, exported by the system's libOpenGL
#include <GL/gl.h>
#include <GL/glext.h>
#include <imgui_impl_opengl3.h>

#include "ui/chart_internal.h"

namespace chart::detail {

static_assert(std::is_same_v<GLuint, std::uint32_t>, "Picture keeps OpenGL names as GLuint");

Context::~Context() {
    // The OpenGL context the textures belong to is current here (see destroyContext).
    for (auto& [id, picture] : pictures) {
        if (picture.framebuffer != 0)
            glDeleteFramebuffers(1, &picture.framebuffer);
        if (picture.texture != 0)
            glDeleteTextures(1, &picture.texture);
    }
}

namespace {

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

} // namespace

bool drawPictured(ImDrawList* list, const Current& current, PlotState& state, const ImRect& area,
                  const std::vector<double>& xTicks, const std::vector<double>& yTicks,
                  ImU32 background, ImU32 grid, const std::function<void(ImDrawList*)>& drawArea) {
    ImGuiIO& io = ImGui::GetIO();
    const ImGuiStyle& style = ImGui::GetStyle();
    state.pictured = false;
    Picture* picture = pictureFor(current.id);
    if (picture == nullptr)
        return false;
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
    shows.number(current.oneValueWidth); // set by the hidden histograms too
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
    return state.pictured;
}

} // namespace chart::detail

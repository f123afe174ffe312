// ResultsViewer's "Summary" tab: the run's region and object summaries as sortable tables in the
// project's current scale, the objects filtered by how often they were observed, and the run
// folder's heatmap and trajectories pictures through textures of their own. Everything is derived
// once per result; a drawn frame formats only the rows in sight, so a run of thousands of objects
// costs a frame what a run of ten does.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#define GL_GLEXT_PROTOTYPES // glGenerateMipmap (OpenGL 3), exported by the system's libOpenGL
#include <GL/gl.h>
#include <GL/glext.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "analysis/analysis.h"
#include "state/project_state.h"
#include "ui/panels/results_viewer.h"
#include "ui/ui.h"

namespace {

namespace fs = std::filesystem;

// The longest side of a picture's texture. The tab shows a picture a few hundred pixels wide, and
// its tooltip at most most of the display; a 4K run's heatmap would otherwise hold 40 MB of
// texture memory.
constexpr int kLongestSide = 2048;

// Whether a texture made here can be drawn: Dear ImGui's OpenGL 3 renderer takes an OpenGL
// texture's name as its texture id (the chart layer's pictures ask the same of the backend).
bool openGLRenderer() {
    const ImGuiIO& io = ImGui::GetIO();
    return io.BackendRendererUserData != nullptr && io.BackendRendererName != nullptr &&
           std::strcmp(io.BackendRendererName, "imgui_impl_opengl3") == 0;
}

bool sameScale(const analysis::Scale& a, const analysis::Scale& b) {
    return a.pixelsPerUnit == b.pixelsPerUnit && a.unit == b.unit;
}

// How the tables show lengths, speeds and areas: in the scale's unit, or in pixels without one.
struct Units {
    double perPixel = 1.0; // units per pixel
    std::string name = "px";
    explicit Units(const analysis::Scale& scale) {
        if (scale.pixelsPerUnit > 0) {
            perPixel = 1.0 / scale.pixelsPerUnit;
            name = scale.unit;
        }
    }
    std::optional<double> length(std::optional<double> px) const {
        return px ? std::optional<double>(*px * perPixel) : std::nullopt;
    }
    std::optional<double> area(double px2) const { return px2 * perPixel * perPixel; }
};

// A column of a table: its header (with the unit's name where it has one) and the tooltip of the
// header, which names the column of the run folder's file.
struct Column {
    std::string header;
    std::string tooltip;
};

// A number in a table cell, four or five significant digits as its size asks, never in
// exponent form: 12345, 123.4, 12.34, 1.234, 0.012.
void formatNumber(char* out, std::size_t size, double v) {
    const double a = std::fabs(v);
    const char* format = a >= 1000 ? "%.0f" : a >= 100 ? "%.1f" : a >= 10 ? "%.2f" : "%.3f";
    std::snprintf(out, size, format, v);
}

// Cells, right-aligned so that the digits of a column line up.
void rightAligned(const char* text) {
    const float width = ImGui::CalcTextSize(text).x;
    const float room = ImGui::GetContentRegionAvail().x;
    if (room > width)
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + room - width);
    ImGui::TextUnformatted(text);
}
void cell(int v) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", v);
    rightAligned(text);
}
void cell(const std::optional<double>& v) {
    if (!v) {
        // Not defined: no frame rate, one observation, no sampled frame.
        const float room = ImGui::GetContentRegionAvail().x - ImGui::CalcTextSize("-").x;
        if (room > 0)
            ImGui::SetCursorPosX(ImGui::GetCursorPosX() + room);
        ImGui::TextDisabled("-");
        return;
    }
    char text[48];
    formatNumber(text, sizeof text, *v);
    rightAligned(text);
}
void cell(const std::optional<int>& v) {
    if (v)
        cell(*v);
    else
        cell(std::optional<double>());
}

std::string regionLabel(int id) {
    return id == 0 ? std::string("Full frame") : "Region " + std::to_string(id);
}

// The columns of a table, and one more with no header that takes the width the others leave:
// without it the last column would stretch to the table's edge, its numbers far from its header.
void setupColumns(const std::vector<Column>& columns) {
    ImGui::TableSetupScrollFreeze(1, 1);
    for (const Column& c : columns)
        ImGui::TableSetupColumn(c.header.c_str(), ImGuiTableColumnFlags_PreferSortAscending);
    ImGui::TableSetupColumn("##rest", ImGuiTableColumnFlags_NoSort |
                                          ImGuiTableColumnFlags_NoHeaderLabel |
                                          ImGuiTableColumnFlags_NoResize);
}

// Header row with a tooltip per column; a header may take two lines, its unit on the second.
void headerRow(const std::vector<Column>& columns) {
    ImGui::TableNextRow(ImGuiTableRowFlags_Headers, ImGui::TableGetHeaderRowHeight());
    const int count = static_cast<int>(columns.size());
    for (int i = 0; i < count; ++i) {
        if (!ImGui::TableSetColumnIndex(i))
            continue;
        ImGui::TableHeader(columns[static_cast<std::size_t>(i)].header.c_str());
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_DelayShort))
            ImGui::SetTooltip("%s", columns[static_cast<std::size_t>(i)].tooltip.c_str());
    }
    if (ImGui::TableSetColumnIndex(count))
        ImGui::TableHeader("##rest");
}

// Whether the sort specs of the current table changed; the new order is then in `order`.
template <typename Order> bool newOrder(Order& order) {
    ImGuiTableSortSpecs* specs = ImGui::TableGetSortSpecs();
    if (specs == nullptr || !specs->SpecsDirty)
        return false;
    if (specs->SpecsCount > 0) {
        order.column = specs->Specs[0].ColumnIndex;
        order.descending = specs->Specs[0].SortDirection == ImGuiSortDirection_Descending;
    }
    specs->SpecsDirty = false;
    return true;
}

// Sorts `rows` (indices into a table's records) by `key` of the records: undefined values last
// in either direction, equal ones in the order they had (the records' own: ascending id).
void sortRows(std::vector<int>& rows, bool descending,
              const std::function<std::optional<double>(int)>& key) {
    std::vector<std::optional<double>> keys(rows.size());
    std::vector<std::size_t> at(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        keys[i] = key(rows[i]);
        at[i] = i;
    }
    std::stable_sort(at.begin(), at.end(), [&](std::size_t a, std::size_t b) {
        const std::optional<double>& ka = keys[a];
        const std::optional<double>& kb = keys[b];
        if (!ka || !kb)
            return ka.has_value() && !kb.has_value();
        return descending ? *ka > *kb : *ka < *kb;
    });
    std::vector<int> sorted(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        sorted[i] = rows[at[i]];
    rows.swap(sorted);
}

std::optional<double> some(int v) {
    return static_cast<double>(v);
}
std::optional<double> some(const std::optional<int>& v) {
    return v ? std::optional<double>(*v) : std::nullopt;
}

// A picture fitted into `box` (its aspect kept), with a larger copy in a tooltip while the
// pointer rests on it.
void showPicture(unsigned texture, cv::Size size, ImVec2 box) {
    const float w = static_cast<float>(size.width), h = static_cast<float>(size.height);
    const float scale = std::max(std::min(box.x / w, box.y / h), 0.001f);
    const ImTextureRef ref(static_cast<ImTextureID>(texture));
    ImGui::Image(ref, ImVec2(w * scale, h * scale));
    if (!ImGui::IsItemHovered())
        return;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const float large = std::min({1.0f, display.x * 0.7f / w, display.y * 0.7f / h});
    if (large <= scale * 1.2f)
        return; // no larger than it is shown already
    ImGui::BeginTooltip();
    ImGui::Image(ref, ImVec2(w * large, h * large));
    ImGui::EndTooltip();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// What the tab shows of a result, made once
// ---------------------------------------------------------------------------------------------

void ResultsViewer::releasePictures() {
    for (Picture* p : {&summaryData.heatmap, &summaryData.trajectories}) {
        if (p->texture != 0) {
            const GLuint name = p->texture;
            glDeleteTextures(1, &name);
        }
        *p = Picture{};
    }
}

void ResultsViewer::prepareSummary(const ProjectState& state) {
    if (summaryData.made && summaryData.revision == state.resultRevision)
        return;
    const analysis::Result& result = *state.result;
    releasePictures();
    summaryData = SummaryData{};
    summaryData.made = true;
    summaryData.revision = state.resultRevision;
    // A run read back brings them made on its reading's worker; a run of this window does not.
    if (state.summarized) {
        summaryData.regions = state.regionSummaries;
        summaryData.objects = state.objectSummaries;
    } else {
        summaryData.regions = analysis::summarizeRegions(result);
        summaryData.objects = analysis::summarizeObjects(result);
    }
    ++summariesMade;
    sortRegions();
    sortObjects();

    // The pictures as the run wrote them: a region analysis has none, and a tracking run none
    // when it sampled no frame or its folder has lost them.
    const auto load = [&](Picture& picture, const char* name, const cv::Mat& decoded) {
        if (!result.tracking)
            return;
        const fs::path path = fs::path(result.runFolder) / name;
        std::error_code error;
        if (!fs::is_regular_file(path, error)) {
            picture.note = std::string("This run folder has no ") + name + ".";
            return;
        }
        if (!openGLRenderer()) {
            picture.note = std::string(name) + " cannot be shown by this renderer.";
            return;
        }
        cv::Mat image = state.summarized ? decoded : cv::imread(path.string(), cv::IMREAD_COLOR);
        if (image.empty()) {
            picture.note = std::string(name) + " could not be read.";
            return;
        }
        if (const int longest = std::max(image.cols, image.rows); longest > kLongestSide) {
            const double f = static_cast<double>(kLongestSide) / longest;
            cv::resize(image, image, cv::Size(), f, f, cv::INTER_AREA);
        }
        cv::Mat rgba;
        cv::cvtColor(image, rgba, cv::COLOR_BGR2RGBA);
        GLuint texture = 0;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        // Shown at a fraction of its size: from mipmaps, so that the paths' thin lines neither
        // break up nor flicker as the window's size changes.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4); // RGBA rows are whole words
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, rgba.cols, rgba.rows, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     rgba.data);
        glGenerateMipmap(GL_TEXTURE_2D);
        picture.texture = texture;
        picture.size = rgba.size();
    };
    load(summaryData.heatmap, "heatmap.png", state.heatmap);
    load(summaryData.trajectories, "trajectories.png", state.trajectoriesPicture);
}

void ResultsViewer::sortRegions() {
    const std::vector<analysis::RegionSummary>& regions = summaryData.regions;
    std::vector<int>& rows = summaryData.regionRows;
    rows.resize(regions.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i] = static_cast<int>(i);
    sortRows(rows, regionOrder.descending, [&](int i) -> std::optional<double> {
        const analysis::RegionSummary& r = regions[static_cast<std::size_t>(i)];
        switch (regionOrder.column) {
        case 1:
            return some(r.sampledFrames);
        case 2:
            return some(r.framesWithObjects);
        case 3:
            return r.fractionWithObjects;
        case 4:
            return r.secondsWithObjects;
        case 5:
            return some(r.entries);
        case 6:
            return some(r.firstFrame);
        case 7:
            return r.latencySeconds;
        case 8:
            return r.meanCount;
        case 9:
            return some(r.maxCount);
        case 10:
            return some(r.objects);
        case 11:
            return r.pathLengthPx;
        default:
            return some(r.roiIndex);
        }
    });
}

void ResultsViewer::sortObjects() {
    const std::vector<analysis::ObjectSummary>& objects = summaryData.objects;
    std::vector<int>& rows = summaryData.objectRows;
    rows.clear();
    for (std::size_t i = 0; i < objects.size(); ++i)
        if (objects[i].observations >= minObservations)
            rows.push_back(static_cast<int>(i));
    summaryData.filteredFor = minObservations;
    // Lengths, speeds and areas in pixels: a scale divides them all alike, so the order is the
    // same in any unit.
    sortRows(rows, objectOrder.descending, [&](int i) -> std::optional<double> {
        const analysis::ObjectSummary& o = objects[static_cast<std::size_t>(i)];
        switch (objectOrder.column) {
        case 1:
            return some(o.roiIndex);
        case 2:
            return some(o.firstFrame);
        case 3:
            return some(o.lastFrame);
        case 4:
            return some(o.observations);
        case 5:
            return o.durationSeconds;
        case 6:
            return o.pathLengthPx;
        case 7:
            return o.netDisplacementPx;
        case 8:
            return o.meanSpeedPxPerS;
        case 9:
            return o.maxSpeedPxPerS;
        case 10:
            return o.meanAreaPx2;
        default:
            return some(o.objectId);
        }
    });
}

// ---------------------------------------------------------------------------------------------
// The tab
// ---------------------------------------------------------------------------------------------

void ResultsViewer::summary(ProjectState& state) {
    prepareSummary(state);
    const analysis::Result& result = *state.result;
    const analysis::Scale& scale = state.settings.scale;
    const Units units(scale);
    const std::string& u = units.name;
    // The files' column names in this unit ("path_length_cm"), for the headers' tooltips.
    const std::string file = scale.pixelsPerUnit > 0 ? scale.unit : "px";

    // The scale named, and whether the run folder's files give this unit yet.
    if (scale.pixelsPerUnit > 0) {
        ImGui::Text("Scale: %s", analysis::scaleText(scale).c_str());
        ImGui::SameLine(0.0f, -1.0f);
        ImGui::TextDisabled("(the project's; lengths, speeds and areas in %s)", u.c_str());
    } else {
        ImGui::TextUnformatted(analysis::scaleText(scale).c_str());
        ImGui::SameLine(0.0f, -1.0f);
        ImGui::TextDisabled("(set a scale in \"Regions\" for mm, cm, m or in)");
    }
    if (!sameScale(filesScale, scale)) {
        const std::string written = filesScale.pixelsPerUnit > 0
                                        ? "with " + analysis::scaleText(filesScale)
                                        : std::string("in pixels only");
        ui::hint(("The run folder's summary files were written " + written +
                  "; \"Write CSV files again\" in \"Export & settings\" writes them with this "
                  "scale.")
                     .c_str());
    }

    // --- Regions ------------------------------------------------------------------------------
    std::vector<Column> regionColumns = {
        {"Region", "roi_index: the region; Full frame for a run without regions"},
        {"Frames", "sampled_frames: the frames the run sampled"},
        {"With\nobjects", "frames_with_objects: sampled frames with at least one object there"},
        {"Share\n(%)", "fraction_with_objects, in percent of the sampled frames"},
        {"Time\n(s)", "seconds_with_objects: frames with objects times the seconds a sampled "
                      "frame stands for (frame step / frame rate)"},
        {"Entries", "entries: sampled frames with objects after one without (the first counts)"},
        {"First\nframe", "first_frame: the first sampled frame with an object there"},
        {"Latency\n(s)", "latency_s: from the start frame to the first frame, in seconds"},
        {"Mean\ncount", "mean_count: objects per sampled frame"},
        {"Max\ncount", "max_count: the most objects in one sampled frame"},
    };
    if (result.tracking) {
        regionColumns.push_back({"Objects", "objects: the tracked objects found there"});
        regionColumns.push_back(
            {"Path\n(" + u + ")", "path_length_" + file + ": the summed paths of its objects"});
    }
    const ImGuiTableFlags tableFlags =
        ImGuiTableFlags_Sortable | ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersOuter |
        ImGuiTableFlags_BordersInnerV | ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_ScrollX |
        ImGuiTableFlags_ScrollY;
    const ImGuiStyle& style = ImGui::GetStyle();
    const float rowHeight = ImGui::GetTextLineHeight() + 2.0f * style.CellPadding.y;
    // Every row in sight, and room for the horizontal scroll bar when the window is too narrow
    // for the columns (as the table found in the frame before).
    const float headerHeight = 2.0f * ImGui::GetTextLineHeight() + 2.0f * style.CellPadding.y;
    float regionHeight =
        rowHeight * static_cast<float>(summaryData.regions.size()) + headerHeight + 2.0f;
    if (const ImGuiTable* shown = ImGui::TableFindByID(ImGui::GetID("RegionSummary")))
        if (shown->InnerWindow != nullptr && shown->InnerWindow->ScrollbarX)
            regionHeight += style.ScrollbarSize;
    const int regionCount = static_cast<int>(regionColumns.size());
    if (ImGui::BeginTable("RegionSummary", regionCount + 1, tableFlags,
                          ImVec2(0.0f, regionHeight))) {
        setupColumns(regionColumns);
        if (newOrder(regionOrder))
            sortRegions();
        headerRow(regionColumns);
        for (const int i : summaryData.regionRows) {
            const analysis::RegionSummary& r = summaryData.regions[static_cast<std::size_t>(i)];
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            ImGui::TextColored(ui::regionColor(r.roiIndex), "%s", regionLabel(r.roiIndex).c_str());
            ImGui::TableNextColumn();
            cell(r.sampledFrames);
            ImGui::TableNextColumn();
            cell(r.framesWithObjects);
            ImGui::TableNextColumn();
            cell(r.fractionWithObjects ? std::optional<double>(*r.fractionWithObjects * 100.0)
                                       : std::nullopt);
            ImGui::TableNextColumn();
            cell(r.secondsWithObjects);
            ImGui::TableNextColumn();
            cell(r.entries);
            ImGui::TableNextColumn();
            cell(r.firstFrame);
            ImGui::TableNextColumn();
            cell(r.latencySeconds);
            ImGui::TableNextColumn();
            cell(r.meanCount);
            ImGui::TableNextColumn();
            cell(r.maxCount);
            if (result.tracking) {
                ImGui::TableNextColumn();
                cell(r.objects);
                ImGui::TableNextColumn();
                cell(units.length(r.pathLengthPx));
            }
        }
        ImGui::EndTable();
    }

    if (!result.tracking) {
        ui::hint("A region analysis follows no objects: \"Run object tracking\" gives each "
                 "object's path and speed, the heatmap and the trajectories.");
        return;
    }

    // --- Objects beside the pictures ------------------------------------------------------------
    const ImVec2 room = ImGui::GetContentRegionAvail();
    const float captionHeight = ImGui::GetTextLineHeightWithSpacing();
    const float pictureHeight =
        std::max((room.y - 2.0f * captionHeight - style.ItemSpacing.y) * 0.5f, 40.0f);
    float picturesWidth = 0.0f;
    for (const Picture* p : {&summaryData.heatmap, &summaryData.trajectories})
        if (p->texture != 0)
            picturesWidth =
                std::max(picturesWidth, pictureHeight * static_cast<float>(p->size.width) /
                                            static_cast<float>(p->size.height));
    // The tables keep at least 55% of the width; notes without pictures a third of it.
    picturesWidth =
        picturesWidth > 0 ? std::clamp(picturesWidth, 200.0f, room.x * 0.45f) : room.x * 0.33f;

    ImGui::BeginChild(
        "SummaryObjects",
        ImVec2(std::max(room.x - picturesWidth - style.ItemSpacing.x, 100.0f), room.y),
        ImGuiChildFlags_None, ImGuiWindowFlags_NoBackground);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Hide objects with fewer than");
    ImGui::SameLine(0.0f, -1.0f);
    ImGui::SetNextItemWidth(110.0f);
    if (ImGui::InputInt("##minObservations", &minObservations, 1, 10))
        minObservations = std::max(minObservations, 1);
    ImGui::SameLine(0.0f, -1.0f);
    ImGui::TextUnformatted("observations");
    if (summaryData.filteredFor != minObservations)
        sortObjects();
    ImGui::SameLine(0.0f, -1.0f);
    // "1 of 1 object", "0 of 1 object", "1 of 2 objects": the noun agrees with the total.
    ImGui::TextDisabled("%zu of %s", summaryData.objectRows.size(),
                        ui::counted(static_cast<long long>(summaryData.objects.size()), "object",
                                    "objects")
                            .c_str());

    const std::vector<Column> objectColumns = {
        {"Object", "object_id"},
        {"Region", "roi_index: the region it was found in"},
        {"First\nframe", "first_frame"},
        {"Last\nframe", "last_frame"},
        {"Observations", "observations: the sampled frames it was found in"},
        {"Duration\n(s)", "duration_s: from its first frame to its last, in seconds"},
        {"Path\n(" + u + ")", "path_length_" + file + ": the sum of its straight steps"},
        {"Net\n(" + u + ")", "net_displacement_" + file + ": from its first position to its last"},
        {"Mean speed\n(" + u + "/s)", "mean_speed_" + file + "_per_s: path / duration"},
        {"Max speed\n(" + u + "/s)",
         "max_speed_" + file + "_per_s: its fastest step, over that step's own time"},
        {"Mean area\n(" + u + "\xC2\xB2)",
         "mean_area_" + file + "2: the mean contour area (a solid 40x40 square: 39x39)"},
    };
    if (ImGui::BeginTable("ObjectSummary", static_cast<int>(objectColumns.size()) + 1, tableFlags,
                          ImVec2(0.0f, 0.0f))) {
        setupColumns(objectColumns);
        if (newOrder(objectOrder))
            sortObjects();
        headerRow(objectColumns);
        // Only the rows in sight are laid out.
        ImGuiListClipper clipper;
        clipper.Begin(static_cast<int>(summaryData.objectRows.size()), rowHeight);
        while (clipper.Step())
            for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
                const analysis::ObjectSummary& o = summaryData.objects[static_cast<std::size_t>(
                    summaryData.objectRows[static_cast<std::size_t>(row)])];
                ImGui::TableNextRow();
                ImGui::TableNextColumn();
                ImGui::TextColored(ui::regionColor(o.objectId), "%d", o.objectId);
                ImGui::TableNextColumn();
                ImGui::TextUnformatted(regionLabel(o.roiIndex).c_str());
                ImGui::TableNextColumn();
                cell(o.firstFrame);
                ImGui::TableNextColumn();
                cell(o.lastFrame);
                ImGui::TableNextColumn();
                cell(o.observations);
                ImGui::TableNextColumn();
                cell(o.durationSeconds);
                ImGui::TableNextColumn();
                cell(units.length(o.pathLengthPx));
                ImGui::TableNextColumn();
                cell(units.length(o.netDisplacementPx));
                ImGui::TableNextColumn();
                cell(units.length(o.meanSpeedPxPerS));
                ImGui::TableNextColumn();
                cell(units.length(o.maxSpeedPxPerS));
                ImGui::TableNextColumn();
                cell(units.area(o.meanAreaPx2));
            }
        ImGui::EndTable();
    }
    ImGui::EndChild();

    ImGui::SameLine(0.0f, -1.0f);
    ImGui::BeginChild("SummaryPictures", ImVec2(0.0f, room.y), ImGuiChildFlags_None,
                      ImGuiWindowFlags_NoBackground);
    const struct {
        const Picture& picture;
        const char* caption;
    } pictures[] = {
        {summaryData.heatmap, "Heatmap: time spent per place"},
        {summaryData.trajectories, "Trajectories: every object's path"},
    };
    for (const auto& p : pictures) {
        ImGui::TextUnformatted(p.caption);
        if (p.picture.texture != 0) {
            showPicture(p.picture.texture, p.picture.size,
                        ImVec2(ImGui::GetContentRegionAvail().x, pictureHeight));
        } else {
            ui::hint(p.picture.note.c_str());
            ImGui::Dummy(ImVec2(0.0f, pictureHeight - captionHeight));
        }
    }
    ImGui::EndChild();
}

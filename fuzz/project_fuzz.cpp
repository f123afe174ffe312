// libFuzzer target for the project file reader: any bytes must give either a loaded project or an
// exception with a message, never a crash or a hang. A loaded project must also survive a save and
// a second load unchanged. Seeds: fuzz/corpus/project_fuzz (written by saveProject, and by
// Python's json.dump, whose \u escapes the reader translates).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "analysis/analysis.h"

namespace {

namespace fs = std::filesystem;

// One scratch folder per fuzzing process, in memory when the system has it.
const fs::path& scratch() {
    static const fs::path folder = [] {
        const fs::path base =
            fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        fs::path f = base / ("pellorin-project-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(f);
        return f;
    }();
    static const bool cleanup = [] {
        // Run when libFuzzer ends normally; a crash leaves the folder for inspection.
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        });
        return true;
    }();
    (void)cleanup;
    return folder;
}

bool sameProject(const std::string& videoA, const analysis::Settings& a,
                 const std::vector<analysis::Region>& ra, const std::string& videoB,
                 const analysis::Settings& b, const std::vector<analysis::Region>& rb) {
    if (videoA != videoB || a.source != b.source || a.minArea != b.minArea ||
        a.startFrame != b.startFrame || a.frameStep != b.frameStep ||
        a.matchDistance != b.matchDistance || a.maxLostFrames != b.maxLostFrames ||
        a.scale.pixelsPerUnit != b.scale.pixelsPerUnit || a.scale.unit != b.scale.unit)
        return false;
    for (int c = 0; c < 4; ++c)
        if (a.hsvLower[c] != b.hsvLower[c] || a.hsvUpper[c] != b.hsvUpper[c])
            return false;
    const analysis::BackgroundSettings &ba = a.background, &bb = b.background;
    if (ba.algorithm != bb.algorithm || ba.fromFrame != bb.fromFrame || ba.toFrame != bb.toFrame ||
        ba.history != bb.history || ba.threshold != bb.threshold || ba.shadows != bb.shadows)
        return false;
    if (a.morphology.size() != b.morphology.size() || ra.size() != rb.size())
        return false;
    for (size_t i = 0; i < a.morphology.size(); ++i) {
        const analysis::MorphStep &x = a.morphology[i], &y = b.morphology[i];
        if (x.operation != y.operation || x.shape != y.shape || x.size != y.size ||
            x.iterations != y.iterations || x.enabled != y.enabled)
            return false;
    }
    for (size_t i = 0; i < ra.size(); ++i)
        if (ra[i].id != rb[i].id || ra[i].x != rb[i].x || ra[i].y != rb[i].y ||
            ra[i].width != rb[i].width || ra[i].height != rb[i].height)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path input = scratch() / "input.json";
    {
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    std::string video;
    analysis::Settings settings;
    std::vector<analysis::Region> regions;
    try {
        analysis::loadProject(input.string(), video, settings, regions);
    } catch (const std::exception&) {
        return 0; // refused with a message: fine
    }

    // Whatever loads must save and load back to the same records.
    const fs::path again = scratch() / "again.json";
    try {
        analysis::saveProject(again.string(), video, settings, regions);
    } catch (const std::exception&) {
        return 0; // e.g. a path the writer cannot hold; reported as a message
    }
    std::string video2;
    analysis::Settings settings2;
    std::vector<analysis::Region> regions2;
    try {
        analysis::loadProject(again.string(), video2, settings2, regions2);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "saved project does not load again: %s\n", e.what());
        __builtin_trap();
    }
    if (!sameProject(video, settings, regions, video2, settings2, regions2)) {
        std::fprintf(stderr, "saved project loads back different\n");
        __builtin_trap();
    }
    return 0;
}

// The past-runs half of ProjectState: the open video's run folders listed from their status
// files, and one of them read back on a worker of its own (apart from the job, which it never
// holds up), its series derived there too, and published by poll() like a run's result.
#include <chrono>
#include <exception>
#include <filesystem>
#include <utility>

#include "analysis/stop_signals.h"
#include "state/project_state.h"

namespace {

// The worker's progress reaches the interface a few times a second: each report also wakes the
// frame loop, which otherwise sleeps until an event comes.
constexpr auto kWakeEvery = std::chrono::milliseconds(100);

} // namespace

void ProjectState::listRuns() {
    runs.clear();
    if (!videoPath.empty())
        runs = analysis::listRuns(analysis::analysisFolderOf(videoPath));
    ++runsRevision;
}

void ProjectState::openRun(const std::string& runFolder) {
    stopReading();
    readCancel = false;
    readProgress = 0.0f;
    readingFolder = analysis::absolutePath(runFolder);
    reading = std::async(std::launch::async, [this, folder = readingFolder]() {
        Loaded loaded;
        auto woke = std::chrono::steady_clock::now();
        loaded.reading = analysis::readRunForDisplay(folder, readCancel, [&](float fraction) {
            readProgress = fraction;
            if (const auto now = std::chrono::steady_clock::now(); now - woke >= kWakeEvery) {
                woke = now;
                analysis::wake();
            }
        });
        if (!loaded.reading.stopped) {
            loaded.derived = derive(loaded.reading.result);
            // The Summary tab's summaries and pictures too: made on the interface thread, a
            // long run's would hold up the frame that first shows them by a large fraction of
            // a second (bench/results_bench).
            summarize(loaded.reading.result, loaded.derived);
        }
        // The frame loop may be asleep: the outcome is there to be taken.
        analysis::wake();
        return loaded;
    });
}

bool ProjectState::readingDone() const {
    return reading.valid() && reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void ProjectState::stopReading() {
    readCancel = true;
    if (reading.valid()) {
        try {
            reading.get();
        } catch (...) {
        }
    }
    readingFolder.clear();
}

// Called by poll(): takes a reading that has finished and shows it.
void ProjectState::takeReading() {
    if (!readingDone())
        return;
    Loaded loaded;
    try {
        loaded = reading.get();
    } catch (const std::exception& failure) {
        // Only memory running out gets here; the old result stays.
        error = failure.what();
        readingFolder.clear();
        return;
    }
    readingFolder.clear();
    if (loaded.reading.stopped)
        return;
    install(std::move(loaded.reading.result), std::move(loaded.derived));
    resultFromRun = false;
    resultStatus = std::move(loaded.reading.status);
    resultError = std::move(loaded.reading.error);
    resultSettingsRead = loaded.reading.settingsRead;
    resultProblems = std::move(loaded.reading.problems);
    // The list shows the run's status as its folder says it now.
    listRuns();
}

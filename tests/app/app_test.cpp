// App in-process: dropped files and shortcuts arriving as real SDL3 events, the playback keys'
// edges, loading and saving with every failure leaving the document as it was (and a file saved
// over keeping its permissions), a second video
// opened while a run goes, the once-only clean-up, the error routing into the dialog, and the
// layout's texts in both states.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "analysis/analysis.h"
#include "analysis/internal.h"
#include "analysis/terminal_text.h"
#include "tests/app/app_harness.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using apptest::AppHarness;

// A panel that counts the calls it receives and draws its name.
struct Probe : IModule {
    explicit Probe(const char* label, std::vector<std::string>* log = nullptr)
        : label(label), log(log) {}
    const char* name() const override { return label; }
    int category() const override { return 0; }
    void init(ProjectState&, VideoEngine&) override { ++inits; }
    void drawUI(ProjectState&, VideoEngine&) override {
        ++draws;
        ImGui::TextUnformatted(label);
    }
    void cleanup() override {
        ++cleanups;
        if (log)
            log->push_back(label);
    }
    const char* label;
    std::vector<std::string>* log;
    int inits = 0, draws = 0, cleanups = 0;
};

// Six probes registered like the real panels; returns them for counting.
std::vector<Probe*> registerProbes(App& app, std::vector<std::string>* log = nullptr) {
    static const char* names[] = {"Color detection", "Background model", "Mask refinement",
                                  "Regions",         "Object tracking",  "Results"};
    std::vector<Probe*> probes;
    for (const char* name : names) {
        auto probe = std::make_unique<Probe>(name, log);
        probes.push_back(probe.get());
        app.registerModule(std::move(probe));
    }
    return probes;
}

// Clips and projects in one temporary folder: a 20-frame and a 30-frame clip, a valid project
// for the first, and files that fail in known ways.
struct Files {
    fixtures::TempDir dir;
    fs::path clip = dir / "clip.avi";
    fs::path other = dir / "other.avi";
    fs::path project = dir / "clip.json";
    Files() {
        fixtures::writeMovingSquare(clip, 20, cv::Size(160, 120), 10, 40, 4, 20);
        fixtures::writeMovingSquare(other, 30, cv::Size(200, 100), 10, 40, 4, 20);
        analysis::Settings settings;
        settings.hsvLower = cv::Scalar(0, 0, 200);
        settings.hsvUpper = cv::Scalar(179, 255, 255);
        settings.startFrame = 3;
        analysis::saveProject(project.string(), clip.string(), settings,
                              {analysis::Region{1, 10, 10, 50, 40}});
    }
};

// A snapshot of what a failed load or save must leave alone.
struct Snapshot {
    std::string videoPath;
    int frameCount;
    int currentFrame;
    double minArea;
    size_t regions;
    std::string status;
    int selected;
    std::string loadedPath;
    explicit Snapshot(App& app)
        : videoPath(app.state.videoPath), frameCount(app.state.frameCount),
          currentFrame(app.state.currentFrame), minArea(app.state.settings.minArea),
          regions(app.state.regions.size()), status(app.state.status), selected(app.selected),
          loadedPath(app.video.getPath()) {}
    bool operator==(const Snapshot&) const = default;
};

// --- Dropped files -----------------------------------------------------------------------------

TEST(DroppedFiles, OnlyAnExactJsonExtensionOpensAProject) {
    Files files;
    fs::copy_file(files.project, files.dir / "caps.JSON");
    fs::copy_file(files.project, files.dir / "noextension");
    fs::copy_file(files.project, files.dir / ".json");
    struct Case {
        fs::path path;
        bool project; // opened as a project (else tried as a video, which fails for these)
    };
    const Case cases[] = {
        {files.project, true},
        {files.dir / "caps.JSON", false},
        {files.dir / "noextension", false},
        {files.dir / ".json", false}, // a bare ".json" name has no extension
        {files.clip, false},
    };
    for (const Case& c : cases) {
        AppHarness h;
        ASSERT_TRUE(h.sdlReady());
        h.deliver(AppHarness::drop(c.path.string()));
        if (c.project) {
            EXPECT_EQ(h.app.state.status, "Project loaded") << c.path;
            EXPECT_EQ(h.app.state.regions.size(), 1u);
        } else if (c.path == files.clip) {
            EXPECT_EQ(h.app.state.videoPath, files.clip.string());
            EXPECT_EQ(h.app.state.status, "Ready");
        } else {
            EXPECT_EQ(h.app.state.error, "Could not read this video. Check the file and its codec.")
                << c.path;
        }
    }
}

TEST(DroppedFiles, IgnoredWhileADialogIsOpen) {
    Files files;
    AppHarness h;
    h.app.mailbox->dialogOpen = true;
    h.deliver(AppHarness::drop(files.clip.string()));
    EXPECT_FALSE(h.app.video.isLoaded());
    EXPECT_EQ(h.app.state.error, "");
    h.app.mailbox->dialogOpen = false; // nothing was queued: it does not arrive later either
    h.frame();
    EXPECT_FALSE(h.app.video.isLoaded());
}

// --- Shortcuts ---------------------------------------------------------------------------------

TEST(Shortcuts, CommandKeysRequestTheirDialogs) {
    Files files;
    struct Case {
        const char* what;
        SDL_Keycode key;
        SDL_Keymod mod;
        bool repeat;
        bool withVideo;
        bool textField;
        int expected; // DialogKind, or -1 for no request
    };
    const Case cases[] = {
        {"left ctrl O", SDLK_O, SDL_KMOD_LCTRL, false, false, false, App::OpenVideo},
        {"right ctrl O", SDLK_O, SDL_KMOD_RCTRL, false, false, false, App::OpenVideo},
        {"cmd O", SDLK_O, SDL_KMOD_LGUI, false, false, false, App::OpenVideo},
        {"right cmd O", SDLK_O, SDL_KMOD_RGUI, false, true, false, App::OpenVideo},
        {"ctrl shift O", SDLK_O, SDL_KMOD_LCTRL | SDL_KMOD_RSHIFT, false, false, false,
         App::OpenProject},
        {"cmd shift O", SDLK_O, SDL_KMOD_LGUI | SDL_KMOD_LSHIFT, false, true, false,
         App::OpenProject},
        {"ctrl O in a text field", SDLK_O, SDL_KMOD_LCTRL, false, true, true, App::OpenVideo},
        {"ctrl S with video", SDLK_S, SDL_KMOD_LCTRL, false, true, false, App::SaveProject},
        {"ctrl S in a text field", SDLK_S, SDL_KMOD_RCTRL, false, true, true, App::SaveProject},
        {"ctrl S without video", SDLK_S, SDL_KMOD_LCTRL, false, false, false, -1},
        {"plain O", SDLK_O, SDL_KMOD_NONE, false, true, false, -1},
        {"alt O", SDLK_O, SDL_KMOD_LALT, false, true, false, -1},
        {"shift O", SDLK_O, SDL_KMOD_LSHIFT, false, true, false, -1},
        {"held ctrl O", SDLK_O, SDL_KMOD_LCTRL, true, true, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AppHarness h;
        if (c.withVideo) {
            ASSERT_TRUE(h.app.loadVideo(files.clip.string()));
        }
        ImGui::GetIO().WantTextInput = c.textField;
        h.deliver(AppHarness::key(c.key, c.mod, c.repeat));
        ASSERT_TRUE(h.waitForDialog());
        std::lock_guard<std::mutex> lock(h.app.mailbox->mutex);
        if (c.expected < 0) {
            EXPECT_TRUE(h.app.mailbox->selections.empty());
        } else {
            ASSERT_EQ(h.app.mailbox->selections.size(), 1u);
            EXPECT_EQ(h.app.mailbox->selections[0].kind, c.expected);
        }
    }
}

TEST(Shortcuts, ASecondRequestWhileADialogIsOpenDoesNothing) {
    AppHarness h;
    h.app.mailbox->dialogOpen = true; // a dialog is on screen
    h.deliver(AppHarness::key(SDLK_O, SDL_KMOD_LCTRL));
    h.deliver(AppHarness::key(SDLK_O, SDL_KMOD_LCTRL | SDL_KMOD_LSHIFT));
    EXPECT_TRUE(h.app.mailbox->selections.empty());
    EXPECT_TRUE(h.app.mailbox->dialogOpen.load());
}

// --- Playback keys -----------------------------------------------------------------------------

TEST(PlaybackKeys, EdgesOfTheVideo) {
    Files files;
    AppHarness h;
    ASSERT_TRUE(h.app.loadVideo(files.clip.string()));
    ProjectState& s = h.app.state;
    VideoEngine& v = h.app.video;

    // Space on the last frame while paused starts again from frame 0.
    s.currentFrame = 19;
    h.deliver(AppHarness::key(SDLK_SPACE));
    EXPECT_EQ(s.currentFrame, 0);
    EXPECT_TRUE(v.isPlaying());
    // Holding Space toggles once: the repeats change nothing.
    h.deliver(AppHarness::key(SDLK_SPACE, SDL_KMOD_NONE, true));
    EXPECT_TRUE(v.isPlaying());
    // Space while playing pauses, wherever the frame is; Control with Space toggles too.
    h.deliver(AppHarness::key(SDLK_SPACE, SDL_KMOD_LCTRL));
    EXPECT_FALSE(v.isPlaying());
    // Space in the middle plays from there.
    s.currentFrame = 7;
    h.deliver(AppHarness::key(SDLK_SPACE));
    EXPECT_EQ(s.currentFrame, 7);
    EXPECT_TRUE(v.isPlaying());

    // Left on frame 0 pauses and stays.
    s.currentFrame = 0;
    h.deliver(AppHarness::key(SDLK_LEFT));
    EXPECT_FALSE(v.isPlaying());
    EXPECT_EQ(s.currentFrame, 0);
    // Right on the last frame pauses and stays.
    v.play();
    s.currentFrame = 19;
    h.deliver(AppHarness::key(SDLK_RIGHT));
    EXPECT_FALSE(v.isPlaying());
    EXPECT_EQ(s.currentFrame, 19);
    // In between they step one frame.
    s.currentFrame = 5;
    h.deliver(AppHarness::key(SDLK_RIGHT));
    EXPECT_EQ(s.currentFrame, 6);
    h.deliver(AppHarness::key(SDLK_LEFT, SDL_KMOD_LSHIFT));
    EXPECT_EQ(s.currentFrame, 5);
}

TEST(PlaybackKeys, NothingInATextFieldOrWithoutVideo) {
    Files files;
    {
        AppHarness h;
        h.deliver(AppHarness::key(SDLK_SPACE));
        h.deliver(AppHarness::key(SDLK_RIGHT));
        EXPECT_FALSE(h.app.video.isPlaying());
        EXPECT_EQ(h.app.state.currentFrame, 0);
    }
    AppHarness h;
    ASSERT_TRUE(h.app.loadVideo(files.clip.string()));
    h.app.state.currentFrame = 4;
    ImGui::GetIO().WantTextInput = true;
    for (SDL_Keycode key : {SDLK_SPACE, SDLK_LEFT, SDLK_RIGHT})
        h.deliver(AppHarness::key(key));
    EXPECT_FALSE(h.app.video.isPlaying());
    EXPECT_EQ(h.app.state.currentFrame, 4);
}

// --- Loading -----------------------------------------------------------------------------------

TEST(LoadVideo, MakesThePathAbsoluteAndNormal) {
    Files files;
    AppHarness h;
    registerProbes(h.app);
    h.app.selectModule(4);
    fs::create_directory(files.dir / "sub");
    const fs::path previous = fs::current_path();
    fs::current_path(files.dir.path());
    const bool ok = h.app.loadVideo("./sub/../clip.avi");
    fs::current_path(previous);
    ASSERT_TRUE(ok) << h.app.state.error;
    EXPECT_EQ(h.app.state.videoPath, files.clip.string());
    EXPECT_EQ(h.app.state.frameCount, 20);
    EXPECT_EQ(h.app.selected, 0); // opening a video always shows the first panel
    EXPECT_EQ(h.app.state.status, "Ready");
}

// "link/../clip.avi" is the clip.avi the system opens: the one above the link's target. The path
// was tidied as text into the clip.avi beside the link, another video.
TEST(LoadVideo, OpensWhatTheSystemOpensThroughALinkAndUp) {
    Files files;
    fs::create_directories(files.dir / "elsewhere" / "deep");
    fs::copy_file(files.other, files.dir / "elsewhere" / "clip.avi");
    fs::create_directory_symlink(files.dir / "elsewhere" / "deep", files.dir / "link");
    AppHarness h;
    const fs::path previous = fs::current_path();
    fs::current_path(files.dir.path());
    const bool ok = h.app.loadVideo("link/../clip.avi");
    fs::current_path(previous);
    ASSERT_TRUE(ok) << h.app.state.error;
    EXPECT_EQ(h.app.state.videoPath,
              (fs::canonical(files.dir.path()) / "elsewhere" / "clip.avi").string());
    EXPECT_EQ(h.app.state.frameCount, 30); // other.avi's, not clip.avi's 20
}

TEST(LoadVideo, FailuresLeaveTheOpenVideoAsItWas) {
    Files files;
    fixtures::writeText(files.dir / "broken.avi", "not a video");
    const fs::path fifo = files.dir / "fifo.avi";
    fixtures::makeFifo(fifo);
    const std::string dir = files.dir.path().string();
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {"", "Choose a video file."},
        {dir + "/broken.avi", "Could not read this video. Check the file and its codec."},
        // A system's reason is given as it is; special files are refused before any open.
        {dir + "/missing.avi",
         "Could not read this video: " + dir + "/missing.avi: No such file or directory."},
        {fifo.string(),
         "Could not read this video: " + fifo.string() + " is a named pipe, not a regular file."},
        {"/dev/null", "Could not read this video: /dev/null is a device, not a regular file."},
        {dir, "Could not read this video: " + dir + " is a folder, not a regular file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        AppHarness h;
        registerProbes(h.app);
        ASSERT_TRUE(h.app.loadVideo(files.clip.string()));
        h.app.state.settings.minArea = 250.0;
        h.app.state.currentFrame = 6;
        h.app.selectModule(3);
        const Snapshot before(h.app);
        bool loaded = true;
        fixtures::expectPrompt([&] { loaded = h.app.loadVideo(c.path); }, {fifo});
        EXPECT_FALSE(loaded);
        EXPECT_EQ(h.app.state.error, c.message);
        EXPECT_TRUE(Snapshot(h.app) == before);
    }
}

// Permission bits do not stop root, so as root the load runs in a child that gives up its rights.
TEST(LoadVideo, AVideoThatMayNotBeReadSaysWhy) {
    Files files;
    fs::permissions(files.dir.path(), fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    fs::permissions(files.clip, fs::perms::owner_read | fs::perms::owner_write);
    AppHarness h;
    // 0: refused with the system's reason; 1: opened; 2: another message.
    const auto attempt = [&] {
        if (h.app.loadVideo(files.clip.string()))
            return 1;
        return h.app.state.error ==
                       "Could not read this video: " + files.clip.string() + ": Permission denied."
                   ? 0
                   : 2;
    };
    EXPECT_EQ(fixtures::unprivileged(attempt), 0);
}

TEST(LoadProject, ValidProjectReplacesSettingsAndRegions) {
    Files files;
    AppHarness h;
    registerProbes(h.app);
    ASSERT_TRUE(h.app.loadVideo(files.other.string()));
    h.app.state.model = cv::createBackgroundSubtractorMOG2();
    h.app.selectModule(5);
    const auto revision = h.app.state.previewRevision;
    ASSERT_TRUE(h.app.loadProject(files.project.string())) << h.app.state.error;
    EXPECT_EQ(h.app.state.videoPath, files.clip.string());
    EXPECT_EQ(h.app.state.settings.startFrame, 3);
    EXPECT_EQ(h.app.state.settings.hsvLower[2], 200);
    ASSERT_EQ(h.app.state.regions.size(), 1u);
    EXPECT_EQ(h.app.state.regions[0].width, 50);
    EXPECT_TRUE(h.app.state.model.empty());
    EXPECT_GT(h.app.state.previewRevision, revision);
    EXPECT_EQ(h.app.selected, 0);
    EXPECT_EQ(h.app.state.status, "Project loaded");
}

TEST(LoadProject, FailuresChangeNothing) {
    Files files;
    // A project whose video is gone.
    analysis::saveProject((files.dir / "gone.json").string(), (files.dir / "gone.avi").string(),
                          analysis::Settings{}, {});
    // A project whose start frame lies past its 20-frame video.
    analysis::Settings late;
    late.startFrame = 25;
    late.background.toFrame = 19;
    analysis::saveProject((files.dir / "late.json").string(), files.clip.string(), late, {});
    // A project whose region leaves the 160 by 120 frame.
    analysis::saveProject((files.dir / "wide.json").string(), files.clip.string(),
                          analysis::Settings{}, {analysis::Region{1, 100, 10, 100, 40}});
    fixtures::writeText(files.dir / "garbage.json", "{ not json");
    // Named pipes as the project and as its video: opening either would wait for good.
    const fs::path fifo = files.dir / "fifo.avi";
    fixtures::makeFifo(fifo);
    fixtures::makeFifo(files.dir / "fifo.json");
    analysis::saveProject((files.dir / "piped.json").string(), fifo.string(), analysis::Settings{},
                          {});
    // A picture named as a video: its capture reports about -9.2e18 frames.
    cv::imwrite((files.dir / "still.png").string(), cv::Mat(120, 160, CV_8UC3, cv::Scalar(9)));
    fs::rename(files.dir / "still.png", files.dir / "still.avi");
    analysis::saveProject((files.dir / "still.json").string(), (files.dir / "still.avi").string(),
                          analysis::Settings{}, {});
    struct Case {
        fs::path path;
        std::string messageStart;
    };
    const Case cases[] = {
        {files.dir / "gone.json",
         "The project's video could not be opened: " + (files.dir / "gone.avi").string() +
             ": No such file or directory"},
        {files.dir / "piped.json", "The project's video could not be opened: " + fifo.string() +
                                       " is a named pipe, not a regular file"},
        {files.dir / "fifo.json", "Cannot open project: " + (files.dir / "fifo.json").string() +
                                      " is a named pipe, not a regular file"},
        {files.dir / "still.json", "Video has no readable frames."},
        {files.dir / "late.json", "Start frame is beyond the end of the video."},
        {files.dir / "wide.json", ""},
        {files.dir / "garbage.json", ""},
        {files.dir / "absent.json", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        AppHarness h;
        registerProbes(h.app);
        ASSERT_TRUE(h.app.loadVideo(files.other.string()));
        h.app.state.settings.minArea = 321.0;
        h.app.state.regions.push_back(analysis::Region{2, 0, 0, 10, 10});
        h.app.state.model = cv::createBackgroundSubtractorKNN();
        h.app.selectModule(2);
        const Snapshot before(h.app);
        const auto revision = h.app.state.previewRevision;
        bool loaded = true;
        fixtures::expectPrompt([&] { loaded = h.app.loadProject(c.path.string()); },
                               {fifo, files.dir / "fifo.json"});
        EXPECT_FALSE(loaded);
        EXPECT_FALSE(h.app.state.error.empty());
        if (!c.messageStart.empty()) {
            EXPECT_EQ(h.app.state.error, c.messageStart);
        }
        EXPECT_TRUE(Snapshot(h.app) == before);
        EXPECT_FALSE(h.app.state.model.empty());
        EXPECT_EQ(h.app.state.previewRevision, revision);
    }
}

// --- Saving ------------------------------------------------------------------------------------

TEST(SaveProject, WritesToThePathExactlyAsChosen) {
    Files files;
    AppHarness h;
    ASSERT_TRUE(h.app.loadVideo(files.clip.string()));
    h.app.state.settings.minArea = 150.0;
    const fs::path target = files.dir / "out"; // no extension, and none is added
    h.app.saveProject(target.string());
    EXPECT_EQ(h.app.state.error, "");
    EXPECT_EQ(h.app.state.status, "Project saved");
    ASSERT_TRUE(fs::exists(target));
    EXPECT_FALSE(fs::exists(files.dir / "out.json"));
    std::string video;
    analysis::Settings settings;
    std::vector<analysis::Region> regions;
    analysis::loadProject(target.string(), video, settings, regions);
    EXPECT_EQ(video, files.clip.string());
    EXPECT_EQ(settings.minArea, 150.0);
}

// Ctrl+S over a project the user kept private leaves it private, whatever the umask gives new
// files; as root (which may give files away) the owner and group stay another user's too.
TEST(SaveProject, OverAFileKeepsItsModeOwnerAndGroup) {
    Files files;
    const fixtures::Umask umask(022);
    const bool root = ::geteuid() == 0;
    const unsigned uid = root ? 4321 : ::geteuid(), gid = root ? 8765 : ::getegid();
    const fs::path target = files.dir / "private.json";
    fixtures::writeText(target, "{}\n");
    ASSERT_EQ(::chown(target.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    AppHarness h;
    ASSERT_TRUE(h.app.loadVideo(files.clip.string()));
    h.app.saveProject(target.string());
    EXPECT_EQ(h.app.state.error, "");
    EXPECT_EQ(h.app.state.status, "Project saved");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, uid);
    EXPECT_EQ(info.st_gid, gid);
    EXPECT_NE(fixtures::readText(target), "{}\n");
}

TEST(SaveProject, FailuresWriteNothingAndKeepTheStatus) {
    Files files;
    struct Case {
        const char* what;
        bool badSettings;
        fs::path target;
    };
    const Case cases[] = {
        {"settings that do not fit the video", true, files.dir / "a.json"},
        {"a folder that does not exist", false, files.dir / "missing" / "a.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AppHarness h;
        ASSERT_TRUE(h.app.loadVideo(files.clip.string()));
        if (c.badSettings)
            h.app.state.settings.startFrame = 40; // past the 20-frame clip
        h.app.saveProject(c.target.string());
        EXPECT_FALSE(h.app.state.error.empty());
        EXPECT_EQ(h.app.state.status, "Ready");
        EXPECT_FALSE(fs::exists(c.target));
    }
}

// --- A second video while a run goes -----------------------------------------------------------

// Holds the batch run's decoding thread before frame `frame` until the run is asked to stop, so
// that a test acts on a run that is surely under way and cannot finish first. Installed for one
// test: declared before the harness, it outlives the run, which the harness joins.
class HoldRunUntilStopped {
public:
    HoldRunUntilStopped(int frame, const std::atomic<bool>& cancel) {
        analysis::detail::beforeDecoding = [this, frame, &cancel](int f) {
            if (f != frame)
                return;
            reached_.set_value();
            // The stop request is a plain store, with nothing to wait on, so the decoding thread
            // watches the flag; the test sets it within moments.
            while (!cancel.load())
                std::this_thread::yield();
        };
    }
    ~HoldRunUntilStopped() { analysis::detail::beforeDecoding = nullptr; }
    HoldRunUntilStopped(const HoldRunUntilStopped&) = delete;
    HoldRunUntilStopped& operator=(const HoldRunUntilStopped&) = delete;

    // Whether the decoding thread came to the frame (the run is then under way) within a
    // minute; a run that failed before it never does.
    bool reached() {
        return reachedFuture_.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
    }

private:
    std::promise<void> reached_;
    std::future<void> reachedFuture_ = reached_.get_future();
};

TEST(RunningJob, OpeningAnotherVideoStopsTheRunWithItsFolderComplete) {
    fixtures::TempDir dir;
    const fs::path clip = dir / "long.avi";
    const fs::path other = dir / "other.avi";
    fixtures::writeMovingSquare(clip, 40, cv::Size(320, 240), 0, 40, 0, 20);
    fixtures::writeMovingSquare(other, 10, cv::Size(160, 120), 0, 40, 0, 20);
    std::unique_ptr<HoldRunUntilStopped> hold;
    AppHarness h;
    hold = std::make_unique<HoldRunUntilStopped>(20, h.app.state.cancel);
    ASSERT_TRUE(h.app.loadVideo(clip.string()));
    h.app.state.startAnalysis(true, true);
    ASSERT_EQ(h.app.state.job, BatchAnalysis) << h.app.state.error;
    ASSERT_TRUE(hold->reached()) << h.app.state.error;

    // A file that cannot be read leaves the run going.
    EXPECT_FALSE(h.app.loadVideo((dir / "missing.avi").string()));
    EXPECT_EQ(h.app.state.job, BatchAnalysis);

    ASSERT_TRUE(h.app.loadVideo(other.string()));
    EXPECT_EQ(h.app.state.job, Idle);
    EXPECT_EQ(h.app.state.videoPath, other.string());
    EXPECT_FALSE(h.app.state.result.has_value()); // the stopped run publishes nothing here

    std::vector<fs::path> runs;
    for (const auto& entry : fs::directory_iterator(dir / "long_analysis"))
        runs.push_back(entry.path());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NE(fixtures::readText(runs[0] / "run_status.json").find("cancelled"), std::string::npos);
    for (const char* name : {"project.json", "blob_properties.csv", "rois_metadata.csv",
                             "processed_frames.csv", "trajectories.csv", "mask_metadata.csv"})
        EXPECT_TRUE(fs::exists(runs[0] / name)) << name;
}

// --- Panels and clean-up -----------------------------------------------------------------------

TEST(Panels, InitOnceEachAndSelectOnlyValidIndexes) {
    AppHarness h;
    const std::vector<Probe*> probes = registerProbes(h.app);
    h.app.init();
    for (Probe* probe : probes)
        EXPECT_EQ(probe->inits, 1);
    h.app.selectModule(5);
    EXPECT_EQ(h.app.selected, 5);
    h.app.selectModule(-1);
    h.app.selectModule(6);
    EXPECT_EQ(h.app.selected, 5);
}

TEST(Cleanup, RunsOnceInOrderAndFromTheDestructor) {
    Files files;
    std::vector<std::string> log;
    std::vector<Probe*> probes;
    {
        AppHarness h;
        probes = registerProbes(h.app, &log);
        ASSERT_TRUE(h.app.loadVideo(files.clip.string()));
        h.app.cleanup();
        h.app.cleanup();
        EXPECT_TRUE(h.app.cleanedUp);
        EXPECT_FALSE(h.app.video.isLoaded());
        for (Probe* probe : probes)
            EXPECT_EQ(probe->cleanups, 1);
        EXPECT_EQ(log.front(), "Color detection");
        EXPECT_EQ(log.back(), "Results");
    }
    EXPECT_EQ(log.size(), 6u); // the harness's own clean-up and the destructor did nothing more

    // An App destroyed without clean-up performs it, also stopping a running job first.
    log.clear();
    {
        fixtures::TempDir dir;
        fixtures::writeMovingSquare(dir / "long.avi", 600, cv::Size(320, 240), 0, 40, 0, 20);
        SDL_Init(SDL_INIT_EVENTS);
        ImGuiContext* context = ImGui::CreateContext();
        {
            App app(nullptr);
            app.video.createsTexture = false;
            registerProbes(app, &log);
            ASSERT_TRUE(app.loadVideo((dir / "long.avi").string()));
            app.state.startAnalysis(true, false);
            ASSERT_EQ(app.state.job, BatchAnalysis);
        }
        ImGui::DestroyContext(context);
        SDL_Quit();
        EXPECT_EQ(log.size(), 6u);
    }
}

// --- Error routing -----------------------------------------------------------------------------

TEST(Update, RoutesSelectionsAndErrorsIntoTheDialog) {
    Files files;
    AppHarness h;
    {
        std::lock_guard<std::mutex> lock(h.app.mailbox->mutex);
        h.app.mailbox->selections = {
            {App::OpenVideo, "", ""}, // cancelled: skipped silently
            {App::OpenVideo, files.clip.string(), ""},
            {App::OpenProject, "", "File dialog failed: first"},
        };
    }
    h.frame();
    EXPECT_EQ(h.app.state.videoPath, files.clip.string());
    EXPECT_EQ(h.app.popupMessage, "File dialog failed: first");
    EXPECT_EQ(h.app.state.error, "");
    EXPECT_FALSE(h.app.popupPending); // the frame's drawUI opened the dialog
    EXPECT_TRUE(h.app.mailbox->selections.empty());

    // Within one frame the later error wins; a save lands at the chosen path.
    {
        std::lock_guard<std::mutex> lock(h.app.mailbox->mutex);
        h.app.mailbox->selections = {
            {App::OpenVideo, (files.dir / "missing.avi").string(), ""},
            {App::SaveProject, (files.dir / "saved").string(), ""},
            {App::OpenProject, (files.dir / "absent.json").string(), ""},
        };
    }
    const std::string text = h.frame();
    EXPECT_TRUE(fs::exists(files.dir / "saved"));
    EXPECT_NE(h.app.popupMessage.find("absent.json"), std::string::npos) << h.app.popupMessage;
    EXPECT_NE(text.find(h.app.popupMessage), std::string::npos) << text;

    // Nothing new: the dialog stays as it is and its text is kept.
    const std::string kept = h.app.popupMessage;
    h.frame();
    EXPECT_EQ(h.app.popupMessage, kept);
    EXPECT_FALSE(h.app.popupPending);
}

// Special files come in by every road: dropped on the window (as a video, or as a project by its
// extension) and chosen in an open dialog. Each is refused at once with its reason, in the dialog
// of that very frame; a named pipe would otherwise stop the interface thread for good.
TEST(SpecialFiles, EveryWayInRefusesThemAtOnce) {
    Files files;
    const fs::path fifoVideo = files.dir / "fifo.avi";
    const fs::path fifoProject = files.dir / "fifo.json";
    fixtures::makeFifo(fifoVideo);
    fixtures::makeFifo(fifoProject);
    const std::string videoRefused = "Could not read this video: " + fifoVideo.string() +
                                     " is a named pipe, not a regular file.";
    const std::string projectRefused =
        "Cannot open project: " + fifoProject.string() + " is a named pipe, not a regular file";
    enum Road { Drop, Dialog };
    struct Case {
        const char* what;
        Road road;
        App::DialogKind kind; // for the dialog road
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {"dropped video", Drop, App::OpenVideo, fifoVideo.string(), videoRefused},
        {"dropped project", Drop, App::OpenVideo, fifoProject.string(), projectRefused},
        {"dropped device", Drop, App::OpenVideo, "/dev/null",
         "Could not read this video: /dev/null is a device, not a regular file."},
        {"chosen video", Dialog, App::OpenVideo, fifoVideo.string(), videoRefused},
        {"chosen project", Dialog, App::OpenProject, fifoProject.string(), projectRefused},
        {"chosen project that is a video pipe", Dialog, App::OpenProject, fifoVideo.string(),
         "Cannot open project: " + fifoVideo.string() + " is a named pipe, not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AppHarness h;
        ASSERT_TRUE(h.sdlReady());
        registerProbes(h.app);
        ASSERT_TRUE(h.app.loadVideo(files.clip.string()));
        const Snapshot before(h.app);
        std::string text;
        if (c.road == Drop) {
            fixtures::expectPrompt([&] { h.deliver(AppHarness::drop(c.path)); },
                                   {fifoVideo, fifoProject});
        } else {
            std::lock_guard<std::mutex> lock(h.app.mailbox->mutex);
            h.app.mailbox->selections = {{c.kind, c.path, ""}};
        }
        fixtures::expectPrompt([&] { text = h.frame(); }, {fifoVideo, fifoProject});
        EXPECT_EQ(h.app.popupMessage, c.message);
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        EXPECT_TRUE(Snapshot(h.app) == before);
    }
}

// --- The terminal ------------------------------------------------------------------------------

TEST(LogLine, KeepsEveryMessageOnOneLine) {
    struct Case {
        std::string message;
        std::string line;
    };
    const Case cases[] = {
        {"Could not read this video. Check the file and its codec.",
         "Could not read this video. Check the file and its codec."},
        {"Failed to save mask.\nRun folder: /v/clip_analysis/run-1-0",
         "Failed to save mask. | Run folder: /v/clip_analysis/run-1-0"},
        {"first\r\n\nsecond\nthird", "first | second | third"},
        {"\nwrapped in breaks\n\n", "wrapped in breaks"},
        {"100% | done %d", "100% | done %d"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(logLine(c.message), c.line) << c.message;
}

// Each text the error dialog takes is printed as one line when asked (runs that end by
// themselves), and nothing is printed otherwise (interactive use). Within a frame only the text
// that reached the dialog is printed.
TEST(Update, EchoesWhatTheDialogShowsOnlyWhenAsked) {
    AppHarness h;
    fixtures::StderrCapture captured;
    h.app.state.error = "Quiet by default.";
    h.frame();
    EXPECT_EQ(h.app.popupMessage, "Quiet by default.");
    EXPECT_EQ(captured.text(), "");

    h.app.echoErrors = true;
    h.app.state.error = "Failed to save mask.\nRun folder: /v/run-1";
    h.frame();
    h.frame(); // nothing new: nothing printed again
    {
        std::lock_guard<std::mutex> lock(h.app.mailbox->mutex);
        h.app.mailbox->selections = {{App::OpenVideo, "", "File dialog failed: replaced"},
                                     {App::OpenVideo, "", "File dialog failed: shown"}};
    }
    h.frame();
    EXPECT_EQ(captured.text(), "Failed to save mask. | Run folder: /v/run-1\n"
                               "File dialog failed: shown\n");
}

// --- Layout texts ------------------------------------------------------------------------------

TEST(Layout, WelcomeStateBeforeAnyVideo) {
    AppHarness h;
    registerProbes(h.app);
    const std::string text = h.frame();
    for (const char* expected :
         {"Pellorin", "VIDEO ANALYSIS", "Open video", "Open project", "WORKSPACE",
          "1   Color detection", "6   Results", "From video to measurable movement",
          "Choose a video", "01   Detect", "02   Refine", "03   Measure", "Ready to open a video",
          "Open a video to begin"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    for (const char* absent : {"PROCESSING FLOW", "PROJECT", "Save project", "Play"})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
}

TEST(Layout, VideoStateSummarisesTheProject) {
    fixtures::TempDir dir;
    const fs::path clip = dir / "wide.avi";
    // 251 black frames of 1920 by 1080 at 25 frames per second.
    fixtures::writeVideo(clip, 251, cv::Size(1920, 1080), 25.0, [](int, cv::Mat&) {});
    AppHarness h;
    const std::vector<Probe*> probes = registerProbes(h.app);
    ASSERT_TRUE(h.app.loadVideo(clip.string()));
    h.app.state.currentFrame = 50;
    analysis::MorphStep off;
    off.enabled = false;
    h.app.state.settings.morphology = {analysis::MorphStep{}, off, analysis::MorphStep{}};
    h.app.state.settings.source = analysis::BackgroundModel;
    h.app.state.regions = {analysis::Region{1, 0, 0, 10, 10}};
    h.app.selectModule(3);
    const std::string text = h.frame();
    for (const char* expected :
         {"PROCESSING FLOW", "Background subtraction", "  > 2 mask operations",
          "  > Selected regions", "  > Detections / trajectories", "PROJECT", "wide.avi",
          "1920 x 1080  /  25.0 fps", "Save project", "Play", "Frame 50", "2.00 / 10.00 s",
          "Ready"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    EXPECT_EQ(text.find(dir.path().string()), std::string::npos); // the name, not the folder
    EXPECT_EQ(probes[3]->draws, 1);
    EXPECT_EQ(probes[0]->draws, 0);
}

// What the window shows of a text, and what a file dialog is offered: the terminal printer's
// escapes with the line breaks kept, and a name a dialog takes. Every result is well-formed UTF-8.
TEST(ShownText, EscapesWhatDearImGuiWouldSwallowAndKeepsLineBreaks) {
    struct Case {
        std::string text, shown, suggested;
    };
    const Case cases[] = {
        {"caf\xe9.avi", "caf\\xe9.avi", "caf\xc3\xa9.avi"},         // Latin-1 e acute: é offered
        {"caf\xc3\xa9.avi", "caf\xc3\xa9.avi", "caf\xc3\xa9.avi"}, // UTF-8 stays as it is
        {"a\x1b[2Jb", "a\\x1b[2Jb", "a_[2Jb"},
        {"c1\xc2\x9b", "c1\\u009b", "c1_"},
        {"\x85\xff", "\\x85\\xff", "_\xc3\xbf"}, // a Latin-1 control has no name: "_"
        {"line one\nline two\r\nthree\rfour", "line one\nline two\nthree\nfour",
         "line one_line two__three_four"},
        {"a/b", "a/b", "a_b"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(analysis::shownText(c.text), c.shown);
        EXPECT_EQ(analysis::suggestedFileName(c.text), c.suggested);
        for (const std::string& out :
             {analysis::shownText(c.text), analysis::suggestedFileName(c.text)})
            for (std::size_t i = 0; i < out.size();) {
                const std::size_t n = analysis::utf8Length(out, i);
                ASSERT_GT(n, 0u) << "not UTF-8 at " << i << ": " << out;
                i += n;
            }
    }
}

// A video named in Latin-1 ("caf\xe9.avi") shows as the terminal printer escapes it in the
// sidebar, the status and the error dialog: Dear ImGui swallowed the byte and the two characters
// after it ("caf?vi"). One enabled mask step reads "1 mask operation".
TEST(Layout, ANameThatIsNotUtf8ShowsEscapedEverywhere) {
    fixtures::TempDir dir;
    const fs::path clip = dir / "caf\xe9.avi";
    fixtures::writeVideo(clip, 5, cv::Size(64, 48), 25.0, [](int, cv::Mat&) {});
    AppHarness h;
    ASSERT_TRUE(h.app.loadVideo(clip.string()));
    h.app.state.settings.morphology = {analysis::MorphStep{}};
    h.app.state.status = "Saved " + clip.string();
    h.app.state.error = "Cannot read\n" + clip.string();
    h.frame();
    const std::string text = h.frame();
    const std::string escaped = analysis::shownText(dir.path().string()) + "/caf\\xe9.avi";
    for (const std::string& expected :
         std::vector<std::string>{"caf\\xe9.avi", "  > 1 mask operation", "Saved " + escaped,
                                  "Cannot read", escaped})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    EXPECT_EQ(text.find("1 mask operations"), std::string::npos) << text;
    EXPECT_EQ(text.find("\xe9"), std::string::npos) << "a raw byte reached the screen";
}

TEST(Layout, ErrorTextIsShownLiterally) {
    AppHarness h;
    h.app.state.error = "Value 100% of %d frames";
    const std::string text = h.frame();
    EXPECT_NE(text.find("Value 100% of %d frames"), std::string::npos) << text;
    EXPECT_NE(text.find("Close"), std::string::npos);
}

// Dear ImGui lays a newly opened auto-sized window out in its first frame without drawing it: the
// app is settled (a run that ends by itself may take its picture) only from the dialog's second
// frame, and again once the dialog is closed.
TEST(Layout, SettledOnceTheErrorDialogIsOnScreen) {
    AppHarness h;
    EXPECT_TRUE(h.app.settled());
    h.app.state.error = "Failed to save mask.";
    h.app.update();
    EXPECT_FALSE(h.app.settled()); // taken, not yet drawn
    h.frame();
    ImGuiWindow* dialog = ImGui::FindWindowByName("Unable to complete action");
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(dialog->WasActive && dialog->HiddenFramesCannotSkipItems == 0);
    EXPECT_FALSE(h.app.settled());
    h.frame();
    EXPECT_TRUE(dialog->WasActive && dialog->HiddenFramesCannotSkipItems == 0);
    EXPECT_TRUE(h.app.settled());
    // A new error while the dialog is open reopens it: settled again from its second frame.
    h.app.state.error = "Another failure.";
    h.app.update();
    EXPECT_FALSE(h.app.settled());
    h.frame();
    EXPECT_FALSE(h.app.settled());
    h.frame();
    EXPECT_TRUE(h.app.settled());
    ImGui::ClosePopupToLevel(0, false);
    h.frame();
    EXPECT_TRUE(h.app.settled());
}

// A run that ends by itself takes as its picture only a frame that draws exactly what the frame
// before it drew: never the first frame, never the frame in which the "Results" panel first shows
// a result (Dear ImGui draws its new tab bar only in the next one), and never one while a job
// runs or an error is on its way. A picture that keeps changing holds the end for 30 frames at
// most. `ready(n)` is one frame and the question for frame n of a run that may end after 1.
TEST(Layout, ReadyToEndOnceAFrameDrawsWhatTheFrameBeforeDrew) {
    Files files;
    AppHarness h;
    for (std::unique_ptr<IModule>& panel : makePanels())
        h.app.registerModule(std::move(panel));
    h.app.init();
    int frame = 0;
    std::string text; // what the last frame drew
    const auto ready = [&] {
        text = h.frame();
        return h.app.readyToEnd(++frame, 1);
    };
    EXPECT_FALSE(ready()); // nothing before the first frame
    EXPECT_FALSE(ready()); // the harness's own window, new in the first frame, drawn
    EXPECT_TRUE(ready());

    ASSERT_TRUE(h.app.loadVideo(files.clip.string())) << h.app.state.error;
    h.app.selectModule(5);
    analysis::Result result;
    result.runFolder = files.dir.path().string();
    result.processedFrames = {0, 1, 2};
    result.blobs = {analysis::Blob{0, 0, 0, 400.0f, cv::Rect(10, 40, 20, 20), {19.5f, 49.5f}}};
    h.app.state.publish(result);
    EXPECT_FALSE(ready()); // the result appears, without its tabs
    EXPECT_EQ(text.find("Overlay playback"), std::string::npos) << text;
    EXPECT_FALSE(ready()); // its tabs appear
    EXPECT_NE(text.find("Overlay playback"), std::string::npos) << text;
    EXPECT_TRUE(ready());

    // An error on its way, then its dialog: no end until the dialog has been drawn and the frame
    // after it drew the same.
    h.app.state.error = "Failed to save mask.";
    EXPECT_FALSE(ready());
    EXPECT_FALSE(ready());
    EXPECT_FALSE(ready());
    ImGui::ClosePopupToLevel(0, false);
    EXPECT_FALSE(ready());
    EXPECT_TRUE(ready());

    // A picture that changes in every frame: the status line here.
    int changing = 0;
    bool ended = false;
    while (!ended && changing < 100) {
        h.app.state.status = "Step " + std::to_string(++changing);
        ended = ready();
    }
    EXPECT_EQ(changing, 31);
}

} // namespace

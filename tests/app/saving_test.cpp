// Saving as desktop programs save, in-process with real SDL3 events and a Dear ImGui context:
// Ctrl+S to the project's own file without a dialog, Ctrl+Shift+S always through it, the title
// that names the project and marks unsaved changes, and the question before unsaved changes or a
// running job would be lost, answered with injected clicks and keys.
#include <filesystem>
#include <functional>
#include <string>

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "analysis/analysis.h"
#include "app/app.h"
#include "tests/app/app_harness.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using apptest::AppHarness;

// The harness's dialogs go to a driver that does not exist: a request shows this at once.
constexpr const char* kDialogFailed =
    "File dialog failed: File dialog driver unsupported (supported values for "
    "SDL_HINT_FILE_DIALOG_DRIVER are 'zenity' and 'portal')";

struct Files {
    fixtures::TempDir dir;
    fs::path clip = dir / "clip.avi";
    fs::path other = dir / "other.avi";
    fs::path project = dir / "p.json";
    Files() {
        fixtures::writeMovingSquare(clip, 20, cv::Size(160, 120), 10, 40, 4, 20);
        fixtures::writeMovingSquare(other, 12, cv::Size(200, 100), 10, 40, 4, 20);
        analysis::Settings settings;
        settings.minArea = 120.0;
        analysis::saveProject(project.string(), clip.string(), settings, {});
    }
};

// The minimum area a project file holds.
double savedMinArea(const fs::path& file) {
    std::string video;
    analysis::Settings settings;
    std::vector<analysis::Region> regions;
    analysis::loadProject(file.string(), video, settings, regions);
    return settings.minArea;
}

// --- Ctrl+S and Ctrl+Shift+S -------------------------------------------------------------------

// Ctrl+S after opening p.json proposed <video>.pellorin.json, one Enter away from overwriting
// another project: now it writes p.json itself. A run folder's project.json is the record of a
// run and is never written over.
TEST(Saving, CtrlSWritesTheProjectsOwnFileAndOtherwiseAsks) {
    enum class Start { OpenedProject, SavedBefore, VideoOnly, RunRecord };
    struct Case {
        const char* what;
        Start start;
        bool shift;
        bool writesOwnFile; // else the save dialog is asked for and nothing is written
    };
    const Case cases[] = {
        {"opened from its file", Start::OpenedProject, false, true},
        {"saved once before", Start::SavedBefore, false, true},
        {"a video without a project file", Start::VideoOnly, false, false},
        {"a run folder's project.json", Start::RunRecord, false, false},
        {"save as on an opened project", Start::OpenedProject, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Files files;
        AppHarness h;
        ASSERT_TRUE(h.sdlReady());
        fs::path own;
        switch (c.start) {
        case Start::OpenedProject:
            own = files.project;
            ASSERT_TRUE(h.app.loadProject(own.string())) << h.app.state.error;
            break;
        case Start::SavedBefore:
            ASSERT_TRUE(h.app.loadVideo(files.clip.string()));
            own = files.dir / "saved.json";
            ASSERT_TRUE(h.app.saveProject(own.string()));
            break;
        case Start::VideoOnly:
            ASSERT_TRUE(h.app.loadVideo(files.clip.string()));
            break;
        case Start::RunRecord: {
            const fs::path run = files.dir / "clip_analysis" / "run-1-0";
            fs::create_directories(run);
            own = run / "project.json";
            fs::copy_file(files.project, own);
            fixtures::writeText(run / "run_status.json", "{\"status\": \"complete\"}\n");
            ASSERT_TRUE(h.app.loadProject(own.string())) << h.app.state.error;
            break;
        }
        }
        const std::string before = own.empty() ? "" : fixtures::readText(own);
        h.app.state.settings.minArea = 345.0;
        h.app.state.changed(false);
        h.frame();
        h.deliver(AppHarness::key(SDLK_S, c.shift ? SDL_Keymod(SDL_KMOD_LCTRL | SDL_KMOD_LSHIFT)
                                                  : SDL_KMOD_LCTRL));
        ASSERT_TRUE(h.waitForDialog());
        h.frame();
        if (c.writesOwnFile) {
            EXPECT_EQ(h.app.popupMessage, "") << "no dialog, no error";
            EXPECT_EQ(h.app.state.status, "Project saved");
            EXPECT_EQ(savedMinArea(own), 345.0);
            EXPECT_FALSE(h.app.unsaved());
        } else {
            EXPECT_EQ(h.app.popupMessage, kDialogFailed) << "the save dialog was asked for";
            if (!own.empty()) {
                EXPECT_EQ(fixtures::readText(own), before);
            }
            EXPECT_TRUE(h.app.unsaved());
        }
        EXPECT_FALSE(fs::exists(files.dir / "clip.pellorin.json"));
    }
}

// --- The title --------------------------------------------------------------------------------

// What counts as a change is what the project file holds: settings, regions, scale. The frame
// shown, the panel and playback do not; an edit taken back is none.
TEST(Saving, TitleNamesTheProjectAndMarksWhatItsFileWouldChange) {
    Files files;
    AppHarness h;
    EXPECT_EQ(h.app.windowTitle(), "Pellorin");
    ASSERT_TRUE(h.app.loadVideo(files.clip.string()));
    EXPECT_EQ(h.app.windowTitle(), "clip.avi - Pellorin");

    struct Case {
        const char* what;
        std::function<void(App&)> edit;
        bool changes;
    };
    const Case cases[] = {
        {"another frame", [](App& a) { a.state.currentFrame = 7; }, false},
        {"another panel", [](App& a) { a.selectModule(4); }, false},
        {"the minimum area", [](App& a) { a.state.settings.minArea = 500.0; }, true},
        {"a region",
         [](App& a) {
             a.state.regions.push_back({1, 2, 3, 40, 30});
         },
         true},
        {"a scale",
         [](App& a) {
             a.state.settings.scale = {12.5, "cm"};
         },
         true},
        {"a mask step",
         [](App& a) { a.state.settings.morphology.push_back(analysis::MorphStep{}); }, true},
        {"an edit taken back",
         [](App& a) {
             a.state.settings.frameStep = 3;
             a.state.settings.frameStep = 1;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(h.app.loadVideo(files.clip.string()));
        ASSERT_TRUE(h.app.saveProject(files.project.string()));
        EXPECT_EQ(h.app.windowTitle(), "p.json - Pellorin");
        c.edit(h.app);
        EXPECT_EQ(h.app.windowTitle(), c.changes ? "*p.json - Pellorin" : "p.json - Pellorin");
        EXPECT_EQ(h.app.unsaved(), c.changes);
    }
    // Opening the project's file again is no change either.
    ASSERT_TRUE(h.app.loadProject(files.project.string()));
    EXPECT_EQ(h.app.windowTitle(), "p.json - Pellorin");
}

// A Latin-1 name shows as the terminal printer shows it: valid UTF-8, the byte as "\xe9".
TEST(Saving, TitleOfANameThatIsNotUtf8IsValidUtf8) {
    Files files;
    const fs::path latin = files.dir / "caf\xe9.avi";
    fs::copy_file(files.clip, latin);
    AppHarness h;
    ASSERT_TRUE(h.app.loadVideo(latin.string()));
    EXPECT_EQ(h.app.windowTitle(), "caf\\xe9.avi - Pellorin");
}

// --- The question before changes or a job are lost ---------------------------------------------

// The centre of button `label` of the question on screen, found as a user finds it: one frame is
// drawn with the keyboard on it, which makes Dear ImGui record where it is.
ImVec2 questionButton(AppHarness& h, const char* label) {
    ImGuiWindow* window = ImGui::FindWindowByName("###question");
    if (window == nullptr || !window->Active) {
        ADD_FAILURE() << "the question is not on screen";
        return ImVec2(-1.0f, -1.0f);
    }
    const ImGuiID id = ImGui::GetIDWithSeed(label, nullptr, window->ID);
    h.frame([&] {
        ImGui::SetFocusID(id, window);
        window->NavRectRel[0] = ImRect();
    });
    const ImRect r = ImGui::WindowRectRelToAbs(window, window->NavRectRel[0]);
    EXPECT_LT(r.Min.x, r.Max.x) << "no button " << label;
    return r.GetCenter();
}

void click(AppHarness& h, ImVec2 at) {
    ImGuiIO& io = ImGui::GetIO();
    io.AddMousePosEvent(at.x, at.y);
    h.frame();
    io.AddMouseButtonEvent(ImGuiMouseButton_Left, true);
    h.frame();
    io.AddMouseButtonEvent(ImGuiMouseButton_Left, false);
    h.frame();
    h.frame();
}

void press(AppHarness& h, ImGuiKey key) {
    ImGuiIO& io = ImGui::GetIO();
    io.AddKeyEvent(key, true);
    h.frame();
    io.AddKeyEvent(key, false);
    h.frame();
    h.frame();
}

enum class Answer { Save, DontSave, Cancel, EnterKey, TabEnterKeys, EscapeKey };

void answer(AppHarness& h, Answer a) {
    switch (a) {
    case Answer::Save:
        click(h, questionButton(h, "Save"));
        break;
    case Answer::DontSave:
        click(h, questionButton(h, "Don't save"));
        break;
    case Answer::Cancel:
        click(h, questionButton(h, "Cancel"));
        break;
    case Answer::EnterKey:
        press(h, ImGuiKey_Enter);
        break;
    case Answer::TabEnterKeys:
        press(h, ImGuiKey_Tab);
        press(h, ImGuiKey_Enter);
        break;
    case Answer::EscapeKey:
        press(h, ImGuiKey_Escape);
        break;
    }
}

// Every way of leaving a changed project (closing, a dropped video or project, a file chosen in
// the open dialog), answered every way: "Save" writes the project's file and goes on, "Don't
// save" goes on without writing, "Cancel" leaves everything as it was. The keys do what the
// buttons do: Enter the first, Tab then Enter the next, Escape cancels.
TEST(Question, UnsavedChangesAreSavedDiscardedOrKept) {
    enum class Way { Close, DropVideo, DropProject, OpenDialog };
    struct Case {
        const char* what;
        Way way;
        Answer answer;
        bool goesOn;
        bool saves;
    };
    const Case cases[] = {
        {"close, Save", Way::Close, Answer::Save, true, true},
        {"close, Don't save", Way::Close, Answer::DontSave, true, false},
        {"close, Cancel", Way::Close, Answer::Cancel, false, false},
        {"close, Enter", Way::Close, Answer::EnterKey, true, true},
        {"close, Tab Enter", Way::Close, Answer::TabEnterKeys, true, false},
        {"close, Escape", Way::Close, Answer::EscapeKey, false, false},
        {"drop a video, Save", Way::DropVideo, Answer::Save, true, true},
        {"drop a video, Don't save", Way::DropVideo, Answer::DontSave, true, false},
        {"drop a video, Cancel", Way::DropVideo, Answer::Cancel, false, false},
        {"drop a project, Don't save", Way::DropProject, Answer::DontSave, true, false},
        {"drop a project, Cancel", Way::DropProject, Answer::Cancel, false, false},
        {"open dialog, Save", Way::OpenDialog, Answer::Save, true, true},
        {"open dialog, Cancel", Way::OpenDialog, Answer::Cancel, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Files files;
        const fs::path second = files.dir / "second.json";
        analysis::saveProject(second.string(), files.other.string(), analysis::Settings{}, {});
        AppHarness h;
        ASSERT_TRUE(h.sdlReady());
        // As the program sets it up: the keyboard moves between and presses buttons.
        ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
        ASSERT_TRUE(h.app.loadProject(files.project.string())) << h.app.state.error;
        h.app.state.settings.minArea = 777.0;
        h.app.state.changed(false);
        h.frame();

        bool closes = false;
        switch (c.way) {
        case Way::Close:
            closes = h.app.requestQuit();
            break;
        case Way::DropVideo:
            h.deliver(AppHarness::drop(files.other.string()));
            break;
        case Way::DropProject:
            h.deliver(AppHarness::drop(second.string()));
            break;
        case Way::OpenDialog: {
            std::lock_guard<std::mutex> lock(h.app.mailbox->mutex);
            h.app.mailbox->selections.push_back({App::OpenVideo, files.other.string(), ""});
            break;
        }
        }
        EXPECT_FALSE(closes) << "closed without asking";
        h.frame();
        h.frame();
        EXPECT_TRUE(h.app.asking());
        EXPECT_EQ(h.app.state.videoPath, files.clip.string()) << "opened without asking";
        answer(h, c.answer);

        EXPECT_FALSE(h.app.asking());
        EXPECT_EQ(h.app.popupMessage, "");
        EXPECT_EQ(savedMinArea(files.project), c.saves ? 777.0 : 120.0);
        const bool wentOn = c.way == Way::Close ? h.app.quitRequested
                                                : h.app.state.videoPath == files.other.string();
        EXPECT_EQ(wentOn, c.goesOn);
        if (!c.goesOn) {
            EXPECT_TRUE(h.app.unsaved()) << "a cancel keeps the changes";
            EXPECT_EQ(h.app.state.settings.minArea, 777.0);
        }
    }
}

// Nothing to lose, nothing asked: an unchanged project closes and opens at once, and so does a
// changed one in a run that ends by itself, which nobody may be watching.
TEST(Question, IsNotAskedWhenNothingIsLostOrNobodyAnswers) {
    Files files;
    for (const bool unattended : {false, true}) {
        SCOPED_TRACE(unattended ? "unattended, changed" : "interactive, unchanged");
        AppHarness h;
        h.app.unattended = unattended;
        ASSERT_TRUE(h.app.loadProject(files.project.string()));
        if (unattended)
            h.app.state.settings.minArea = 777.0;
        h.deliver(AppHarness::drop(files.other.string()));
        EXPECT_FALSE(h.app.asking());
        EXPECT_EQ(h.app.state.videoPath, files.other.string());
        EXPECT_TRUE(h.app.requestQuit());
    }
}

// "Save" on a project without a file of its own goes through the save dialog and goes on only
// once that saved: a dialog that fails leaves the window open and the changes unsaved. (A real
// dialog answered and cancelled: tests/app/closing_test.cpp.)
TEST(Question, SaveWithoutAFileGoesOnOnlyOnceSaved) {
    Files files;
    AppHarness h;
    ASSERT_TRUE(h.app.loadVideo(files.clip.string()));
    h.app.state.settings.minArea = 777.0;
    h.frame();
    EXPECT_FALSE(h.app.requestQuit());
    h.frame();
    h.frame();
    answer(h, Answer::Save);
    ASSERT_TRUE(h.waitForDialog());
    h.frame();
    EXPECT_EQ(h.app.popupMessage, kDialogFailed);
    EXPECT_FALSE(h.app.quitRequested);
    EXPECT_FALSE(h.app.asking());
    EXPECT_TRUE(h.app.unsaved());
}

} // namespace

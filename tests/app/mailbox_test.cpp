// The mailbox between file-dialog callbacks and the interface thread: callbacks from other
// threads (one, many at once, and after App is gone), the open-dialog flag cleared only after
// the selection is queued, and a callback that runs inside the request itself.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include "app/dialogs.h"
#include "tests/app/app_harness.h"

namespace {

// Runs dialogCallback on a thread of its own, as SDL3 does for a real dialog.
void answerOnThread(std::shared_ptr<App::Mailbox> mailbox, App::DialogKind kind,
                    std::vector<const char*> files, bool failed) {
    std::thread([=]() mutable {
        auto* request = new Request{mailbox, kind, ""};
        if (failed) {
            SDL_SetError("no portal here"); // SDL3's error text is per thread
            dialogCallback(request, nullptr, -1);
        } else {
            files.push_back(nullptr);
            dialogCallback(request, files.data(), 0);
        }
        SDL_CleanupTLS(); // a thread SDL3 did not create frees its error text itself
    }).join();
}

TEST(Mailbox, CallbackFromAnotherThreadQueuesOneSelection) {
    struct Case {
        const char* what;
        std::vector<const char*> files;
        bool failed;
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {"chosen", {"/videos/clip.mp4"}, false, "/videos/clip.mp4", ""},
        {"only the first of several", {"/a.avi", "/b.avi"}, false, "/a.avi", ""},
        {"cancelled", {}, false, "", ""},
        {"failed", {}, true, "", "File dialog failed: no portal here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto mailbox = std::make_shared<App::Mailbox>();
        mailbox->dialogOpen = true;
        answerOnThread(mailbox, App::OpenProject, c.files, c.failed);
        EXPECT_FALSE(mailbox->dialogOpen.load());
        ASSERT_EQ(mailbox->selections.size(), 1u);
        EXPECT_EQ(mailbox->selections[0].kind, App::OpenProject);
        EXPECT_EQ(mailbox->selections[0].path, c.path);
        EXPECT_EQ(mailbox->selections[0].error, c.error);
        EXPECT_EQ(mailbox.use_count(), 1); // the request's reference went with it
    }
}

TEST(Mailbox, ManyThreadsKeepEachOnesOrder) {
    auto mailbox = std::make_shared<App::Mailbox>();
    constexpr int kThreads = 8, kEach = 200;
    std::vector<std::string> names;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i)
            names.push_back(std::to_string(t) + "/" + std::to_string(i));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const char* files[] = {names[t * kEach + i].c_str(), nullptr};
                dialogCallback(new Request{mailbox, App::OpenVideo, ""}, files, 0);
            }
        });
    // The interface thread takes the queue meanwhile, as App::update does once per frame.
    std::vector<App::Selection> taken;
    while (taken.size() < static_cast<size_t>(kThreads * kEach)) {
        std::vector<App::Selection> batch;
        {
            std::lock_guard<std::mutex> lock(mailbox->mutex);
            batch.swap(mailbox->selections);
        }
        taken.insert(taken.end(), batch.begin(), batch.end());
    }
    for (auto& thread : threads)
        thread.join();
    std::vector<int> next(kThreads, 0);
    for (const App::Selection& s : taken) {
        const int t = std::stoi(s.path);
        EXPECT_EQ(s.path, std::to_string(t) + "/" + std::to_string(next[t]));
        ++next[t];
    }
    EXPECT_EQ(mailbox.use_count(), 1);
}

// Whoever sees the flag clear must also see the selection: the flag is stored after the
// unlock. A reader spinning on the flag checks the queue at once, many times over.
TEST(Mailbox, FlagClearsOnlyAfterTheSelectionIsQueued) {
    auto mailbox = std::make_shared<App::Mailbox>();
    for (int round = 0; round < 300; ++round) {
        mailbox->dialogOpen = true;
        std::thread answer([&] {
            const char* files[] = {"/x.avi", nullptr};
            dialogCallback(new Request{mailbox, App::OpenVideo, ""}, files, 0);
        });
        while (mailbox->dialogOpen.load()) {
        }
        size_t queued = 0;
        {
            std::lock_guard<std::mutex> lock(mailbox->mutex);
            queued = mailbox->selections.size();
            mailbox->selections.clear();
        }
        answer.join();
        ASSERT_EQ(queued, 1u) << "round " << round;
    }
}

TEST(Mailbox, ALateCallbackAfterAppIsGoneFreesTheMailbox) {
    std::weak_ptr<App::Mailbox> watch;
    Request* pending = nullptr;
    {
        apptest::AppHarness h;
        watch = h.app.mailbox;
        h.app.mailbox->dialogOpen = true; // as App::dialog leaves it
        pending = new Request{h.app.mailbox, App::SaveProject, "/videos/clip.pellorin.json"};
    }
    ASSERT_FALSE(watch.expired()); // the pending dialog keeps it alive
    std::thread([pending] {
        const char* files[] = {"/tmp/out", nullptr};
        dialogCallback(pending, files, 0);
    }).join();
    EXPECT_TRUE(watch.expired());
}

// With a driver that does not exist, SDL3 calls back inside the request itself, on this
// thread; the answer still waits for the next update, and a new request may follow at once.
TEST(Mailbox, CallbackInsideTheRequestIsCarriedOutByTheNextUpdate) {
    apptest::AppHarness h;
    h.app.dialog(App::OpenVideo);
    EXPECT_FALSE(h.app.mailbox->dialogOpen.load());
    EXPECT_EQ(h.app.mailbox->selections.size(), 1u);
    EXPECT_EQ(h.app.popupMessage, "");
    h.frame();
    EXPECT_EQ(h.app.popupMessage.rfind("File dialog failed: ", 0), 0u) << h.app.popupMessage;
    EXPECT_TRUE(h.app.mailbox->selections.empty());
    h.app.dialog(App::OpenProject);
    ASSERT_EQ(h.app.mailbox->selections.size(), 1u);
    EXPECT_EQ(h.app.mailbox->selections[0].kind, App::OpenProject);
}

} // namespace

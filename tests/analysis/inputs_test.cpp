// What the engine takes from outside: the absolute form of a named path, checked against the
// file the kernel opens for the name; paths that must name readable regular files (real named
// pipes, sockets, devices, links and permission bits, never mocks) and capture properties turned
// into int.
#include <atomic>
#include <climits>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "analysis/analysis.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;

// A path with ".." names what the kernel opens: "link/.." is the folder above the link's target.
// It used to be tidied as text into the folder of the link. A path without ".." keeps the form it
// always had (absolute, tidied as text), which run folders and saved projects carry.
TEST(AbsolutePath, NamesTheFileTheSystemOpens) {
    fixtures::TempDir dir;
    const fs::path here = dir / "here";
    fs::create_directories(here / "sub");
    fs::create_directories(dir / "there" / "deep");
    fixtures::writeText(here / "v.avi", "here");
    fixtures::writeText(dir / "there" / "v.avi", "there");
    fs::create_directory_symlink(dir / "there" / "deep", here / "link");
    // What resolving gives: the folder without any link on its way.
    const fs::path real = fs::canonical(dir.path());
    struct Case {
        std::string named; // from the folder "here"
        fs::path expected;
    };
    const Case cases[] = {
        {"v.avi", here / "v.avi"},
        {"./x//y/./v.avi", here / "x" / "y" / "v.avi"}, // tidied as text, existing or not
        {"link/v.avi", here / "link" / "v.avi"},        // the link kept as named
        {"link/../v.avi", real / "there" / "v.avi"},
        {(here / "link" / ".." / "v.avi").string(), real / "there" / "v.avi"},
        {"link/./..//./v.avi", real / "there" / "v.avi"},
        {"link/../../here/link/../v.avi", real / "there" / "v.avi"},
        {"sub/../v.avi", real / "here" / "v.avi"},
        {"link/..", real / "there"},
        // Nothing to resolve: only made absolute, so that opening it fails as the name does.
        {"missing/../v.avi", here / "missing" / ".." / "v.avi"},
    };
    const fs::path previous = fs::current_path();
    fs::current_path(here);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        const std::string made = analysis::absolutePath(c.named);
        EXPECT_EQ(made, c.expected.string());
        // The kernel's own reading of the name: the same file, or a failure for both.
        struct stat named {};
        struct stat resolved {};
        const bool opens = ::stat(c.named.c_str(), &named) == 0;
        ASSERT_EQ(::stat(made.c_str(), &resolved) == 0, opens);
        if (opens) {
            EXPECT_EQ(named.st_dev, resolved.st_dev);
            EXPECT_EQ(named.st_ino, resolved.st_ino);
        }
    }
    fs::current_path(previous);
}

TEST(UnreadableFileReason, NamesWhatThePathIsWithoutOpeningIt) {
    fixtures::TempDir dir;
    const std::string d = dir.path().string();
    fixtures::writeText(dir / "clip.avi", "bytes");
    fs::create_symlink(dir / "clip.avi", dir / "link.avi");
    fs::create_symlink(dir / "gone.avi", dir / "dangling.avi");
    fixtures::makeFifo(dir / "fifo.avi");
    fs::create_symlink(dir / "fifo.avi", dir / "fifo-link.avi");
    fixtures::makeSocket(dir / "socket.avi");
    struct Case {
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {d + "/clip.avi", ""},
        {d + "/link.avi", ""}, // a link to a regular file is that file
        {d + "/missing.avi", d + "/missing.avi: No such file or directory"},
        {d + "/dangling.avi", d + "/dangling.avi: No such file or directory"},
        {d + "/clip.avi/inside.avi", d + "/clip.avi/inside.avi: Not a directory"},
        {d, d + " is a folder, not a regular file"},
        {d + "/fifo.avi", d + "/fifo.avi is a named pipe, not a regular file"},
        {d + "/fifo-link.avi", d + "/fifo-link.avi is a named pipe, not a regular file"},
        {d + "/socket.avi", d + "/socket.avi is a socket, not a regular file"},
        {"/dev/null", "/dev/null is a device, not a regular file"},
        {"", ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string reason = "(not returned)";
        fixtures::expectPrompt([&] { reason = analysis::unreadableFileReason(c.path); },
                               {dir / "fifo.avi"});
        EXPECT_EQ(reason, c.reason);
    }
}

// Permission bits do not stop root, so as root the checks run in a child that gives up its
// rights. A file nobody may read, and a file in a folder nobody may enter, give the system's
// reason.
TEST(UnreadableFileReason, GivesTheSystemsReasonForAFileThatMayNotBeRead) {
    fixtures::TempDir dir;
    fs::permissions(dir.path(), fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    const fs::path locked = dir / "locked.avi";
    fixtures::writeText(locked, "bytes");
    fs::permissions(locked, fs::perms::owner_write);
    fs::create_directory(dir / "closed");
    const fs::path inside = dir / "closed" / "clip.avi";
    fixtures::writeText(inside, "bytes");
    fs::permissions(inside, fs::perms::all);
    fs::permissions(dir / "closed", fs::perms::owner_all);
    // 0: both reasons as expected; 1 and 2 tell which one was not.
    const auto attempt = [&] {
        if (analysis::unreadableFileReason(locked.string()) !=
            locked.string() + ": Permission denied")
            return 1;
        if (analysis::unreadableFileReason(inside.string()) !=
            inside.string() + ": Permission denied")
            return 2;
        return 0;
    };
    EXPECT_EQ(fixtures::unprivileged(attempt), 0);
}

// The batch run and the background training open the video on a worker of their own: a named
// pipe there would hold the worker, and with it the program's end, for good.
TEST(VideoOpeners, RefuseSpecialFilesAtOnceWithTheReason) {
    fixtures::TempDir dir;
    const fs::path fifo = dir / "fifo.avi";
    fixtures::makeFifo(fifo);
    std::atomic<bool> cancel{false};
    analysis::Settings settings;
    const auto run = [&](const std::string& path) {
        return fixtures::messageOf(
            [&] { analysis::run(path, settings, {}, true, true, cancel, nullptr); });
    };
    const auto train = [&](const std::string& path) {
        return fixtures::messageOf(
            [&] { analysis::trainBackground(path, settings.background, cancel, nullptr); });
    };
    struct Case {
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {fifo.string(), fifo.string() + " is a named pipe, not a regular file"},
        {"/dev/null", "/dev/null is a device, not a regular file"},
        {dir.path().string(), dir.path().string() + " is a folder, not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string ran, trained;
        fixtures::expectPrompt(
            [&] {
                ran = run(c.path);
                trained = train(c.path);
            },
            {fifo});
        EXPECT_EQ(ran, "Cannot open video: " + c.reason);
        EXPECT_EQ(trained, "Cannot open video for background calibration: " + c.reason);
    }
    EXPECT_FALSE(fs::exists(dir / "fifo_analysis"));
}

TEST(ToInt, TruncatesTowardZeroAndSaturates) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        int expected;
    };
    const Case cases[] = {
        {20.0, 20},
        {20.9, 20},
        {-2.9, -2},
        {0.0, 0},
        {std::nan(""), 0},
        {-9.223372036854775808e18, INT_MIN}, // the frame count a still picture reports
        {2147483647.0, INT_MAX},
        {2147483647.5, INT_MAX},
        {2147483648.0, INT_MAX},
        {-2147483648.0, INT_MIN},
        {-2147483648.5, INT_MIN},
        {inf, INT_MAX},
        {-inf, INT_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(analysis::toInt(c.value), c.expected);
    }
}

} // namespace

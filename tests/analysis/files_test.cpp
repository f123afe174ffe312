// The checked file writers (old target kept byte for byte on every failure, no temporary left,
// every failure naming the file and the system's reason, a full disk included, a replaced file's
// permissions, owner and group kept), pictures, the run status file and the four CSV exports:
// exact headers, column order and number format.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <opencv2/core/persistence.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "analysis/analysis.h"
#include "analysis/internal.h"
#include "tests/support/fixtures.h"

namespace {

using fixtures::readText;
using fixtures::writeText;
using fixtures::messageOf;

namespace fs = std::filesystem;
using analysis::detail::writeFile;

fs::path temporaryOf(const fs::path& target) {
    return target.string() + ".tmp";
}

// ---------------------------------------------------------------------------------------------
// writeFile
// ---------------------------------------------------------------------------------------------

TEST(WriteFile, WritesAtPrecisionNineWithLineFeedsOnly) {
    fixtures::TempDir dir;
    const fs::path target = dir / "numbers.txt";
    writeFile(target, [](std::ostream& out) {
        out << 12.5 << ',' << 100.0 << ',' << 1.0f / 3.0f << ',' << 1234567.0 << '\n';
    });
    // The float nearest 1/3 is 0.3333333432674408; nine significant digits, general notation.
    EXPECT_EQ(readText(target), "12.5,100,0.333333343,1234567\n");
    EXPECT_FALSE(fs::exists(temporaryOf(target)));
}

TEST(WriteFile, EmptyWriterGivesEmptyFile) {
    fixtures::TempDir dir;
    const fs::path target = dir / "empty.csv";
    writeFile(target, [](std::ostream&) {});
    ASSERT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), 0u);
}

// Every name in a folder, sorted.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Whatever sits at "<target>.tmp" (where temporaries used to go, and a name like any other) is
// the user's: never opened, followed, truncated or removed, and the save beside it succeeds. A
// FIFO there is held open for reading by the test, so that a writer that opened it would neither
// block nor go unnoticed: what it wrote would be there to read.
TEST(WriteFile, WhatSitsAtTheOldTemporaryNameStaysAsItWas) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& at, const fs::path& elsewhere)> make;
        std::function<void(const fs::path& at, const fs::path& elsewhere)> check;
    };
    const std::vector<Case> cases = {
        {"a file left by an interrupted write",
         [](const fs::path& at, const fs::path&) { writeText(at, "leftover\n"); },
         [](const fs::path& at, const fs::path&) {
             EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
             EXPECT_EQ(readText(at), "leftover\n");
         }},
        {"a link to a file elsewhere",
         [](const fs::path& at, const fs::path& elsewhere) {
             writeText(elsewhere, "the user's own\n");
             fs::create_symlink(elsewhere, at);
         },
         [](const fs::path& at, const fs::path& elsewhere) {
             ASSERT_TRUE(fs::is_symlink(at));
             EXPECT_EQ(fs::read_symlink(at), elsewhere);
             EXPECT_EQ(readText(elsewhere), "the user's own\n");
         }},
        {"a dangling link",
         [](const fs::path& at, const fs::path& elsewhere) { fs::create_symlink(elsewhere, at); },
         [](const fs::path& at, const fs::path& elsewhere) {
             ASSERT_TRUE(fs::is_symlink(at));
             EXPECT_EQ(fs::read_symlink(at), elsewhere);
             EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
         }},
        {"a FIFO", [](const fs::path& at, const fs::path&) { fixtures::makeFifo(at); },
         [](const fs::path& at, const fs::path&) {
             EXPECT_EQ(fs::symlink_status(at).type(), fs::file_type::fifo);
         }},
        {"an empty folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); },
         [](const fs::path& at, const fs::path&) {
             ASSERT_TRUE(fs::is_directory(fs::symlink_status(at)));
             EXPECT_TRUE(fs::is_empty(at));
         }},
        {"a folder with a file",
         [](const fs::path& at, const fs::path&) {
             fs::create_directory(at);
             writeText(at / "inside", "keep\n");
         },
         [](const fs::path& at, const fs::path&) {
             ASSERT_TRUE(fs::is_directory(fs::symlink_status(at)));
             EXPECT_EQ(readText(at / "inside"), "keep\n");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::TempDir dir;
        fs::create_directory(dir / "folder");
        const fs::path target = dir / "folder" / "p.json";
        const fs::path at = temporaryOf(target);
        const fs::path elsewhere = dir / "elsewhere.json";
        c.make(at, elsewhere);
        const bool fifo = fs::symlink_status(at).type() == fs::file_type::fifo;
        const int reader = fifo ? ::open(at.c_str(), O_RDONLY | O_NONBLOCK) : -1;

        EXPECT_EQ(fixtures::messageOf([&] {
                      writeFile(target, [](std::ostream& out) { out << "{\"version\": 1}\n"; });
                  }),
                  "");
        // Read only when it is a file: opening a FIFO that took its place would wait for good.
        if (fs::is_regular_file(fs::symlink_status(target)))
            EXPECT_EQ(readText(target), "{\"version\": 1}\n");
        else
            ADD_FAILURE() << "the target is no regular file";
        c.check(at, elsewhere);
        if (fifo) {
            char byte = 0;
            EXPECT_LE(::read(reader, &byte, 1), 0) << "the FIFO was written into";
            ::close(reader);
        }
        // The save's own temporary is gone.
        EXPECT_EQ(namesIn(dir / "folder"), (std::vector<std::string>{"p.json", "p.json.tmp"}));
    }
}

// One version of a file that two writers save in turns: a header line and 16 KiB that follow
// from it, so that a file that two writers shared, or one cut short, never passes for one.
std::string version(int writer, int save) {
    std::string text = "writer " + std::to_string(writer) + " save " + std::to_string(save) + "\n";
    for (int k = 0; k < 16384; ++k)
        text += static_cast<char>('a' + (writer * 7 + save * 13 + k) % 26);
    return text + "\n";
}

// Two writers of one target at once, 300 saves each, and a reader beside them: every save
// succeeds, every read finds one whole version, and no temporary stays behind.
TEST(WriteFile, TwoWritersOfOneTargetAtOnce) {
    constexpr int kSaves = 300;
    fixtures::TempDir dir;
    const fs::path target = dir / "project.json";
    std::atomic<int> writing{2};
    std::vector<std::string> failures[2];
    auto writer = [&](int w) {
        for (int i = 0; i < kSaves; ++i) {
            const std::string text = version(w, i);
            const std::string message = fixtures::messageOf(
                [&] { writeFile(target, [&](std::ostream& out) { out << text; }); });
            if (!message.empty())
                failures[w].push_back(message);
        }
        --writing;
    };
    int reads = 0, torn = 0;
    std::string firstTorn;
    std::thread a(writer, 0), b(writer, 1);
    while (writing.load() > 0) {
        std::ifstream in(target, std::ios::binary);
        if (!in.is_open())
            continue; // not saved yet
        const std::string text{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
        int w = -1, i = -1;
        ++reads;
        if (std::sscanf(text.c_str(), "writer %d save %d", &w, &i) != 2 || w < 0 || w > 1 ||
            i < 0 || i >= kSaves || text != version(w, i)) {
            if (torn++ == 0)
                firstTorn = text.substr(0, 40);
        }
    }
    a.join();
    b.join();
    for (int w = 0; w < 2; ++w)
        EXPECT_TRUE(failures[w].empty()) << failures[w].size() << " saves of writer " << w
                                         << " failed, the first: " << failures[w][0];
    EXPECT_EQ(torn, 0) << "of " << reads << " reads; the first began \"" << firstTorn << "\"";
    const std::string last = readText(target);
    EXPECT_TRUE(last == version(0, kSaves - 1) || last == version(1, kSaves - 1));
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"project.json"});
}

// A folder of `length` characters below `base`, made of names of at most 200 characters.
fs::path folderOfLength(const fs::path& base, size_t length) {
    std::string path = base.string();
    while (path.size() < length) {
        size_t name = std::min<size_t>(length - path.size() - 1, 200);
        if (length - path.size() - 1 - name == 1)
            --name; // room for one more separator and name
        path += "/" + std::string(name, 'd');
    }
    return path;
}

// A target whose whole path is a few characters short of the system's limit (4095): its
// temporary's name is longer than the target's, yet the save succeeds, since the temporary is
// made inside the open folder. So does a held file there with a text longer than it held. A
// target beyond the limit is refused, as the system refuses to open it.
TEST(WriteFile, TargetNearThePathLimit) {
    fixtures::TempDir dir;
    const fs::path folder = folderOfLength(dir.path(), 4095 - 2 - std::strlen("/p.json"));
    fs::create_directories(folder);
    const fs::path target = folder / "p.json";
    ASSERT_EQ(target.string().size(), 4093u);
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(
        fixtures::messageOf([&] { writeFile(target, [&](std::ostream& out) { out << text; }); }),
        "");
    EXPECT_EQ(readText(target), text);

    const fs::path status = folder / "s.json";
    EXPECT_EQ(fixtures::messageOf([&] {
                  analysis::detail::ReservedFile held(status, 4096);
                  held.commit(text);
              }),
              "");
    EXPECT_EQ(readText(status), text);

    // One character more than the limit: no program could open it by its path, so it is not made.
    const fs::path tooLong = folder / "p.json.ab";
    ASSERT_EQ(tooLong.string().size(), 4096u);
    EXPECT_EQ(messageOf([&] { writeFile(tooLong, [&](std::ostream& out) { out << text; }); }),
              "Cannot write " + tooLong.string() + ": File name too long");
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"p.json", "s.json"}));
}

TEST(WriteFile, MissingFolderOrFileAsParentGivesCannotWriteWithTheReason) {
    fixtures::TempDir dir;
    writeText(dir / "plain", "x");
    const struct {
        fs::path target;
        std::string reason;
    } cases[] = {{dir / "nowhere" / "out.csv", "No such file or directory"},
                 {dir / "plain" / "out.csv", "Not a directory"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.string());
        EXPECT_EQ(messageOf([&] { writeFile(c.target, [](std::ostream& out) { out << "x"; }); }),
                  "Cannot write " + c.target.string() + ": " + c.reason);
        EXPECT_FALSE(fs::exists(dir / "nowhere"));
    }
    EXPECT_EQ(readText(dir / "plain"), "x");
}

// Every failure after the temporary was opened leaves the old target byte for byte and removes
// the temporary; the exception is the one that arose.
TEST(WriteFile, FailuresKeepOldTargetAndRemoveTemporary) {
    struct Case {
        const char* name;
        std::function<void(std::ostream&)> body;
        std::string message; // "" = not a runtime_error of ours (checked by type below)
    };
    const std::string old = std::string("old\0bytes\r\n", 11) + "kept";
    const std::vector<Case> cases = {
        {"writer throws",
         [](std::ostream& out) {
             out << "half";
             throw std::runtime_error("writer gave up");
         },
         "writer gave up"},
        {"stream in error state",
         [](std::ostream& out) {
             out << "half";
             out.setstate(std::ios::badbit);
         },
         "Write failed: "},
        {"writer throws something else",
         [](std::ostream& out) {
             out << "half";
             throw 42;
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::TempDir dir;
        const fs::path target = dir / "data.csv";
        writeText(target, old);
        if (c.message.empty()) {
            EXPECT_THROW(writeFile(target, c.body), int);
        } else {
            const std::string expected =
                c.message == "Write failed: " ? c.message + target.string() : c.message;
            EXPECT_EQ(messageOf([&] { writeFile(target, c.body); }), expected);
        }
        EXPECT_EQ(readText(target), old);
        EXPECT_FALSE(fs::exists(temporaryOf(target)));
    }
}

// The rename would put a regular file in the place of whatever is there: a folder, a FIFO or a
// device (root may replace even /dev/full). Such targets are refused before anything is opened.
TEST(WriteFile, TargetThatIsNoRegularFileIsRefusedAndKept) {
    fixtures::TempDir dir;
    fs::create_directory(dir / "folder");
    writeText(dir / "folder" / "inside", "keep");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/full", dir / "device");
    const struct {
        const char* name;
        std::string reason;
        fs::file_type type; // of the target, followed through a link, afterwards
    } cases[] = {{"folder", "Is a directory", fs::file_type::directory},
                 {"fifo", "not a regular file", fs::file_type::fifo},
                 {"device", "not a regular file", fs::file_type::character}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir / c.name;
        std::string message;
        EXPECT_THROW(
            {
                try {
                    writeFile(target, [](std::ostream& out) { out << "x"; });
                } catch (const analysis::detail::WriteError& e) {
                    message = e.what();
                    throw;
                }
            },
            analysis::detail::WriteError);
        EXPECT_EQ(message, "Cannot write " + target.string() + ": " + c.reason);
        EXPECT_EQ(fs::status(target).type(), c.type);
        EXPECT_FALSE(fs::exists(temporaryOf(target)));
    }
    EXPECT_EQ(readText(dir / "folder" / "inside"), "keep");
    EXPECT_TRUE(fs::is_symlink(dir / "device"));
}

// "mask_metadata.csv" is written through an OutputFile directly: its failures name it too.
TEST(OutputFile, FailuresNameTheFileAndTheReason) {
    fixtures::TempDir dir;
    const fs::path missing = dir / "missing" / "mask_metadata.csv";
    EXPECT_EQ(messageOf([&] { analysis::detail::OutputFile file(missing, missing); }),
              "Cannot write " + missing.string() + ": No such file or directory");

    const fs::path full = dir / "mask_metadata.csv";
    fs::create_symlink("/dev/full", full);
    analysis::detail::OutputFile file(full, full);
    file.stream() << "roi_index,frame_number,mask_path\n";
    EXPECT_TRUE(file.stream().good()); // still in the buffer
    EXPECT_EQ(messageOf([&] { file.flush(); }),
              "Write failed: " + full.string() + ": No space left on device");
    EXPECT_FALSE(file.stream().good());
    // A file whose bytes were refused never closes as if it were complete.
    EXPECT_EQ(messageOf([&] { file.close(); }),
              "Write failed: " + full.string() + ": No space left on device");
}

// Runs `body` with a real disk to fill: a 64 KiB tmpfs, mounted in a mount namespace of the test's
// own. Skipped, with the reason, where mounting is not permitted.
void onSmallDisk(const std::function<void(const fs::path& disk)>& body) {
    fixtures::TempDir dir;
    const std::string refused = fixtures::withOwnMounts(dir / "probe", [&] {
        const fs::path disk = dir / "disk";
        fixtures::mountTmpfs(disk, 64);
        body(disk);
        ::umount(disk.c_str());
    });
    if (!refused.empty())
        GTEST_SKIP() << "Mounting a small tmpfs is not permitted here (" << refused << ")";
}

// Every writer on a full disk: the failure names the file and gives the system's reason, what
// was there stays, and nothing is left behind. A short text waits in the buffer until the sync,
// a long one fails while it is written.
TEST(FullDisk, WritersGiveTheSystemsReasonAndKeepWhatWasThere) {
    onSmallDisk([](const fs::path& disk) {
        const fs::path target = disk / "blob_properties.csv";
        writeText(target, "old\n");
        fixtures::fillLeaving(disk, 0);
        for (size_t bytes : {size_t{10}, size_t{1} << 20}) {
            SCOPED_TRACE(bytes);
            EXPECT_EQ(messageOf([&] {
                          writeFile(target,
                                    [&](std::ostream& out) { out << std::string(bytes, 'x'); });
                      }),
                      "Write failed: " + target.string() + ": No space left on device");
            EXPECT_EQ(readText(target), "old\n");
        }
        const fs::path mask = disk / "mask_frame_00000.png";
        EXPECT_EQ(messageOf([&] {
                      analysis::writeImage(mask.string(), cv::Mat(24, 32, CV_8U, cv::Scalar(255)),
                                           "Failed to save mask");
                  }),
                  "Failed to save mask: " + mask.string() + ": No space left on device");
        const fs::path status = disk / "run_status.json";
        EXPECT_EQ(messageOf([&] { analysis::detail::ReservedFile held(status, 8192); }),
                  "Cannot write " + status.string() + ": No space left on device");
        EXPECT_EQ(namesIn(disk), (std::vector<std::string>{"blob_properties.csv", "filler"}));
    });
}

// The space of a held file is taken when it is made: with the disk filled up afterwards, the
// commit still writes its text there, cut to length (the rest of the held space is free again),
// and puts it in the target's place. A text longer than what was held is still tried: on the
// full disk it fails like any write, the target stays, and the held file goes with its owner.
TEST(FullDisk, HeldFileTakesItsTextWhenTheDiskIsFull) {
    onSmallDisk([](const fs::path& disk) {
        const fs::path target = disk / "run_status.json";
        writeText(target, "{\"status\": \"running\"}\n");
        const std::string text =
            "{\"status\": \"failed\", \"error\": \"" + std::string(300, 'e') + "\"}\n";
        {
            analysis::detail::ReservedFile held(target, 16384);
            fixtures::fillLeaving(disk, 0);
            EXPECT_EQ(messageOf([&] { held.commit(text); }), "");
        }
        EXPECT_EQ(readText(target), text);
        // Four pages held, of which the text keeps one; the old target's page is free again.
        EXPECT_EQ(fixtures::freePages(disk), 4u);
        EXPECT_EQ(namesIn(disk), (std::vector<std::string>{"filler", "run_status.json"}));

        fs::remove(disk / "filler");
        {
            analysis::detail::ReservedFile held(target, 4096);
            fixtures::fillLeaving(disk, 0);
            EXPECT_EQ(messageOf([&] { held.commit(std::string(3 * 4096, 'x')); }),
                      "Write failed: " + target.string() + ": No space left on device");
            EXPECT_EQ(readText(target), text);
        }
        EXPECT_EQ(namesIn(disk), (std::vector<std::string>{"filler", "run_status.json"}));
    });
}

// "mask_metadata.csv" on a disk with one page left: each frame's two lines go to the system at
// once, and the write that crosses into the page that is not there is taken in part. The file is
// cut back to its last whole line, so no reader takes half a line for a row.
TEST(FullDisk, MaskListKeepsWholeLinesOnly) {
    onSmallDisk([](const fs::path& disk) {
        const fs::path path = disk / "mask_metadata.csv";
        fixtures::fillLeaving(disk, 1);
        std::string flushed = "roi_index,frame_number,mask_path\n"; // the system took all of it
        std::string written = flushed;                              // and the refused frame
        std::string message;
        {
            analysis::detail::OutputFile file(path, path);
            file.stream() << flushed;
            for (int f = 0; f < 1000 && message.empty(); ++f) {
                char lines[128];
                std::snprintf(lines, sizeof lines,
                              "3,%d,roi_3/masks/mask_frame_%05d.png\n"
                              "1,%d,roi_1/masks/mask_frame_%05d.png\n",
                              f, f, f, f);
                file.stream() << lines;
                written += lines;
                message = messageOf([&] { file.flush(); });
                if (message.empty())
                    flushed += lines;
            }
        }
        EXPECT_EQ(message, "Write failed: " + path.string() + ": No space left on device");
        const std::string text = readText(path);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n') << "ends in \"" << text.substr(text.rfind('\n') + 1) << "\"";
        EXPECT_GE(text.size(), flushed.size());
        EXPECT_LE(text.size(), 4096u);
        EXPECT_EQ(written.compare(0, text.size(), text), 0) << "not what was written";
    });
}

// Lines appended to a list that holds its header (written by the checked writer, as a run writes
// "mask_metadata.csv"), on a disk with no page left but the rest of the header's: a line that
// the disk takes only in part is cut away, back to the last whole line appended or, when there is
// none, to the end of the header; never into it.
TEST(FullDisk, AppendedLinesNeverCutIntoTheHeader) {
    onSmallDisk([](const fs::path& disk) {
        const std::string header = "roi_index,frame_number,mask_path\n";
        const std::string line = "0,0,roi_0/masks/mask_frame_00000.png\n";
        const std::string tooLong = "1,0," + std::string(5000, 'x') + "\n"; // past the page
        for (const bool wholeLineFirst : {false, true}) {
            SCOPED_TRACE(wholeLineFirst ? "after a whole line" : "the first line");
            const fs::path path = disk / "mask_metadata.csv";
            writeFile(path, [&](std::ostream& out) { out << header; });
            fixtures::fillLeaving(disk, 0);
            std::string message;
            {
                analysis::detail::OutputFile file(path, path);
                if (wholeLineFirst) {
                    file.stream() << line;
                    file.flush();
                }
                file.stream() << tooLong;
                message = messageOf([&] { file.flush(); });
            }
            EXPECT_EQ(message, "Write failed: " + path.string() + ": No space left on device");
            EXPECT_EQ(readText(path), wholeLineFirst ? header + line : header);
            fs::remove(path);
            fs::remove(disk / "filler");
        }
    });
}

// The system calls of one save, as strace sees them: the temporary is created exclusively, never
// through a link, and written; it is synced before it is renamed over the target, and the folder
// is synced after the rename, so that a crash leaves the old file or the new one, whole. Nothing
// is opened under the old fixed name "<target>.tmp".
TEST(WriteFile, SystemCallsSyncTheTemporaryBeforeTheRenameAndTheFolderAfter) {
    const std::string text = "{\"version\": 1}\n";
    if (const char* folder = fixtures::tracedArgument()) {
        writeFile(fs::path(folder) / "project.json", [&](std::ostream& out) { out << text; });
        return;
    }
    fixtures::TempDir dir;
    writeText(dir / "project.json", "old\n");
    std::string why;
    const std::vector<fixtures::SystemCall> calls = fixtures::traceThisTest(
        dir.path().string(), "open,openat,write,fsync,fdatasync,close,rename,renameat,renameat2",
        why);
    if (calls.empty())
        GTEST_SKIP() << why;
    EXPECT_EQ(readText(dir / "project.json"), text);

    const std::string folder = dir.path().string();
    const auto find = [&](size_t from, const std::function<bool(const fixtures::SystemCall&)>& is) {
        for (size_t i = from; i < calls.size(); ++i)
            if (is(calls[i]))
                return i;
        return calls.size();
    };
    const auto on = [](const fixtures::SystemCall& c, const std::string& path) {
        return c.arguments.find("<" + path + ">") != std::string::npos &&
               c.arguments.find("<" + path + ">") == c.arguments.find('<');
    };
    for (const fixtures::SystemCall& c : calls)
        EXPECT_EQ(c.arguments.find("project.json.tmp\""), std::string::npos)
            << c.name << "(" << c.arguments << ")";

    const size_t create = find(0, [&](const fixtures::SystemCall& c) {
        return c.name == "openat" && on(c, folder) &&
               c.arguments.find("\"project.json.") != std::string::npos && c.result >= 0;
    });
    ASSERT_LT(create, calls.size()) << "no temporary was created";
    const std::string& open = calls[create].arguments;
    for (const char* flag : {"O_CREAT", "O_EXCL", "O_NOFOLLOW", "O_CLOEXEC"})
        EXPECT_NE(open.find(flag), std::string::npos) << flag << " missing: " << open;
    // The temporary lies in the target's folder, opened by its descriptor.
    EXPECT_TRUE(on(calls[create], folder)) << open;
    const size_t quote = open.find('"');
    const std::string name = open.substr(quote + 1, open.find('"', quote + 1) - quote - 1);
    const std::string temporary = folder + "/" + name;

    const size_t write = find(create, [&](const fixtures::SystemCall& c) {
        return c.name == "write" && on(c, temporary) &&
               c.result == static_cast<long long>(text.size());
    });
    const size_t syncFile = find(write, [&](const fixtures::SystemCall& c) {
        return c.name == "fsync" && on(c, temporary) && c.result == 0;
    });
    const size_t rename = find(syncFile, [&](const fixtures::SystemCall& c) {
        return c.name.rfind("rename", 0) == 0 &&
               c.arguments.find("\"" + name + "\"") != std::string::npos &&
               c.arguments.find("\"project.json\"") != std::string::npos && c.result == 0;
    });
    const size_t syncFolder = find(rename, [&](const fixtures::SystemCall& c) {
        return c.name == "fsync" && on(c, folder) && c.result == 0;
    });
    EXPECT_LT(write, calls.size()) << "the text was not written into the temporary";
    EXPECT_LT(syncFile, calls.size()) << "the temporary was not synced after it was written";
    EXPECT_LT(rename, calls.size()) << "the temporary was not renamed after its sync";
    EXPECT_LT(syncFolder, calls.size()) << "the folder was not synced after the rename";
}

// ---------------------------------------------------------------------------------------------
// FileSyncer
// ---------------------------------------------------------------------------------------------

size_t openDescriptors() {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Threads for a FileSyncer that start its work only once release() was called: a disk that
// cannot keep up.
class HeldThreads {
public:
    analysis::detail::FileSyncer::StartThread start() {
        return [this](std::function<void()> body) {
            return std::thread([this, body] {
                std::unique_lock<std::mutex> lock(mutex_);
                released_.wait(lock, [&] { return go_; });
                lock.unlock();
                body();
            });
        };
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            go_ = true;
        }
        released_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool go_ = false;
};

// A new file of one byte, open for writing.
int newFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
    EXPECT_EQ(::write(fd, "x", 1), 1);
    return fd;
}

// While its threads cannot keep up, a syncer holds no more than kMaxHeld descriptors, so that a
// long run on a slow disk never runs out of them (1024 by default), and taking a file never waits
// for the disk: the files beyond the bound are closed and synced by their names later. Once the
// threads go, every descriptor is closed.
TEST(FileSyncer, HoldsAtMostItsBoundOfDescriptorsAndNeverWaits) {
    using analysis::detail::FileSyncer;
    fixtures::TempDir dir;
    const size_t before = openDescriptors();
    HeldThreads held;
    {
        FileSyncer syncer(held.start());
        std::atomic<bool> handedOver{false};
        std::thread handing([&] {
            for (size_t i = 0; i < 3 * FileSyncer::kMaxHeld; ++i) {
                const fs::path file = dir / ("picture" + std::to_string(i));
                syncer.take(newFile(file), file);
            }
            handedOver = true;
        });
        for (int wait = 0; wait < 3000 && !handedOver; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(handedOver) << "a hand-over waits for the syncing threads";
        if (handedOver) {
            EXPECT_EQ(openDescriptors(), before + FileSyncer::kMaxHeld);
        }
        held.release();
        handing.join();
        EXPECT_EQ(messageOf([&] { syncer.finish(); }), "");
        EXPECT_EQ(openDescriptors(), before);
    }
}

// A syncer left without finish() (its run left by something else than its failure path) joins its
// threads and closes every descriptor it still held.
TEST(FileSyncer, LeftWithoutFinishClosesWhatItHeld) {
    fixtures::TempDir dir;
    const size_t before = openDescriptors();
    HeldThreads held;
    {
        analysis::detail::FileSyncer syncer(held.start());
        for (int i = 0; i < 10; ++i) {
            const fs::path file = dir / ("picture" + std::to_string(i));
            syncer.take(newFile(file), file);
        }
        EXPECT_EQ(openDescriptors(), before + 10);
        held.release();
    }
    EXPECT_EQ(openDescriptors(), before);
}

// ---------------------------------------------------------------------------------------------
// writeImage
// ---------------------------------------------------------------------------------------------

TEST(WriteImage, WritesThePngThatReadsBackPixelForPixel) {
    fixtures::TempDir dir;
    cv::Mat image(30, 40, CV_8UC3, cv::Scalar(10, 20, 30));
    cv::rectangle(image, cv::Rect(5, 6, 7, 8), cv::Scalar(70, 220, 170), 2);
    const fs::path path = dir / "verification_frame_00000.png";
    analysis::writeImage(path.string(), image, "Failed to save verification frame");
    const cv::Mat back = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(back.type(), CV_8UC3);
    ASSERT_EQ(back.size(), image.size());
    EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0.0);
    EXPECT_FALSE(fs::exists(temporaryOf(path)));
}

// Every way a picture can fail names it and gives the reason, and leaves no file behind (the full
// disk, where cv::imwrite reported a 0-byte picture as written, is in FullDisk below).
TEST(WriteImage, EveryFailureNamesThePictureAndTheReason) {
    fixtures::TempDir dir;
    const cv::Mat mask(24, 32, CV_8U, cv::Scalar(255));
    const struct {
        const char* name;
        fs::path path;
        std::string reason;
    } cases[] = {
        {"missing folder", dir / "missing" / "mask.png", "No such file or directory"},
        {"folder named like a picture", dir / "taken.png", "Is a directory"},
        {"unknown picture type", dir / "mask.txt",
         "no picture format is known for this file name's extension"},
    };
    fs::create_directory(dir / "taken.png");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            messageOf([&] { analysis::writeImage(c.path.string(), mask, "Failed to save mask"); }),
            "Failed to save mask: " + c.path.string() + ": " + c.reason);
    }
    EXPECT_FALSE(fs::exists(dir / "mask.txt"));
    EXPECT_TRUE(fs::is_directory(dir / "taken.png"));
}

// ---------------------------------------------------------------------------------------------
// run_status.json
// ---------------------------------------------------------------------------------------------

analysis::Result sampleResult(const fs::path& folder) {
    analysis::Result r;
    r.runFolder = folder.string();
    r.videoPath = "/videos/a \"quoted\" clip.avi";
    r.tracking = true;
    r.fps = 29.97;
    r.processedFrames = {0, 2, 4};
    return r;
}

TEST(StatusFile, WritesKeysInOrderWithValues) {
    fixtures::TempDir dir;
    const analysis::Result r = sampleResult(dir.path());
    analysis::detail::statusFile(r, "truncated",
                                 "The video ended or could not be decoded at frame 5.");
    cv::FileStorage fs(readText(dir / "run_status.json"),
                       cv::FileStorage::READ | cv::FileStorage::MEMORY);
    ASSERT_TRUE(fs.isOpened());
    std::vector<std::string> keys;
    for (const cv::FileNode& node : fs.root())
        keys.push_back(node.name());
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "video", "processed_frames", "tracking",
                                              "fps", "error"}));
    EXPECT_EQ(static_cast<std::string>(fs["status"]), "truncated");
    EXPECT_EQ(static_cast<std::string>(fs["video"]), r.videoPath);
    EXPECT_TRUE(fs["processed_frames"].isInt());
    EXPECT_EQ(static_cast<int>(fs["processed_frames"]), 3);
    EXPECT_TRUE(fs["tracking"].isInt());
    EXPECT_EQ(static_cast<int>(fs["tracking"]), 1);
    EXPECT_TRUE(fs["fps"].isReal());
    EXPECT_DOUBLE_EQ(static_cast<double>(fs["fps"]), 29.97);
    EXPECT_EQ(static_cast<std::string>(fs["error"]),
              "The video ended or could not be decoded at frame 5.");
    EXPECT_FALSE(fs::exists(dir / "run_status.json.tmp"));
}

TEST(StatusFile, EmptyErrorIsAnEmptyStringAndFileIsReplaced) {
    fixtures::TempDir dir;
    analysis::Result r = sampleResult(dir.path());
    analysis::detail::statusFile(r, "running", "");
    r.tracking = false;
    analysis::detail::statusFile(r, "complete", "");
    cv::FileStorage fs(readText(dir / "run_status.json"),
                       cv::FileStorage::READ | cv::FileStorage::MEMORY);
    EXPECT_EQ(static_cast<std::string>(fs["status"]), "complete");
    EXPECT_TRUE(fs["error"].isString());
    EXPECT_EQ(static_cast<std::string>(fs["error"]), "");
    EXPECT_EQ(static_cast<int>(fs["tracking"]), 0);
}

// ---------------------------------------------------------------------------------------------
// CSV exports
// ---------------------------------------------------------------------------------------------

TEST(ExportResult, GoldenRowsAndHeaders) {
    fixtures::TempDir dir;
    analysis::Result r;
    r.runFolder = (dir / "run").string(); // created by the export
    r.tracking = true;
    r.regions = {{2, 10, 20, 300, 200}, {1, 0, 0, 5, 6}};
    r.processedFrames = {40, 42};
    analysis::Blob blob;
    blob.frame = 42;
    blob.regionId = 2;
    blob.index = 0;
    blob.area = 12.5f;
    blob.bbox = cv::Rect(3, 4, 10, 6);
    blob.centroid = {99.0f, 99.0f}; // not exported
    analysis::Blob third = blob;
    third.index = 1;
    third.area = 1.0f / 3.0f;
    r.blobs = {blob, third};
    r.trajectories = {{7, 40, 10.25f, 3.0f, 100.0f, 1}};
    analysis::exportResult(r);

    // Rows from the worked examples: blob (area 12.5, box 3,4,10,6, region 2, frame 42, index 0)
    // and trajectory point (object 7, frame 40, centroid 10.25,3, area 100, region 1).
    EXPECT_EQ(readText(dir / "run" / "blob_properties.csv"),
              "frame_number,roi_index,blob_index,area,x,y,width,height\n"
              "42,2,0,12.5,3,4,10,6\n"
              "42,2,1,0.333333343,3,4,10,6\n");
    EXPECT_EQ(readText(dir / "run" / "rois_metadata.csv"),
              "ROI_Index,x,y,width,height\n2,10,20,300,200\n1,0,0,5,6\n");
    EXPECT_EQ(readText(dir / "run" / "processed_frames.csv"), "frame_number\n40\n42\n");
    EXPECT_EQ(readText(dir / "run" / "trajectories.csv"),
              "object_id,frame,x,y,area,roi_index\n7,40,10.25,3,100,1\n");
    EXPECT_FALSE(fs::exists(dir / "run" / "run_status.json"));
}

TEST(ExportResult, EmptyResultGivesHeadersOnlyAndRegionAnalysisLeavesTrajectoriesAlone) {
    fixtures::TempDir dir;
    writeText(dir / "trajectories.csv", "earlier run\n");
    analysis::Result r;
    r.runFolder = dir.path().string();
    analysis::exportResult(r);
    EXPECT_EQ(readText(dir / "blob_properties.csv"),
              "frame_number,roi_index,blob_index,area,x,y,width,height\n");
    EXPECT_EQ(readText(dir / "rois_metadata.csv"), "ROI_Index,x,y,width,height\n");
    EXPECT_EQ(readText(dir / "processed_frames.csv"), "frame_number\n");
    EXPECT_EQ(readText(dir / "trajectories.csv"), "earlier run\n");

    r.tracking = true;
    analysis::exportResult(r);
    EXPECT_EQ(readText(dir / "trajectories.csv"), "object_id,frame,x,y,area,roi_index\n");
}

TEST(ExportResult, EmptyRunFolderIsRefusedBeforeAnythingIsCreated) {
    fixtures::TempDir dir;
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    analysis::Result r;
    r.tracking = true;
    EXPECT_EQ(messageOf([&] { analysis::exportResult(r); }), "No output directory selected.");
    EXPECT_TRUE(fs::is_empty(dir.path()));
    fs::current_path(before);
}

// The sequence stops at the first file that fails: earlier files are new and complete, the failed
// one and the later ones keep their former content.
TEST(ExportResult, StopsAtFirstFailingFile) {
    fixtures::TempDir dir;
    writeText(dir / "blob_properties.csv", "old blobs\n");
    writeText(dir / "processed_frames.csv", "old frames\n");
    fs::create_directory(dir / "rois_metadata.csv"); // no file can take its place
    analysis::Result r;
    r.runFolder = dir.path().string();
    r.processedFrames = {1};
    EXPECT_EQ(messageOf([&] { analysis::exportResult(r); }),
              "Cannot write " + (dir / "rois_metadata.csv").string() + ": Is a directory");
    EXPECT_EQ(readText(dir / "blob_properties.csv"),
              "frame_number,roi_index,blob_index,area,x,y,width,height\n");
    EXPECT_TRUE(fs::is_directory(dir / "rois_metadata.csv"));
    EXPECT_EQ(readText(dir / "processed_frames.csv"), "old frames\n");
    EXPECT_FALSE(fs::exists(dir / "rois_metadata.csv.tmp"));
}

TEST(ExportResult, RunFolderThatCannotBeCreatedPropagatesFileSystemError) {
    fixtures::TempDir dir;
    writeText(dir / "file", "x");
    analysis::Result r;
    r.runFolder = (dir / "file" / "run").string();
    EXPECT_THROW(analysis::exportResult(r), fs::filesystem_error);
}

// ---------------------------------------------------------------------------------------------
// A replaced file keeps its permissions
// ---------------------------------------------------------------------------------------------

struct Owner {
    unsigned uid = 0, gid = 0, mode = 0; // mode: the permission bits alone (07777)
    bool operator==(const Owner&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Owner& o) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", o.mode);
    return out << o.uid << ":" << o.gid << " " << mode;
}

Owner ownerOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return {info.st_uid, info.st_gid, info.st_mode & 07777u};
}

void give(const fs::path& path, const Owner& o) {
    ASSERT_EQ(::chown(path.c_str(), o.uid, o.gid), 0) << path << ": " << std::strerror(errno);
    // After the owner: a change of owner clears the set-ID bits.
    ASSERT_EQ(::chmod(path.c_str(), o.mode), 0) << path << ": " << std::strerror(errno);
}

// Every writer that replaces files of the engine, with the files it writes into a folder.
struct Replacer {
    const char* name;
    std::vector<std::string> files;
    std::function<void(const fs::path& folder)> write;
};

std::vector<Replacer> replacers() {
    return {
        {"saveProject",
         {"project.json"},
         [](const fs::path& folder) {
             analysis::saveProject((folder / "project.json").string(), "/videos/clip.avi",
                                   analysis::Settings{}, {});
         }},
        {"exportResult",
         {"blob_properties.csv", "rois_metadata.csv", "processed_frames.csv", "trajectories.csv"},
         [](const fs::path& folder) {
             analysis::Result r;
             r.runFolder = folder.string();
             r.tracking = true;
             analysis::exportResult(r);
         }},
        {"statusFile",
         {"run_status.json"},
         [](const fs::path& folder) {
             analysis::Result r;
             r.runFolder = folder.string();
             analysis::detail::statusFile(r, "complete", "");
         }},
        {"held status",
         {"run_status.json"},
         [](const fs::path& folder) {
             analysis::detail::ReservedFile held(folder / "run_status.json", 4096);
             held.commit("{\"status\": \"failed\"}\n");
         }},
        {"writeImage",
         {"mask.png"},
         [](const fs::path& folder) {
             analysis::writeImage((folder / "mask.png").string(), cv::Mat(8, 8, CV_8U),
                                  "Failed to save mask");
         }},
    };
}

// Saving over a file gives the new file the old one's permission bits, whatever the umask gives
// a new file: a project kept private stays private. Set-ID and sticky bits too. A new file still
// gets what the umask leaves of 666.
TEST(KeptPermissions, AReplacedFileKeepsItsModeANewOneGetsTheUmasks) {
    const unsigned uid = ::geteuid(), gid = ::getegid();
    for (const unsigned mask : {022u, 077u}) {
        const fixtures::Umask umask(mask);
        for (const Replacer& r : replacers()) {
            SCOPED_TRACE(::testing::Message() << r.name << ", umask " << std::oct << mask);
            {
                fixtures::TempDir dir;
                ASSERT_EQ(messageOf([&] { r.write(dir.path()); }), "");
                for (const std::string& file : r.files)
                    EXPECT_EQ(ownerOf(dir / file), (Owner{uid, gid, 0666u & ~mask})) << file;
            }
            for (const unsigned mode : {0600u, 0640u, 0400u, 0444u, 0755u, 0604u, 02750u, 01644u}) {
                SCOPED_TRACE(::testing::Message() << "mode " << std::oct << mode);
                fixtures::TempDir dir;
                for (const std::string& file : r.files) {
                    writeText(dir / file, "old\n");
                    give(dir / file, {uid, gid, mode});
                }
                ASSERT_EQ(messageOf([&] { r.write(dir.path()); }), "");
                for (const std::string& file : r.files) {
                    EXPECT_EQ(ownerOf(dir / file), (Owner{uid, gid, mode})) << file;
                    EXPECT_NE(fs::file_size(dir / file), 4u) << file << " was not replaced";
                }
            }
        }
    }
}

// Root may give a file to anyone: a file of another user and group keeps both.
TEST(KeptPermissions, AsRootTheOwnerAndTheGroupAreKeptToo) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "Only root may give a file to another user.";
    const Owner other{4321, 8765, 0640};
    for (const Replacer& r : replacers()) {
        SCOPED_TRACE(r.name);
        fixtures::TempDir dir;
        for (const std::string& file : r.files) {
            writeText(dir / file, "old\n");
            give(dir / file, other);
        }
        ASSERT_EQ(messageOf([&] { r.write(dir.path()); }), "");
        for (const std::string& file : r.files)
            EXPECT_EQ(ownerOf(dir / file), other) << file;
    }
}

// A user who may not give a file away: it keeps its group when the user belongs to that group,
// and otherwise the save goes on all the same, the file then the user's own as a new one would
// be; the mode is kept either way. Run as "nobody" (65534) in group 8765 besides its own, on
// files of root's in a folder of nobody's.
TEST(KeptPermissions, WhatMayNotBeGivenIsLeftAndTheSaveGoesOn) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "Files of another user are made as root.";
    constexpr unsigned kNobody = 65534, kGroup = 8765;
    const struct {
        const char* what;
        Owner before, after;
    } cases[] = {
        {"a group the user is in", {0, kGroup, 0640}, {kNobody, kGroup, 0640}},
        {"a group the user is not in", {0, 0, 0604}, {kNobody, kNobody, 0604}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::TempDir dir;
        const fs::path folder = dir / "nobody's";
        fs::create_directory(folder);
        give(folder, {kNobody, kNobody, 0755});
        for (const Replacer& r : replacers())
            for (const std::string& file : r.files) {
                writeText(folder / file, "old\n");
                give(folder / file, c.before);
            }
        for (const Replacer& r : replacers()) {
            SCOPED_TRACE(r.name);
            const int saved = fixtures::unprivileged(
                [&] { return messageOf([&] { r.write(folder); }).empty() ? 0 : 1; }, {kGroup});
            ASSERT_EQ(saved, 0);
            for (const std::string& file : r.files)
                EXPECT_EQ(ownerOf(folder / file), c.after) << file;
        }
    }
}

} // namespace

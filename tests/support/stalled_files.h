// A folder whose files never open, as on a network file system that has stalled: a FUSE file
// system of the test's own, spoken to through /dev/fuse by a thread of the test, which answers
// every look at a file (it is there, a regular file) and never an open of one.
#pragma once

#include <filesystem>
#include <string>
#include <thread>

namespace fixtures {

class StalledFiles {
public:
    // Mounts the file system at `folder` (made when missing), in the calling thread's mount
    // namespace: only inside withOwnMounts. Every name in it is a regular file of 1000 bytes.
    explicit StalledFiles(const std::filesystem::path& folder);
    // Unmounts it; whoever still waits in an open gets an error.
    ~StalledFiles();
    StalledFiles(const StalledFiles&) = delete;
    StalledFiles& operator=(const StalledFiles&) = delete;

    // "" when mounted, else why not (no /dev/fuse, no right to mount).
    const std::string& refused() const { return refused_; }

private:
    void serve();
    std::filesystem::path folder_;
    int device_ = -1;
    int stop_ = -1; // an eventfd that ends serve()
    std::string refused_;
    std::thread server_;
};

} // namespace fixtures

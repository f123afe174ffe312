// --summary DIR: the batch's gathered summary tables, regions.csv and objects.csv, made of the rows
// of the run folders' own region_summary.csv and object_summary.csv, each after the video and the
// run folder, and written again whole through the engine's checked writer as each video ends.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "analysis/file_writer.h"
#include "batch/batch.h"

namespace fs = std::filesystem;

namespace batch {

namespace {

constexpr const char* kRegions = "regions.csv";
constexpr const char* kObjects = "objects.csv";

// The rows of a run folder's summary file, each line prefixed with `prefix`; throws the message
// to show when the file cannot be read, is cut short or has other columns than `header`, which
// every run of the batch writes (one project, one kind of run, one scale).
std::string rowsOf(const fs::path& file, const std::string& header, const std::string& prefix) {
    if (const std::string reason = analysis::unreadableFileReason(file.string()); !reason.empty())
        throw std::runtime_error("Cannot read " + reason);
    std::ifstream in(file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad())
        throw std::runtime_error("Cannot read " + file.string());
    if (text.compare(0, header.size() + 1, header + '\n') != 0)
        throw std::runtime_error("Cannot read " + file.string() + ": its columns are not " +
                                 header);
    // The engine writes a summary whole or not at all; a file without its last line break is
    // someone else's, and no row of it is taken.
    if (text.back() != '\n')
        throw std::runtime_error("Cannot read " + file.string() + ": its last line is cut short");
    std::string rows;
    for (std::size_t at = header.size() + 1; at < text.size();) {
        const std::size_t end = text.find('\n', at) + 1;
        rows += prefix;
        rows.append(text, at, end - at);
        at = end;
    }
    return rows;
}

} // namespace

SummaryTables::SummaryTables(const std::string& folder, bool tracking, const analysis::Scale& scale,
                             std::size_t videos)
    : folder_(folder), tracking_(tracking),
      regionHeader_(analysis::regionSummaryHeader(tracking, scale)),
      objectHeader_(analysis::objectSummaryHeader(scale)), regionRows_(videos),
      objectRows_(videos) {
    std::error_code error;
    fs::create_directories(folder_, error);
    if (error)
        throw std::runtime_error("Cannot make the summary folder " + folder_ + ": " +
                                 error.message());
    // Both written now, so that a folder that cannot take them is refused before any run, and a
    // batch that ends before any video does leaves tables with their headers (a shard's share
    // that was empty joins the others as no rows).
    write();
    if (!failure_.empty())
        throw std::runtime_error(failure_);
    if (!tracking_)
        analysis::detail::writeFile(fs::path(folder_) / kObjects, [&](std::ostream& out) {
            out << "video,run_folder," << objectHeader_ << '\n';
        });
}

void SummaryTables::write() {
    const auto table = [&](const char* name, const std::string& header,
                           const std::vector<std::string>& rows) {
        analysis::detail::writeFile(fs::path(folder_) / name, [&](std::ostream& out) {
            out << "video,run_folder," << header << '\n';
            for (const std::string& lines : rows)
                out << lines;
        });
    };
    try {
        table(kRegions, regionHeader_, regionRows_);
        if (tracking_)
            table(kObjects, objectHeader_, objectRows_);
        failure_.clear();
    } catch (const std::exception& failure) {
        failure_ = failure.what();
    }
}

std::string SummaryTables::add(std::size_t place, const std::string& video,
                               const std::string& runFolder) {
    const std::string prefix =
        analysis::csvField(video) + ',' + analysis::csvField(runFolder) + ',';
    std::string unread;
    try {
        std::string regions =
            rowsOf(fs::path(runFolder) / "region_summary.csv", regionHeader_, prefix);
        std::string objects;
        if (tracking_)
            objects = rowsOf(fs::path(runFolder) / "object_summary.csv", objectHeader_, prefix);
        // Both or neither: a video never has its region rows without its object rows.
        regionRows_.at(place) = std::move(regions);
        objectRows_.at(place) = std::move(objects);
    } catch (const std::runtime_error& failure) {
        unread = "No summary rows of " + video + ": " + failure.what();
    }
    if (!unread.empty())
        return unread; // nothing new to write
    write();
    return failure_.empty() ? "" : "Cannot write the summary tables: " + failure_;
}

} // namespace batch

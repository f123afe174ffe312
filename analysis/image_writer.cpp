// Pictures encoded in memory and written through the checked writer.
#include <filesystem>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "analysis/analysis.h"
#include "analysis/internal.h"

namespace fs = std::filesystem;

namespace analysis {

// cv::imwrite is not used: its PNG writer goes through stdio and ignores what fclose reports, so
// a small picture on a full disk, whose bytes all wait in stdio's buffer until the close, comes
// out as a 0-byte file and imwrite still returns true.
void writeImage(const std::string& path, const cv::Mat& image, const std::string& failure) {
    detail::writeImage(path, image, failure, detail::Sync::Now);
}

namespace {

std::string failureStart(const std::string& path, const std::string& failure) {
    return failure + ": " + path + ": ";
}

// Writes encoded bytes with `write` (a writeFile): a failure as "<failure>: <path>: <reason>".
void writeBytes(const std::string& path, const std::vector<uchar>& bytes,
                const std::string& failure,
                const std::function<void(const std::function<void(std::ostream&)>&)>& write) {
    try {
        write([&](std::ostream& out) {
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
        });
    } catch (const detail::WriteError& e) {
        throw std::runtime_error(failureStart(path, failure) +
                                 (e.reason().empty() ? "write failed" : e.reason()));
    }
}

} // namespace

std::vector<uchar> detail::encodeImage(const std::string& path, const cv::Mat& image,
                                       const std::string& failure) {
    if (!cv::haveImageWriter(path))
        throw std::runtime_error(failureStart(path, failure) +
                                 "no picture format is known for this file name's extension");
    std::vector<uchar> bytes;
    bool encoded = false;
    try {
        encoded = cv::imencode(fs::path(path).extension().string(), image, bytes);
    } catch (const cv::Exception&) {
        encoded = false; // a picture this format cannot hold: said below
    }
    if (!encoded)
        throw std::runtime_error(failureStart(path, failure) + "the picture could not be encoded");
    return bytes;
}

void detail::writeImage(const std::string& path, const cv::Mat& image, const std::string& failure,
                        Sync sync) {
    const std::vector<uchar> bytes = encodeImage(path, image, failure);
    writeBytes(path, bytes, failure, [&](const auto& body) { writeFile(path, body, sync); });
}

void detail::writeEncodedImage(const std::string& path, const std::vector<uchar>& bytes,
                               const std::string& failure, FileSyncer& syncer) {
    writeBytes(path, bytes, failure, [&](const auto& body) { writeFile(path, body, syncer); });
}

} // namespace analysis

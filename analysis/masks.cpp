// Mask building (colour range or trained background model, then the morphology steps), its steps
// as the batch run takes them on threads of its own, and the training of a background model over
// a range of video frames. Nothing keeps anything between calls; training seeds the calling
// thread's cv::theRNG() and always puts the old state back.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>
#include <opencv2/videoio.hpp>

#include "analysis/analysis.h"
#include "analysis/internal.h"

namespace analysis {

namespace {

// Feeds frames fromFrame..toFrame to the subtractor; an empty result means the cancel flag
// stopped it. Runs with the generator already seeded; the caller restores it.
cv::Ptr<cv::BackgroundSubtractor> feedFrames(cv::VideoCapture& capture,
                                             const cv::Ptr<cv::BackgroundSubtractor>& subtractor,
                                             const BackgroundSettings& background,
                                             const std::atomic<bool>& cancel,
                                             const std::function<void(float)>& progress) {
    if (!capture.set(cv::CAP_PROP_POS_FRAMES, background.fromFrame))
        throw std::runtime_error("Cannot seek to calibration start.");

    // Validation keeps toFrame below the frame count (an int), so i never steps past INT_MAX
    // and both differences below stay in range.
    const float total = static_cast<float>(background.toFrame - background.fromFrame + 1);
    cv::Mat frame;
    cv::Mat scratch; // the foreground of each training frame; nobody looks at it
    for (int i = background.fromFrame; i <= background.toFrame; ++i) {
        // Checked before every frame, so a stop never waits for another decode and no partly
        // trained model escapes.
        if (cancel.load())
            return {};
        if (!capture.read(frame))
            throw std::runtime_error("Cannot decode calibration frame " + std::to_string(i));
        subtractor->apply(frame, scratch, -1.0); // -1: OpenCV's automatic learning rate
        if (progress)
            progress(static_cast<float>(i - background.fromFrame + 1) / total);
    }
    return subtractor;
}

} // namespace

namespace {

// One band of rows of the colour mask: converted to HSV in `hsv` (a buffer of the band's size or
// larger, reused) and thresholded into `maskBand`. Only the first three elements of the bounds
// count: the image has three channels.
void colourBand(const cv::Mat& frameBand, const cv::Scalar& lower, const cv::Scalar& upper,
                cv::Mat& maskBand, cv::Mat& hsv) {
    if (hsv.rows < frameBand.rows || hsv.cols != frameBand.cols || hsv.type() != CV_8UC3)
        hsv.create(frameBand.rows, frameBand.cols, CV_8UC3);
    // A view of exactly the band's size, so that neither call allocates.
    cv::Mat hsvBand = hsv.rowRange(0, frameBand.rows);
    cv::cvtColor(frameBand, hsvBand, cv::COLOR_BGR2HSV);
    cv::inRange(hsvBand, lower, upper, maskBand);
}

} // namespace

cv::Mat makeMask(const cv::Mat& frame, const Settings& settings,
                 const cv::Ptr<cv::BackgroundSubtractor>& model) {
    if (frame.empty())
        throw std::runtime_error("Cannot process an empty frame.");

    cv::Mat mask;
    if (settings.source != ColorRange) {
        if (!model)
            throw std::runtime_error("Train the background model before previewing this source.");
        // Learning rate 0 leaves the model as trained, so every frame is judged against the
        // same background whatever was shown before.
        model->apply(frame, mask, 0.0);
        // The subtractors mark shadows with 127; they count as background.
        cv::threshold(mask, mask, 128, 255, cv::THRESH_BINARY);
    } else {
        detail::colourMaskParallel(frame, settings, mask);
    }
    detail::applyMorphology(mask, settings);
    return mask;
}

void detail::colourMaskParallel(const cv::Mat& frame, const Settings& settings, cv::Mat& mask) {
    // Both steps work pixel by pixel, so they run together on bands of rows in parallel:
    // cv::inRange alone is single-threaded in OpenCV 4.6 and was the largest cost of a batch run
    // after decoding, and a band-sized HSV image stays in cache. The result is the same as
    // converting the whole frame and then thresholding it.
    mask.create(frame.size(), CV_8UC1);
    constexpr int kBandRows = 32;
    cv::parallel_for_(
        cv::Range(0, frame.rows),
        [&](const cv::Range& rows) {
            cv::Mat hsv;
            cv::Mat band = mask.rowRange(rows);
            colourBand(frame.rowRange(rows), settings.hsvLower, settings.hsvUpper, band, hsv);
        },
        std::max(1, frame.rows / kBandRows));
}

void detail::colourMaskAlone(const cv::Mat& frame, const Settings& settings, cv::Mat& mask,
                             cv::Mat& hsv) {
    if (frame.empty())
        throw std::runtime_error("Cannot process an empty frame.");
    mask.create(frame.size(), CV_8UC1);
    // cvtColor hands a conversion of more than 65536 pixels to OpenCV's pool (and one of fewer
    // still takes the pool's one process-wide flag while it runs); bands of at most that many
    // pixels run here, on this thread alone, and stay in cache.
    const int bandRows = std::max(1, (1 << 16) / std::max(1, frame.cols));
    for (int row = 0; row < frame.rows; row += bandRows) {
        const cv::Range rows(row, std::min(frame.rows, row + bandRows));
        cv::Mat band = mask.rowRange(rows);
        colourBand(frame.rowRange(rows), settings.hsvLower, settings.hsvUpper, band, hsv);
    }
}

void detail::dropShadows(const cv::Mat& foreground, cv::Mat& mask) {
    // What makeMask's threshold at 128 gives (above 128: 255, else 0: shadows, 127, become
    // background), without the parallel loop of cv::threshold: compare runs on the calling thread.
    cv::compare(foreground, 128, mask, cv::CMP_GT);
}

void detail::applyMorphology(cv::Mat& mask, const Settings& settings) {
    for (const MorphStep& step : settings.morphology) {
        if (!step.enabled)
            continue;
        const cv::Mat kernel =
            cv::getStructuringElement(step.shape, cv::Size(step.size, step.size));
        // The default border value makes the frame edge neutral: erosion does not eat objects
        // that touch the edge and dilation does not grow from it.
        cv::morphologyEx(mask, mask, step.operation, kernel, cv::Point(-1, -1), step.iterations,
                         cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    }
}

cv::Ptr<cv::BackgroundSubtractor> trainBackground(const std::string& videoPath,
                                                  const BackgroundSettings& background,
                                                  const std::atomic<bool>& cancel,
                                                  const std::function<void(float)>& progress) {
    // Checked first for the same reason as in the batch run: a named pipe would hold the worker.
    if (const std::string reason = unreadableFileReason(videoPath); !reason.empty())
        throw std::runtime_error("Cannot open video for background calibration: " + reason);
    std::error_code starved;
    cv::VideoCapture capture = openVideo(videoPath, starved);
    if (starved)
        throw std::system_error(starved,
                                "Cannot open video for background calibration: " + videoPath);
    if (!capture.isOpened())
        throw std::runtime_error("Cannot open video for background calibration: " + videoPath);

    Settings settings;
    settings.source = BackgroundModel;
    settings.background = background;
    validate(settings, {}, toInt(capture.get(cv::CAP_PROP_FRAME_COUNT)),
             cv::Size(toInt(capture.get(cv::CAP_PROP_FRAME_WIDTH)),
                      toInt(capture.get(cv::CAP_PROP_FRAME_HEIGHT))));

    cv::Ptr<cv::BackgroundSubtractor> subtractor;
    if (background.algorithm == MOG2)
        subtractor = cv::createBackgroundSubtractorMOG2(background.history, background.threshold,
                                                        background.shadows);
    else
        subtractor = cv::createBackgroundSubtractorKNN(background.history, background.threshold,
                                                       background.shadows);

    // A fixed seed makes a training repeatable whatever the thread did before. The generator is
    // per thread, and the caller's state comes back on every way out: normal end, cancel, and
    // any exception whatever its type.
    cv::RNG& rng = cv::theRNG();
    const std::uint64_t saved = rng.state;
    rng.state = 12345;
    cv::Ptr<cv::BackgroundSubtractor> trained;
    try {
        trained = feedFrames(capture, subtractor, background, cancel, progress);
    } catch (...) {
        rng.state = saved;
        throw;
    }
    rng.state = saved;
    return trained;
}

} // namespace analysis

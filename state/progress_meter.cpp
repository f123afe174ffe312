// The progress bar's words: frames done of all, frames per second and the time left of the job
// that runs (see progress_meter.h).
#include "state/progress_meter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "analysis/analysis.h"

namespace {

// The rate is taken over this much of the recent past: long enough to smooth out a slow frame
// (a verification picture, a mask written), short enough to follow a change of pace.
constexpr std::chrono::seconds kWindow(5);
// No rate is shown before frames have come in for this long: the first frames say little.
constexpr double kFirstRateSeconds = 1.0;

} // namespace

void ProgressMeter::start(int trainingFrames, int runFrames) {
    trainingFrames_ = std::max(trainingFrames, 0);
    runFrames_ = std::max(runFrames, 0);
    stageTraining_ = trainingFrames_ > 0;
    done_ = 0;
    samples_.clear(); // the clock starts with the first frame done
}

void ProgressMeter::update(float fraction, Clock::time_point now) {
    const double f = std::clamp(static_cast<double>(fraction), 0.0, 1.0);
    bool training = false;
    double frames = 0.0;
    if (runFrames_ == 0) {
        training = true;
        frames = f * trainingFrames_;
    } else if (trainingFrames_ > 0 && f <= analysis::kTrainingShare) {
        training = true;
        frames = f / analysis::kTrainingShare * trainingFrames_;
    } else {
        // The engine adds the training share in single precision; what is left of it after the
        // subtraction is far below half a frame.
        const double share = trainingFrames_ > 0 ? analysis::kTrainingShare : 0.0;
        frames = (f - share) / (1.0 - share) * runFrames_;
    }
    const int done = static_cast<int>(std::lround(frames));
    if (training != stageTraining_) {
        // A new stage has a pace of its own.
        stageTraining_ = training;
        samples_.clear();
    }
    done_ = std::clamp(done, 0, total());
    // The rate counts from the stage's first frame on: the time before it went into opening the
    // video and seeking, which no later frame repeats.
    if (done_ == 0)
        return;
    if (samples_.size() < 2 || samples_.back().second != done_)
        samples_.emplace_back(now, done_);
    else
        samples_.back().first = now; // the same count seen later: only its time moves on
    // Keeps one sample older than the window, so that the window is always spanned.
    while (samples_.size() > 2 && now - samples_[1].first > kWindow)
        samples_.pop_front();
}

double ProgressMeter::rate() const {
    if (samples_.size() < 2)
        return 0.0;
    const auto& [firstTime, firstDone] = samples_.front();
    const auto& [lastTime, lastDone] = samples_.back();
    const double seconds = std::chrono::duration<double>(lastTime - firstTime).count();
    if (seconds < kFirstRateSeconds || lastDone <= firstDone)
        return 0.0;
    return (lastDone - firstDone) / seconds;
}

double ProgressMeter::secondsLeft() const {
    const double perSecond = rate();
    if (perSecond <= 0.0)
        return -1.0;
    return (total() - done_) / perSecond;
}

std::string ProgressMeter::text() const {
    std::string text = stageTraining_ ? "Learning the background: " : "Analyzing: ";
    text += groupedNumber(done_) + " of " + groupedNumber(total()) + " frames";
    if (const double perSecond = rate(); perSecond > 0.0) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, ", %.1f fps", perSecond);
        text += buffer;
        text += ", " + clockText(secondsLeft()) + " left";
    }
    return text;
}

std::string groupedNumber(long long value) {
    const bool negative = value < 0;
    std::string digits = std::to_string(negative ? -value : value);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<std::size_t>(at), ",");
    return negative ? "-" + digits : digits;
}

std::string clockText(double seconds) {
    // Rounded up: "0:00 left" only when nothing is.
    const long long whole = static_cast<long long>(std::ceil(std::max(seconds, 0.0)));
    char buffer[48];
    if (whole >= 3600)
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                      whole % 60);
    else
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld", whole / 60, whole % 60);
    return buffer;
}

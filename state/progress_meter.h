// How far the running job is, for the progress bar: frames done of all, the rate of the last few
// seconds and the time left, worked out from the job's progress fraction and the clock. Interface
// thread only; keeps no thread or timer of its own.
#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <utility>

class ProgressMeter {
public:
    using Clock = std::chrono::steady_clock;

    // A new job: first `trainingFrames` frames of background training (0: none), then
    // `runFrames` sampled frames of a run (0: a training job, which has no run part). Its fraction
    // runs over the training alone when there is no run part; else the training takes the first
    // analysis::kTrainingShare of it, as the engine reports a background-model run.
    void start(int trainingFrames, int runFrames);
    // The job's fraction (0..1) as last stored by the worker, read at `now`.
    void update(float fraction, Clock::time_point now);

    // "Analyzing: 1,234 of 5,000 frames, 42.1 fps, 0:29 left", or "Learning the background: ..."
    // while training; the rate and the time left only once a second of frames has been seen.
    std::string text() const;

    bool training() const { return stageTraining_; }
    int done() const { return done_; }
    int total() const { return stageTraining_ ? trainingFrames_ : runFrames_; }
    // Frames per second over the last few seconds of this stage; 0 while unknown.
    double rate() const;
    // Seconds this stage still needs at that rate; negative while unknown.
    double secondsLeft() const;

private:
    int trainingFrames_ = 0;
    int runFrames_ = 0;
    bool stageTraining_ = false;
    int done_ = 0;
    // (time, frames done) of this stage from its first frame done, oldest first, over the last
    // few seconds and one sample before them.
    std::deque<std::pair<Clock::time_point, int>> samples_;
};

// 1234567 as "1,234,567".
std::string groupedNumber(long long value);
// Seconds as "0:07", "12:30" or "1:02:03".
std::string clockText(double seconds);

// The threads of OpenCV's parallel loops, the engine's own in place of TBB's. TBB starts its
// threads as loops ask for them and ends the process (std::terminate, exit code 134) when the
// system will not give one: under a user's or a container's limit on threads a run died there
// after its own threads had all given way. These threads start in a way that can fail: a loop
// then runs on those that did start, down to the calling thread alone, with the same results.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/parallel/parallel_backend.hpp>

#include "analysis/analysis.h"

namespace analysis {

namespace {

class LoopThreads final : public cv::parallel::ParallelForAPI {
public:
    LoopThreads() : wanted_(cv::getNumberOfCPUs()) {}
    ~LoopThreads() override { stop(); }
    LoopThreads(const LoopThreads&) = delete;
    LoopThreads& operator=(const LoopThreads&) = delete;

    // OpenCV runs one loop of the process at a time here (a loop started while another runs
    // anywhere runs on its own thread, unsplit); `control_` keeps that true whatever calls.
    // The loop's `tasks` stripes are handed out in chunks, a few per thread, so that a thread
    // that is late or slow leaves its chunks to the others; the calling thread takes part from
    // the start, and the loop is over once no stripe is left and no thread is still in one.
    void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override {
        std::lock_guard<std::mutex> one(control_);
        startMissing();
        if (workers_.empty() || tasks <= 1) {
            body(0, tasks, data);
            return;
        }
        const int workers = static_cast<int>(workers_.size());
        const int chunk = std::max(1, tasks / ((workers + 1) * 4));
        // A loop of fewer chunks than threads wakes only the workers it has chunks for, beside
        // the calling thread: a sleeping thread costs nothing, a woken one a wake-up and a turn
        // at the lock for nothing to do.
        const int helpers = std::min(workers, (tasks + chunk - 1) / chunk - 1);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = Job{body, data, tasks, chunk};
            next_.store(0);
            open_ = true;
            ++generation_;
        }
        if (helpers == workers)
            wake_.notify_all();
        else
            for (int i = 0; i < helpers; ++i)
                wake_.notify_one();
        runChunks(job_);
        std::unique_lock<std::mutex> lock(mutex_);
        open_ = false; // a thread that wakes now finds nothing to join
        idle_.wait(lock, [&] { return inLoop_ == 0; });
    }

    int getThreadNum() const override { return index(); }

    // The threads a loop is meant for, whether or not all of them could be started: OpenCV
    // sizes and splits some work by this number, so it stays what TBB's pool reported.
    int getNumThreads() const override { return wanted_.load(); }

    int setNumThreads(int threads) override {
        std::lock_guard<std::mutex> one(control_);
        const int before = wanted_.load();
        stop();
        // OpenCV's meaning: negative is the default; 0 and 1 run loops on the calling thread.
        wanted_ = threads < 0 ? cv::getNumberOfCPUs() : std::max(1, threads);
        lastRefusal_.reset();
        return before;
    }

    const char* getName() const override { return "pellorin"; }

private:
    struct Job {
        FN_parallel_for_body_cb_t body = nullptr;
        void* data = nullptr;
        int tasks = 0;
        int chunk = 1;
    };

    // Threads the system refused are asked for again no sooner than this: starting a thread
    // that fails costs little, but the limit is not likely to be gone by the next loop.
    static constexpr std::chrono::seconds kRetryAfter{1};

    static int& index() {
        thread_local int own = 0; // 0: the calling thread of a loop, or any thread not of these
        return own;
    }

    // Starts the threads that are not running yet, unless the system refused one a moment ago.
    void startMissing() {
        const int missing = wanted_.load() - 1 - static_cast<int>(workers_.size());
        if (missing <= 0)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (lastRefusal_ && now - *lastRefusal_ < kRetryAfter)
            return;
        lastRefusal_.reset();
        for (int i = 0; i < missing; ++i) {
            const int number = static_cast<int>(workers_.size()) + 1;
            try {
                workers_.emplace_back([this, number] { work(number); });
            } catch (const std::exception&) {
                // std::system_error (EAGAIN) when the system has no thread to give; the threads
                // that started take this one's share.
                lastRefusal_ = now;
                return;
            }
        }
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& worker : workers_)
            worker.join();
        workers_.clear();
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
    }

    void work(int number) {
        index() = number;
        std::uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || (open_ && generation_ != seen); });
            if (stopping_)
                return;
            seen = generation_;
            const Job job = job_;
            ++inLoop_;
            lock.unlock();
            runChunks(job);
            lock.lock();
            if (--inLoop_ == 0)
                idle_.notify_one();
        }
    }

    // Takes chunks of stripes until none is left. OpenCV's loop bodies keep what they throw for
    // the calling thread to throw once the loop is over, so nothing leaves here.
    void runChunks(const Job& job) {
        for (;;) {
            const int start = next_.fetch_add(job.chunk);
            if (start >= job.tasks)
                return;
            job.body(start, std::min(start + job.chunk, job.tasks), job.data);
        }
    }

    std::mutex control_;               // one loop, or one change of the thread count, at a time
    std::vector<std::thread> workers_; // control_
    std::atomic<int> wanted_;          // read by OpenCV from any thread
    std::optional<std::chrono::steady_clock::time_point> lastRefusal_; // control_

    std::mutex mutex_; // guards what follows, but next_
    std::condition_variable wake_;
    std::condition_variable idle_;
    Job job_;
    std::uint64_t generation_ = 0; // one more for every loop
    bool open_ = false;            // the loop still takes threads
    int inLoop_ = 0;               // threads of the pool inside the loop
    bool stopping_ = false;
    std::atomic<int> next_{0}; // the first stripe no thread has taken
};

} // namespace

void runLoopsOnOwnThreads() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Propagates OpenCV's thread count (its default, or OPENCV_FOR_THREADS_NUM) to the pool.
        cv::parallel::setParallelForBackend(std::make_shared<LoopThreads>());
    });
}

} // namespace analysis

// Thread-sanitizer builds only: replaces OpenCV's parallel_for_ thread pool (TBB, not
// instrumented) with a small pool on std::thread, std::mutex and std::condition_variable, which
// ThreadSanitizer follows. Every hand-off of a loop body to a worker and every return of a
// finished stripe then goes through a mutex TSan sees, so a race between our own loop bodies is
// reported and a sound body is not. Linked as an object into each test program of that build;
// installed by a static initializer before any test runs.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/parallel/parallel_backend.hpp>

namespace {

class ThreadPoolBackend final : public cv::parallel::ParallelForAPI {
public:
    ThreadPoolBackend() { start(defaultThreads()); }
    ~ThreadPoolBackend() override { stop(); }

    void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override {
        // OpenCV runs nested loops serially itself; this lock keeps two loops started from two
        // threads of ours from sharing one batch.
        std::lock_guard<std::mutex> one(call_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            body_ = body;
            data_ = data;
            tasks_ = tasks;
            next_ = 0;
            finished_ = 0;
            ++batch_;
        }
        wake_.notify_all();
        runTasks();
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return finished_ == tasks_; });
        body_ = nullptr;
        data_ = nullptr;
    }

    int getThreadNum() const override { return threadIndex(); }
    int getNumThreads() const override { return threads_; }

    int setNumThreads(int threads) override {
        std::lock_guard<std::mutex> one(call_);
        const int before = getNumThreads();
        stop();
        // OpenCV's meaning: negative is the default, 0 and 1 run loops on the caller alone.
        start(threads < 0 ? defaultThreads() : std::max(1, threads));
        return before;
    }

    const char* getName() const override { return "pellorin-tsan-pool"; }

private:
    // At least two threads even on a one-core machine, so the bodies really meet on two threads;
    // at most four, as the runs under TSan are slow enough already.
    static int defaultThreads() {
        return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 4);
    }

    static int& threadIndex() {
        thread_local int index = 0;
        return index;
    }

    void start(int threads) {
        stopping_ = false;
        threads_ = threads;
        for (int i = 1; i < threads; ++i)
            workers_.emplace_back([this, i] { work(i); });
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
    }

    void work(int index) {
        threadIndex() = index;
        std::uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || batch_ != seen; });
                if (stopping_)
                    return;
                seen = batch_;
            }
            runTasks();
        }
    }

    // Takes stripes one at a time until none is left; the caller of parallel_for takes part.
    void runTasks() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (body_ != nullptr && next_ < tasks_) {
            const int task = next_++;
            FN_parallel_for_body_cb_t body = body_;
            void* data = data_;
            lock.unlock();
            body(task, task + 1, data);
            lock.lock();
            if (++finished_ == tasks_)
                done_.notify_all();
        }
    }

    std::mutex call_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<std::thread> workers_;
    std::atomic<int> threads_{1}; // read by OpenCV from any thread
    FN_parallel_for_body_cb_t body_ = nullptr;
    void* data_ = nullptr;
    int tasks_ = 0;
    int next_ = 0;
    int finished_ = 0;
    std::uint64_t batch_ = 0;
    bool stopping_ = false;
};

[[maybe_unused]] const bool installed = [] {
    cv::parallel::setParallelForBackend(std::make_shared<ThreadPoolBackend>());
    return true;
}();

} // namespace

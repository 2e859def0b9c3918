#pragma once

// Work handed to the main thread, and answers waited for from it.

#include "common/result.h"
#include "platform/types.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace tovra::platform::gtk {

// The answer of a task that another thread waits for. Shared between the
// waiting thread and the task, so an answer that comes after the wait has
// given up lands in memory that still exists.
template <typename T> struct PendingAnswer {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Result<T>> answer;

    void deliver(Result<T> value) {
        {
            std::lock_guard lock(mutex);
            if (answer)
                return;
            answer.emplace(std::move(value));
        }
        ready.notify_all();
    }

    Result<T> wait(std::chrono::milliseconds bound, const std::string& what) {
        std::unique_lock lock(mutex);
        if (!ready.wait_for(lock, bound, [this] { return answer.has_value(); }))
            return make_error(what + " did not answer within " + std::to_string(bound.count()) +
                              " ms");
        return std::move(*answer);
    }
};

// Tasks posted from other threads, drained on the main thread by one idle
// source however many tasks are queued.
class TaskQueue {
  public:
    // Answers whether the caller must add the wake-up source.
    bool push(MainThreadTask task);
    std::deque<MainThreadTask> take_all();

  private:
    std::mutex m_mutex;
    std::deque<MainThreadTask> m_tasks;
    bool m_wake_pending = false;
};

} // namespace tovra::platform::gtk

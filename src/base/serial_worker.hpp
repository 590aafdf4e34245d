#pragma once
// One thread that runs tasks one after another, in the order they were pushed: the work of a command that
// must leave the UI thread yet keep the order of its calls (the chat file's loads and saves, the AI relay's
// request bodies). The thread starts with the first task.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/result.hpp"

namespace kiru {

class SerialWorker {
  public:
    using Task = std::function<void()>;

    SerialWorker() = default;
    // Runs every task still queued, then stops the thread.
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    // Any thread. Queues the task; fails only when the thread cannot be started (the system's text), and then
    // the task is destroyed unrun. A task that throws is abandoned there: the exception must not end the
    // process, and whatever the task held goes with it.
    Status push(Task task);

    // Any thread but the worker's. Returns once every task pushed before it has finished.
    void drain();

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Task> tasks_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kiru

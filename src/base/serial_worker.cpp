/*
 * Runs queued tasks one at a time on a single thread. Callers and the worker share the queue and
 * its flags under one mutex. wake_ tells the worker of a task or of stopping, and idle_ tells
 * drain that nothing is queued or running.
 */
#include "base/serial_worker.hpp"

#include <system_error>
#include <utility>

namespace kiru {

SerialWorker::~SerialWorker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

Status SerialWorker::push(Task task) {
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error& e) {
                return make_error(e.what());
            }
        }
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return {};
}

void SerialWorker::drain() {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough: a task is popped before it runs, and busy_ covers that span.
    idle_.wait(lock, [this] { return tasks_.empty() && !busy_; });
}

void SerialWorker::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;  // stopping, and nothing left to do
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        busy_ = true;
        // Unlocked while the task runs, so that other threads, or the task itself, can push
        // meanwhile.
        lock.unlock();
        try {
            task();
        } catch (...) {
        }
        // The task, and all it held (a call's megabytes), goes before the lock is taken again.
        task = nullptr;
        lock.lock();
        busy_ = false;
        if (tasks_.empty()) idle_.notify_all();
    }
}

}  // namespace kiru

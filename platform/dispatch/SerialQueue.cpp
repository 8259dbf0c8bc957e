#include "platform/dispatch/SerialQueue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tessary::dispatch {

struct SerialQueue::Shared {
    std::string label;
    std::mutex mutex;  // guards tasks and stopping
    std::condition_variable wake;
    std::deque<Task> tasks;
    bool stopping = false;
    std::thread worker;
    std::thread::id workerId;  // written before the worker starts, then only read

    // The worker holds its own reference, so the shared part outlives a detached worker.
    static void run(std::shared_ptr<Shared> self) {
        for (;;) {
            Task task;
            {
                std::unique_lock<std::mutex> guard(self->mutex);
                self->wake.wait(guard, [&] { return self->stopping || !self->tasks.empty(); });
                if (self->tasks.empty()) return;  // stopping and drained
                task = std::move(self->tasks.front());
                self->tasks.pop_front();
            }
            task();
        }
    }
};

SerialQueue::SerialQueue(std::string label) : shared_(std::make_shared<Shared>()) {
    shared_->label = std::move(label);
    // The id must be known before any task can ask isCurrent(), so the worker waits for it.
    std::unique_lock<std::mutex> guard(shared_->mutex);
    shared_->worker = std::thread(&Shared::run, shared_);
    shared_->workerId = shared_->worker.get_id();
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard<std::mutex> guard(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->wake.notify_all();
    if (isCurrent()) {
        shared_->worker.detach();
    } else {
        shared_->worker.join();
    }
}

const std::string& SerialQueue::label() const { return shared_->label; }

void SerialQueue::async(Task task) {
    // Once the task is queued it may run, and drop the queue, before this returns: from then
    // on only the local reference is touched.
    const std::shared_ptr<Shared> shared = shared_;
    {
        std::lock_guard<std::mutex> guard(shared->mutex);
        shared->tasks.push_back(std::move(task));
    }
    shared->wake.notify_one();
}

void SerialQueue::sync(const Task& task) {
    if (isCurrent()) {
        task();
        return;
    }
    std::mutex doneMutex;  // guards done
    std::condition_variable doneSignal;
    bool done = false;
    async([&] {
        task();
        std::lock_guard<std::mutex> guard(doneMutex);
        done = true;
        doneSignal.notify_one();
    });
    std::unique_lock<std::mutex> guard(doneMutex);
    doneSignal.wait(guard, [&] { return done; });
}

std::size_t SerialQueue::pendingCount() const {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    return shared_->tasks.size();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == shared_->workerId; }

}  // namespace tessary::dispatch

#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tessary::dispatch {

/// A serial executor: tasks run one at a time, in the order they were submitted, on one
/// worker thread of the queue's own. Stands in for a serial dispatch queue.
///
/// Destroying the queue runs the tasks already submitted, then joins the worker. When the last
/// owner lets go from inside one of the queue's own tasks, the worker is detached instead and
/// finishes on its own, so a task may safely drop the object that owns its queue.
class SerialQueue {
public:
    using Task = std::function<void()>;

    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const;

    /// Runs `task` later on the queue.
    void async(Task task);

    /// Runs `task` on the queue and waits until it has run, so every task submitted before
    /// it has finished too. Called from the queue itself it runs `task` at once instead of
    /// waiting for itself.
    void sync(const Task& task);

    /// Tasks submitted and not yet started (the running one is not counted).
    std::size_t pendingCount() const;

    /// True on the queue's own worker thread, that is inside one of its tasks.
    bool isCurrent() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace tessary::dispatch

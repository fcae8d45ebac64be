#include "platform/host_context.h"

#include <atomic>
#include <cstdio>
#include <vector>

#include "host/vorn_call.h"
#include "host/vorn_driver.h"
#include "platform/lock_release.h"

namespace vorn {

// `thread` is the last member, so the others exist when deliver() starts. Nothing may be posted
// until the derived constructor is done, since the handlers are virtual.
HostContext::HostContext() : thread([this] { deliver(); }) {}

HostContext::~HostContext() {
    stop_delivery();
}

void HostContext::on_call_ended(VORN_Call &) {}

void HostContext::set_config_path(std::string new_path) {
    std::lock_guard<std::mutex> guard(config_lock);
    path = std::move(new_path);
}

std::string HostContext::config_path() {
    std::lock_guard<std::mutex> guard(config_lock);
    return path;
}

void HostContext::post(Work work) {
    const bool event = work.kind != Work::dispose_call;
    bool was_empty = false;
    {
        std::lock_guard<std::mutex> guard(queue_lock);
        was_empty = queue.empty();
        queue.push_back(std::move(work));
        ++posted;
    }
    // Only the delivery thread waits for work, and only for an empty queue. A driver raises
    // its events under the global lock, a turn's worth at a time: they wake the thread once,
    // when the lock is released, instead of once each. A disposal, once a call, wakes it at
    // once, taking along what waits before it.
    if (!event) {
        queue_changed.notify_all();
    } else if (was_empty) {
        after_global_unlock(&HostContext::wake_delivery, this);
    }
}

void HostContext::wake_delivery(void *context) {
    static_cast<HostContext *>(context)->queue_changed.notify_all();
}

void HostContext::post_event(vorn_map event) {
    Work work{Work::deliver_event, std::move(event), {}, {}};
    post(std::move(work));
}

void HostContext::post_call_event(std::string call_id, std::string name) {
    Work work{Work::deliver_call_event, {}, std::move(call_id), std::move(name)};
    post(std::move(work));
}

void HostContext::post_dispose(VORN_Driver *driver, VORN_Call *call) {
    Work work{Work::dispose_call, {}, {}, {}, driver, call};
    post(std::move(work));
}

void HostContext::drain() {
    if (std::this_thread::get_id() == thread.get_id()) {
        return;
    }
    // Work posted under the global lock the caller still holds has not woken the thread yet.
    queue_changed.notify_all();
    std::unique_lock<std::mutex> guard(queue_lock);
    const size_t target = posted;
    queue_changed.wait(guard, [&] { return delivered >= target || finished; });
}

void HostContext::retire_driver(VORN_Driver *driver) {
    std::unique_lock<std::mutex> guard(queue_lock);
    // Marked before the wait, which releases queue_lock: a disposal taken from the queue meanwhile
    // then goes to `kept`.
    retired.insert(driver);
    wait_for_disposal(guard, driver);
}

// A disposal run by the delivery thread itself cannot be waited for from inside it.
void HostContext::wait_for_disposal(std::unique_lock<std::mutex> &guard, VORN_Driver *driver) {
    if (std::this_thread::get_id() != thread.get_id()) {
        queue_changed.wait(guard, [&] { return disposing != driver; });
    }
}

void HostContext::cancel_disposals(VORN_Driver *driver) {
    std::vector<VORN_Call *> orphans;
    {
        std::unique_lock<std::mutex> guard(queue_lock);
        wait_for_disposal(guard, driver);
        // A later driver at the same address must not count as retired.
        retired.erase(driver);
        const auto take_disposals = [&](auto &items) {
            std::erase_if(items, [&](const Work &work) {
                const bool ours = work.kind == Work::dispose_call && work.driver == driver;
                if (ours) {
                    orphans.push_back(work.call);
                }
                return ours;
            });
        };
        const size_t queued = queue.size();
        take_disposals(queue);
        delivered += queued - queue.size();  // handled, so that drain() does not wait for them
        // These were already counted in `delivered` when deliver() set them aside.
        take_disposals(kept);
    }
    queue_changed.notify_all();
    // Deleted after queue_lock is released, as it is not recursive and a destructor that posts
    // would deadlock. These calls get neither on_call_ended nor call_dispose.
    for (VORN_Call *call : orphans) {
        delete call;
    }
}

void HostContext::stop_delivery() {
    {
        std::lock_guard<std::mutex> guard(queue_lock);
        // An earlier call, such as the one in a derived destructor, has already joined the thread.
        if (!thread.joinable()) {
            return;
        }
        stopping = true;
    }
    queue_changed.notify_all();
    // Joined without the lock, which deliver() needs in order to finish.
    thread.join();
}

// The delivery thread: runs each queued item in order, without queue_lock or the global lock;
// a disposal for a retired driver is kept for cancel_disposals instead.
void HostContext::deliver() {
    std::unique_lock<std::mutex> guard(queue_lock);
    while (true) {
        queue_changed.wait(guard, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) {
            finished = true;  // stopping, and everything queued was delivered
            queue_changed.notify_all();
            return;
        }
        Work work = std::move(queue.front());
        queue.pop_front();
        const bool dispose = work.kind == Work::dispose_call;
        if (dispose && retired.contains(work.driver)) {
            kept.push_back(std::move(work));
        } else {
            // Set before the lock is released, so that wait_for_disposal sees the disposal for as
            // long as it runs.
            disposing = dispose ? work.driver : nullptr;
            guard.unlock();
            run(work);
            guard.lock();
            disposing = nullptr;
        }
        ++delivered;
        queue_changed.notify_all();
    }
}

void HostContext::run(Work &work) {
    switch (work.kind) {
        case Work::deliver_event:
            on_event(work.event);
            break;
        case Work::deliver_call_event:
            on_call_event(work.call_id, work.name);
            break;
        case Work::dispose_call:
            on_call_ended(*work.call);
            work.driver->call_dispose(work.call);
            break;
    }
}

namespace {

// The context of a process that installed none: logs to standard error, drops events, and
// still disposes of calls on its own thread.
class StderrHost : public HostContext {
  public:
    ~StderrHost() override { stop_delivery(); }
    void on_log(const std::string &level, const std::string &text) override {
        std::fprintf(stderr, "%s: %s\n", level.c_str(), text.c_str());
    }
    void on_event(const vorn_map &) override {}
    void on_call_event(const std::string &, const std::string &) override {}
};

std::atomic<HostContext *> installed{nullptr};

}  // namespace

// Affects drivers created afterwards; a null context brings back the standard error fallback.
void install_host_context(HostContext *context) {
    installed.store(context);
}

HostContext *host_context() {
    if (HostContext *context = installed.load()) {
        return context;
    }
    // Made on first use and never destroyed, so that no driver outlives it.
    static HostContext *fallback = new StderrHost();
    return fallback;
}

}  // namespace vorn

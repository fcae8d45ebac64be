// The process-wide host context: what a host program (vorn-host, a test) tells the platform
// library about itself before it creates a driver. The VORN_Driver base binds to it.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/vorn_map.h"

class VORN_Driver;
class VORN_Call;

namespace vorn {

class HostContext {
  public:
    HostContext();
    virtual ~HostContext();  // stops the delivery thread (see stop_delivery)
    HostContext(const HostContext &) = delete;
    HostContext &operator=(const HostContext &) = delete;

    // The driver configuration file that `reload_config` reads.
    void set_config_path(std::string path);
    std::string config_path();

    // Called synchronously on the thread that logs (any thread, the global lock maybe held).
    virtual void on_log(const std::string &level, const std::string &text) = 0;
    // Called on the host's delivery thread, in the order raised, without the global lock.
    virtual void on_event(const vorn_map &event) = 0;
    virtual void on_call_event(const std::string &call_id, const std::string &name) = 0;
    // Called on the delivery thread, without the global lock, right before a call that left the
    // call table goes to its driver's call_dispose: nothing else uses it any more but its
    // driver's media, which was asked to stop when the call left the table and at most ends the
    // frame it had begun, so a host can take what it keeps of it (a recording; the call's audio
    // has its own lock). Does nothing here.
    virtual void on_call_ended(VORN_Call &call);

    // Queue work for the delivery thread (used by the VORN_Driver base).
    void post_event(vorn_map event);
    void post_call_event(std::string call_id, std::string name);
    void post_dispose(VORN_Driver *driver, VORN_Call *call);

    // Blocks until everything queued so far has been delivered. Returns at once when called
    // from the delivery thread itself.
    void drain();

    // Stops handing disposals to `driver`: waits for one being delivered to it, and keeps those
    // queued or posted from now on until the driver ends. A host calls it (after drain) right
    // before destroying a driver: the driver's destructor may still end calls, from its event
    // loop's last turn, while it releases what its call_dispose would use.
    void retire_driver(VORN_Driver *driver);

    // Waits for a disposal being delivered to `driver`, then deletes the calls of those still
    // queued or kept for it; the VORN_Driver base calls it when the driver ends.
    void cancel_disposals(VORN_Driver *driver);

  protected:
    // Delivers what is queued, then ends the delivery thread. A derived context calls it first
    // in its destructor, while its handlers can still run; later calls do nothing.
    void stop_delivery();

  private:
    struct Work {
        enum Kind { deliver_event, deliver_call_event, dispose_call } kind;
        vorn_map event;
        std::string call_id;
        std::string name;
        VORN_Driver *driver = nullptr;
        VORN_Call *call = nullptr;
    };

    void post(Work work);
    static void wake_delivery(void *context);
    // Returns once the delivery thread runs no call_dispose of `driver`; queue_lock held.
    void wait_for_disposal(std::unique_lock<std::mutex> &guard, VORN_Driver *driver);
    void deliver();
    void run(Work &work);

    std::mutex config_lock;
    std::string path;

    std::mutex queue_lock;
    std::condition_variable queue_changed;
    std::deque<Work> queue;
    std::set<VORN_Driver *> retired;
    std::vector<Work> kept;            // disposals for retired drivers
    VORN_Driver *disposing = nullptr;  // whose call_dispose the delivery thread runs
    size_t posted = 0;
    size_t delivered = 0;
    bool stopping = false;
    bool finished = false;  // the delivery thread has ended
    std::thread thread;     // started by the constructor
};

// Installs the context the next VORN_Driver binds to (not owned). A host program installs one
// before it calls driver_create.
void install_host_context(HostContext *context);
HostContext *host_context();

}  // namespace vorn

// The process-wide host context: what a host program (vorn-host, a test) tells the platform
// library about itself before it creates a driver. The VORN_Driver base binds to it.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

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

    // Queue work for the delivery thread (used by the VORN_Driver base).
    void post_event(vorn_map event);
    void post_call_event(std::string call_id, std::string name);
    void post_dispose(VORN_Driver *driver, VORN_Call *call);

    // Blocks until everything queued so far has been delivered; call before destroying a
    // driver so that no disposal reaches a driver that is gone. Returns at once when called
    // from the delivery thread itself.
    void drain();

    // Takes the disposals still queued for `driver` out of the queue and deletes their calls;
    // the VORN_Driver base calls it when a driver ends without the host having drained.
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
    void deliver();
    void run(Work &work);

    std::mutex config_lock;
    std::string path;

    std::mutex queue_lock;
    std::condition_variable queue_changed;
    std::deque<Work> queue;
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

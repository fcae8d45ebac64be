// The driver base class of the host platform. A driver plug-in derives from it and exports
//     extern "C" VORN_Driver *driver_create();
//     extern "C" int driver_destroy(VORN_Driver *);
// The seventeen virtual operations below are the driver's slots, in slot order. The base
// class answers a command slot that the driver does not override with "_command" = "error",
// "code" = "not_implemented".
#pragma once

#include <map>
#include <string>
#include <vector>

#include "host/vorn_call.h"
#include "host/vorn_map.h"
#include "host/xml_config.h"

namespace vorn {
class HostContext;
}

class VORN_Driver {
  public:
    VORN_Driver();

    virtual int init();                                                       // slot 0
    virtual std::string get_driver_name();                                    // slot 1
    virtual void get_channels_list(std::vector<std::string> *list);           // slot 2
    virtual bool execute(vorn_map *command, vorn_map *result);                // slot 3
    virtual void execute_reload(vorn_map *command, vorn_map *result);         // slot 4
    virtual void execute_call_start(vorn_map *command, vorn_map *result);     // slot 5
    virtual void execute_call_answer(vorn_map *command, vorn_map *result);    // slot 6
    virtual void execute_call_ringing(vorn_map *command, vorn_map *result);   // slot 7
    virtual void execute_call_progress(vorn_map *command, vorn_map *result);  // slot 8
    virtual void execute_call_finished(vorn_map *command, vorn_map *result);  // slot 9
    virtual void execute_call_hold(vorn_map *command, vorn_map *result);      // slot 10
    virtual void execute_call_resume(vorn_map *command, vorn_map *result);    // slot 11
    virtual void execute_call_dtmf(vorn_map *command, vorn_map *result);      // slot 12
    virtual void execute_call_failed(vorn_map *command, vorn_map *result);    // slot 13
    virtual void execute_can_call(vorn_map *command, vorn_map *result);       // slot 14
    virtual void call_dispose(VORN_Call *call);                               // slot 15
    virtual void call_destroy(std::string call_id);                           // slot 16

    // The driver's configuration reader.
    XMLConfig *config;
    // Call id to call; the driver stores the calls it creates here. No entry, or a null one,
    // means no call.
    std::map<std::string, VORN_Call *> calls;

    // Host operations.
    void vorn_log(const char *level, const char *format, ...) __attribute__((format(printf, 3, 4)));
    int reload_config();  // 0 when the configuration was read again
    XMLConfig *get_config();
    // Copies the event map (the caller keeps its own) and queues it for the host's thread.
    void raise_event(vorn_map *event);
    void raise_call_event(std::string call_id, std::string event);
    VORN_Call *get_call(std::string call_id);
    bool call_exists(std::string call_id);
    // Ends the call on the host's side: it leaves `calls` at once and the host disposes of it
    // later, from its own thread, through `call_dispose`.
    void call_destroy2(std::string call_id);
    // Releases the call object; called by the driver's `call_dispose` with the global lock held.
    void call_dispose2(VORN_Call *call);
    // driver_create returns the driver whatever its init returned; it reports the result here
    // so that the host can tell a driver that failed to start.
    void set_init_result(int result);
    int get_init_result() const;

  protected:
    int init_result = 0;
    // Not virtual: a driver's destructor is run by its own `driver_destroy`.
    ~VORN_Driver();

  private:
    vorn::HostContext *host;  // the host context installed when the driver was constructed
};

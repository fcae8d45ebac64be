// A call of the host platform, known by its call id.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

class VORN_Driver;
class VORN_CallAudio;

class VORN_Call {
  public:
    VORN_Call(VORN_Driver *driver, std::string id);
    ~VORN_Call();
    VORN_Call(const VORN_Call &) = delete;
    VORN_Call &operator=(const VORN_Call &) = delete;

    std::string get_id();
    VORN_Driver *get_driver() { return driver; }

    void set_property(std::string key, std::string value);
    std::string get_property(std::string key);  // empty when unset
    std::map<std::string, std::string> get_properties();

    void set_status(std::string status);
    std::string get_status();

    // Linear audio, 16-bit signed mono at 8000 Hz. `recv` blocks until the next frame is due
    // and returns size/2 bytes (size/32 ms of audio); 0 or less when none is ready.
    // `send` hands received audio to the call. Neither takes the global lock.
    int recv(char *buf, int size);
    int send(char *buf, int size);
    // Restarts the call's audio timing.
    void resync();

    // The call's audio source and sink (silence and discard by default).
    VORN_CallAudio &audio() { return *audio_; }

  private:
    VORN_Driver *driver;
    std::string id;
    std::mutex lock;  // properties and status; audio has its own
    std::map<std::string, std::string> properties;
    std::string status;
    std::unique_ptr<VORN_CallAudio> audio_;
};

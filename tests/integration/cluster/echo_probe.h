// The phones' audio in the cluster tests: one UDP socket on a phone's address that every call's
// SDP names. Each RTP stream that arrives (a call's echo on some vorn-host instance) is answered
// packet for packet with a PCMU pattern sent back to where it came from; a stream is echoed
// once the pattern comes back in it.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

class EchoProbe {
  public:
    explicit EchoProbe(const std::string &address);
    ~EchoProbe();
    EchoProbe(const EchoProbe &) = delete;
    EchoProbe &operator=(const EchoProbe &) = delete;

    int port() const { return port_; }
    // The streams seen so far (one per call: the instance's address, port and SSRC), and those
    // of them that echoed the pattern.
    size_t streams();
    size_t echoed();

  private:
    // Where a stream comes from, and its SSRC: a port may serve a later call again.
    using StreamKey = std::tuple<uint32_t, uint16_t, uint32_t>;
    struct Stream {
        bool echoed = false;
    };
    // What this probe sends to one source.
    struct Reply {
        uint16_t sequence = 0;
        uint32_t timestamp = 0;
    };

    void run();
    void handle(const uint8_t *packet, size_t size, const sockaddr_in &source);

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;  // the maps
    std::map<StreamKey, Stream> streams_;
    std::map<std::pair<uint32_t, uint16_t>, Reply> replies_;
    std::thread thread_;  // last: started once the rest is ready
};

// The far end's audio, written by hand: a UDP socket on a loopback address that can send a PCMU
// tone as RTP, one 20 ms packet at a time in real time, and keeps the PCMU audio that arrives.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class RtpPeer {
  public:
    // Binds a free port on `address` and starts receiving.
    explicit RtpPeer(const std::string &address = "127.0.0.3");
    ~RtpPeer();
    RtpPeer(const RtpPeer &) = delete;
    RtpPeer &operator=(const RtpPeer &) = delete;

    int port() const { return port_; }
    // Sends a tone of `frequency` Hz towards 127.0.0.1:`port` from now on.
    void send_tone(int port, double frequency);

    // Packets received so far, and the audio of those that were PCMU.
    size_t packets();
    std::vector<int16_t> received();
    // The last `samples` received, once that many more than `from` have arrived (fewer after
    // five seconds).
    std::vector<int16_t> wait_received(size_t from, size_t samples);
    // How many packets arrive within `window`.
    size_t count_arriving(std::chrono::milliseconds window);

  private:
    void run();
    void send_packet();
    void receive_all();

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;  // everything below
    sockaddr_in target_{};
    bool sending_ = false;
    double step_ = 0;  // radians per sample
    double phase_ = 0;
    uint16_t sequence_ = 1;
    uint32_t timestamp_ = 0;
    size_t packets_ = 0;
    std::vector<int16_t> received_;
    std::thread thread_;  // last: started once the rest is ready
};

// A far end of a call's stream written by hand: a UDP socket on a loopback address that keeps
// every RTP packet it receives, parsed, and sends packets built field by field, among them
// telephone-events (RFC 4733).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct RtpPacket {
    bool marker = false;
    int payload_type = -1;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    std::vector<uint8_t> payload;

    // The fields of a telephone-event payload.
    int event() const { return payload.size() >= 4 ? payload[0] : -1; }
    bool end() const { return payload.size() >= 4 && (payload[1] & 0x80) != 0; }
    int volume() const { return payload.size() >= 4 ? payload[1] & 0x3f : -1; }
    int duration() const { return payload.size() >= 4 ? payload[2] << 8 | payload[3] : -1; }
};

// One telephone-event payload: `event`, its end bit, volume 10 and `duration`.
std::vector<uint8_t> event_payload(int event, bool end, uint16_t duration);

class RawRtp {
  public:
    explicit RawRtp(const std::string &address = "127.0.0.1");
    ~RawRtp();
    RawRtp(const RawRtp &) = delete;
    RawRtp &operator=(const RawRtp &) = delete;

    int port() const { return port_; }
    // Where send() goes: 127.0.0.1:`port`.
    void target(int port);
    void send(bool marker, int payload_type, uint16_t sequence, uint32_t timestamp,
              const std::vector<uint8_t> &payload);

    std::vector<RtpPacket> packets();
    // Waits until what has arrived satisfies `done`; whether it did within `timeout`.
    bool wait(const std::function<bool(const std::vector<RtpPacket> &)> &done,
              std::chrono::milliseconds timeout);
    // Forgets what has arrived.
    void clear();

  private:
    void run();

    int fd_ = -1;
    int port_ = 0;
    sockaddr_in target_{};
    std::atomic<bool> stop_{false};
    std::mutex lock_;  // received_
    std::vector<RtpPacket> received_;
    std::thread thread_;  // last: started once the rest is ready
};

// A far end's telephone-events towards 127.0.0.1:`port`, under 101, paced as a real sender
// paces them: their timestamps follow the time they are sent at, 8000 a second.
class EventSender {
  public:
    EventSender(RawRtp &far, int port);
    // Sends from now on to another port, keeping its sequence numbers and clock.
    void target(int port) { far.target(port); }

    // One event at the current time: its start, a packet for each of `updates` (durations),
    // then its end three times (one packet, as senders repeat it).
    void event(int number, const std::vector<uint16_t> &updates, uint16_t end);

  private:
    uint32_t now() const;

    RawRtp &far;
    const std::chrono::steady_clock::time_point start;
    uint16_t sequence = 1;
};

// The packets of `packets` with payload type `payload_type`, in arrival order.
std::vector<RtpPacket> of_type(const std::vector<RtpPacket> &packets, int payload_type);

/*
 * Plays the far end of an RTP stream over one UDP socket, used in both directions. A background
 * thread parses what arrives and appends it to `received_` under `lock_`; callers get copies, and
 * wait() tests fresh copies until its condition holds. Sending happens on the caller's thread and
 * needs target() first, which the constructor of EventSender calls. `target_` has no lock, so
 * target() and send() belong on one thread. EventSender adds the sequence numbers and the clock
 * that turn single packets into telephone-events.
 */
#include "tests/unit/dtmf/raw_rtp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "tests/fixtures/ports.h"
#include "tests/fixtures/wait.h"

namespace {

constexpr size_t header_size = 12;
constexpr uint32_t ssrc = 0x0d7f0001;
constexpr uint8_t event_volume = 10;

}  // namespace

// Event 5 with the end bit and duration 320 gives the bytes 05 8a 01 40: the end bit shares its
// byte with the volume, and the duration goes high byte first.
std::vector<uint8_t> event_payload(int event, bool end, uint16_t duration) {
    return {static_cast<uint8_t>(event), static_cast<uint8_t>((end ? 0x80 : 0) | event_volume),
            static_cast<uint8_t>(duration >> 8), static_cast<uint8_t>(duration & 0xff)};
}

RawRtp::RawRtp(const std::string &address) {
    fd_ = sip_test::bind_free_udp(address, SOCK_NONBLOCK, &port_);
    // Room for a burst of a few hundred packets while the reading thread waits for the CPU
    // (the system caps the size it grants).
    const int buffer = 1 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    thread_ = std::thread([this] { run(); });
}

RawRtp::~RawRtp() {
    // The flag is seen within about 20 ms, the poll timeout in run(). The join comes before the
    // close so that the thread cannot touch a closed descriptor.
    stop_ = true;
    thread_.join();
    close(fd_);
}

void RawRtp::target(int port) {
    target_.sin_family = AF_INET;
    target_.sin_port = htons(static_cast<uint16_t>(port));
    target_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
}

void RawRtp::send(bool marker, int payload_type, uint16_t sequence, uint32_t timestamp,
                  const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> packet(header_size);
    // RTP version 2, with no padding, header extension or contributing sources.
    packet[0] = 0x80;
    packet[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (payload_type & 0x7f));
    const uint16_t seq = htons(sequence);
    const uint32_t ts = htonl(timestamp);
    const uint32_t source = htonl(ssrc);
    std::memcpy(&packet[2], &seq, 2);
    std::memcpy(&packet[4], &ts, 4);
    std::memcpy(&packet[8], &source, 4);
    packet.insert(packet.end(), payload.begin(), payload.end());
    sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&target_),
           sizeof target_);
}

std::vector<RtpPacket> RawRtp::packets() {
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
}

bool RawRtp::wait(const std::function<bool(const std::vector<RtpPacket> &)> &done,
                  std::chrono::milliseconds timeout) {
    // `done` runs on a copy after the lock is released, so it may call packets() itself.
    return sip_test::wait_until([&] { return done(packets()); }, timeout);
}

void RawRtp::clear() {
    std::lock_guard<std::mutex> guard(lock_);
    received_.clear();
}

void RawRtp::run() {
    uint8_t datagram[2048];
    while (!stop_) {
        pollfd readable{fd_, POLLIN, 0};
        if (poll(&readable, 1, 20) != 1) {
            continue;
        }
        const ssize_t length = recv(fd_, datagram, sizeof datagram, 0);
        // The cast keeps the comparison signed: a failed recv() returns -1, which as an unsigned
        // value would pass for a long packet.
        if (length < static_cast<ssize_t>(header_size) || (datagram[0] >> 6) != 2) {
            continue;  // not an RTP packet
        }
        RtpPacket packet;
        packet.marker = (datagram[1] & 0x80) != 0;
        packet.payload_type = datagram[1] & 0x7f;
        packet.sequence = static_cast<uint16_t>(datagram[2] << 8 | datagram[3]);
        packet.timestamp = static_cast<uint32_t>(datagram[4]) << 24 |
                           static_cast<uint32_t>(datagram[5]) << 16 |
                           static_cast<uint32_t>(datagram[6]) << 8 | datagram[7];
        packet.payload.assign(datagram + header_size, datagram + length);
        std::lock_guard<std::mutex> guard(lock_);
        received_.push_back(std::move(packet));
    }
}

std::vector<RtpPacket> of_type(const std::vector<RtpPacket> &packets, int payload_type) {
    std::vector<RtpPacket> found;
    for (const RtpPacket &packet : packets) {
        if (packet.payload_type == payload_type) {
            found.push_back(packet);
        }
    }
    return found;
}

EventSender::EventSender(RawRtp &far, int port)
    : far(far), start(std::chrono::steady_clock::now()) {
    far.target(port);
}

// As a sender's first event, event(1, {160}, 320) sends sequence 1 with the marker and duration 0,
// sequence 2 with 160, then sequence 3 three times with the end bit and 320; the next event starts
// at 4. One timestamp is shared by all five packets, which marks them as one event.
void EventSender::event(int number, const std::vector<uint16_t> &updates, uint16_t end) {
    const uint32_t timestamp = now();
    far.send(true, 101, sequence++, timestamp, event_payload(number, false, 0));
    for (const uint16_t duration : updates) {
        far.send(false, 101, sequence++, timestamp, event_payload(number, false, duration));
    }
    for (int repeat = 0; repeat < 3; ++repeat) {
        far.send(false, 101, sequence, timestamp, event_payload(number, true, end));
    }
    ++sequence;
}

uint32_t EventSender::now() const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    // Eight ticks per millisecond: 20 ms after the start gives 1000 + 160 = 1160. Multiplying
    // before dividing keeps the fractions of a millisecond.
    return 1000 + static_cast<uint32_t>(elapsed.count() * 8 / 1000);
}

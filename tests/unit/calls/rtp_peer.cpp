/*
 * A background thread does all the socket traffic: in every 20 ms slot it sends one packet of the
 * tone, once send_tone() has switched sending on, then takes in whatever arrives until the slot
 * ends. The public methods run on the caller's thread and meet it through state guarded by lock_,
 * so received() hands back a copy and the waiting helpers poll without holding the lock while they
 * sleep.
 */
#include "tests/unit/calls/rtp_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>

#include <spandsp.h>

#include "tests/fixtures/ports.h"

namespace {

constexpr int samples_per_packet = 160;  // 20 ms at 8000 Hz
constexpr int header_size = 12;
constexpr auto packet_interval = std::chrono::milliseconds(20);

}  // namespace

RtpPeer::RtpPeer(const std::string &address) {
    fd_ = sip_test::bind_free_udp(address, SOCK_NONBLOCK, &port_);
    thread_ = std::thread([this] { run(); });
}

RtpPeer::~RtpPeer() {
    // The order matters: the thread uses fd_ until it ends, so the socket is closed only after the
    // join. The poll in run() lasts at most one slot, which bounds the wait.
    stop_ = true;
    thread_.join();
    close(fd_);
}

void RtpPeer::send_tone(int port, double frequency) {
    std::lock_guard<std::mutex> guard(lock_);
    target_ = sockaddr_in{};
    target_.sin_family = AF_INET;
    target_.sin_port = htons(static_cast<uint16_t>(port));
    target_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // At 400 Hz this is about 0.314 radians, so one cycle takes 20 samples.
    step_ = 2 * std::numbers::pi * frequency / 8000;
    sending_ = true;
}

size_t RtpPeer::packets() {
    std::lock_guard<std::mutex> guard(lock_);
    return packets_;
}

std::vector<int16_t> RtpPeer::received() {
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
}

std::vector<int16_t> RtpPeer::wait_received(size_t from, size_t samples) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (received().size() < from + samples && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<int16_t> all = received();
    // With 2000 samples kept and 1600 wanted, start is 400. The comparison keeps the unsigned
    // subtraction from wrapping when fewer have arrived.
    const size_t start = all.size() > samples ? all.size() - samples : 0;
    return std::vector<int16_t>(all.begin() + static_cast<ptrdiff_t>(start), all.end());
}

size_t RtpPeer::count_arriving(std::chrono::milliseconds window) {
    const size_t before = packets();
    std::this_thread::sleep_for(window);
    return packets() - before;
}

void RtpPeer::run() {
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
        // Counted from the previous deadline, not from now, so a late wake-up does not add up over
        // the packets.
        next += packet_interval;
        send_packet();
        while (!stop_ && std::chrono::steady_clock::now() < next) {
            pollfd wait{fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                next - std::chrono::steady_clock::now());
            // A negative timeout would make poll() block without limit, hence the floor of 0.
            poll(&wait, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
            receive_all();
        }
    }
}

void RtpPeer::send_packet() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!sending_) {
        return;
    }
    uint8_t packet[header_size + samples_per_packet] = {0x80, 0};
    const uint16_t sequence = htons(sequence_++);
    const uint32_t timestamp = htonl(timestamp_);
    const uint32_t ssrc = htonl(0x5eed);
    std::memcpy(packet + 2, &sequence, 2);
    std::memcpy(packet + 4, &timestamp, 4);
    std::memcpy(packet + 8, &ssrc, 4);
    for (int i = 0; i < samples_per_packet; ++i) {
        packet[header_size + i] =
            linear_to_ulaw(static_cast<int16_t>(std::lround(16000 * std::sin(phase_))));
        // The phase carries over to the next packet, which keeps the tone free of jumps at packet
        // borders.
        phase_ += step_;
    }
    timestamp_ += samples_per_packet;
    sendto(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&target_), sizeof target_);
}

void RtpPeer::receive_all() {
    uint8_t packet[2048];
    for (;;) {
        const ssize_t length = recv(fd_, packet, sizeof packet, 0);
        if (length < 0) {
            return;
        }
        std::lock_guard<std::mutex> guard(lock_);
        ++packets_;
        // The mask drops the marker bit, leaving the payload type, where 0 is PCMU. Other packets
        // are still counted.
        if (length > header_size && (packet[1] & 0x7f) == 0) {
            for (ssize_t i = header_size; i < length; ++i) {
                received_.push_back(ulaw_to_linear(packet[i]));
            }
        }
    }
}

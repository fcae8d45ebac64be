/*
 * A background thread polls one non-blocking UDP socket and answers each RTP packet it accepts
 * with a full packet of the pattern, while it counts how much of that pattern the incoming payload
 * carries. The constructor binds the socket before it starts the thread, and the destructor joins
 * the thread before it closes the socket. A test reads the results from its own thread through
 * streams() and echoed(), which share the maps with the receiving thread under lock_.
 */
#include "tests/integration/cluster/echo_probe.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "tests/fixtures/ports.h"

namespace {

constexpr size_t header_size = 12;
constexpr size_t payload_size = 160;  // 20 ms of PCMU
constexpr uint8_t pcmu = 0;
// A loud PCMU code that decoding and encoding again give back unchanged.
constexpr uint8_t pattern = 0x9b;
constexpr uint32_t probe_ssrc = 0x0ec40ec4;

uint32_t read32(const uint8_t *at) {
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | at[3];
}

void write32(uint8_t *at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

}  // namespace

EchoProbe::EchoProbe(const std::string &address) {
    fd_ = sip_test::bind_free_udp(address, SOCK_NONBLOCK, &port_);
    thread_ = std::thread([this] { run(); });
}

EchoProbe::~EchoProbe() {
    stop_ = true;
    thread_.join();
    close(fd_);
}

size_t EchoProbe::streams() {
    std::lock_guard<std::mutex> guard(lock_);
    return streams_.size();
}

size_t EchoProbe::echoed() {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<size_t>(std::count_if(
        streams_.begin(), streams_.end(), [](const auto &entry) { return entry.second.echoed; }));
}

void EchoProbe::run() {
    std::vector<uint8_t> packet(2048);
    while (!stop_) {
        pollfd wait{fd_, POLLIN, 0};
        // The 50 ms limit bounds how long the destructor waits in join, since stop_ is read only
        // between polls.
        if (poll(&wait, 1, 50) <= 0) {
            continue;
        }
        sockaddr_in source{};
        socklen_t length = sizeof source;
        const ssize_t size = recvfrom(fd_, packet.data(), packet.size(), 0,
                                      reinterpret_cast<sockaddr *>(&source), &length);
        // The comparison is signed so that a failed recvfrom, which returns -1, is dropped along
        // with packets too short for a header.
        if (size >= static_cast<ssize_t>(header_size)) {
            handle(packet.data(), static_cast<size_t>(size), source);
        }
    }
}

void EchoProbe::handle(const uint8_t *packet, size_t size, const sockaddr_in &source) {
    // The low four bits count 4-byte CSRCs: a first byte of 0x82 puts the payload at 12 + 8 = 20.
    const size_t payload_at = header_size + 4 * (packet[0] & 0x0f);  // after the CSRCs
    if ((packet[0] >> 6) != 2 || size < payload_at) {
        return;
    }
    const size_t same =
        static_cast<size_t>(std::count(packet + payload_at, packet + size, pattern));
    const uint32_t address = ntohl(source.sin_addr.s_addr);
    const uint16_t port = ntohs(source.sin_port);
    uint8_t reply[header_size + payload_size];
    {
        std::lock_guard<std::mutex> guard(lock_);
        Stream &stream = streams_[{address, port, read32(packet + 8)}];
        // 80 pattern bytes are enough, and a later packet without them does not clear the flag.
        stream.echoed = stream.echoed || same >= payload_size / 2;
        // Keyed without the SSRC, so a later call from the same address and port continues the
        // numbering.
        Reply &sent = replies_[{address, port}];
        reply[0] = 0x80;
        reply[1] = pcmu;
        reply[2] = static_cast<uint8_t>(sent.sequence >> 8);
        reply[3] = static_cast<uint8_t>(sent.sequence);
        write32(reply + 4, sent.timestamp);
        write32(reply + 8, probe_ssrc);
        ++sent.sequence;
        // PCMU has one byte per sample, so the timestamp advances by 160 per packet.
        sent.timestamp += payload_size;
    }
    std::fill(reply + header_size, reply + sizeof reply, pattern);
    sendto(fd_, reply, sizeof reply, 0, reinterpret_cast<const sockaddr *>(&source), sizeof source);
}

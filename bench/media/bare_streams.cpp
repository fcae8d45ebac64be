/*
 * Runs pairs of plain UDP streams on loopback and has their timing and losses measured. The
 * calling thread builds and connects all streams, then starts the threads, either one per stream
 * or a few that share the streams in slices. Each stream is touched by a single thread, so its
 * sequence and due time need no lock; the stop flag is what all threads share. After the
 * measurement the flag is set and the threads are joined before the row is printed and the streams
 * are destroyed.
 */
#include "bench/media/bare_streams.h"

#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "bench/media/stream_probe.h"
#include "media/rtp_session.h"
#include "platform/call_audio.h"

namespace media_bench {

namespace {

constexpr auto frame = std::chrono::milliseconds(20);
constexpr auto pool_tick = std::chrono::milliseconds(1);
constexpr size_t packet_size = 12 + 160;  // an RTP header and 20 ms of PCMU

struct Socket {
    // Port 0 lets the system choose a free port. Non-blocking, so that a read of an empty socket
    // returns at once instead of stalling the turn.
    Socket() : fd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    ~Socket() { close(fd); }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    // The peer's port is known only after its bind, so it is asked for here. Once connected, the
    // socket can send without an address and takes datagrams from that peer alone.
    void connect_to(const Socket &peer) const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(peer.fd, reinterpret_cast<sockaddr *>(&address), &length);
        connect(fd, reinterpret_cast<sockaddr *>(&address), length);
    }

    const int fd;
};

struct BareStream {
    BareStream(int seconds, Clock::time_point due) : probe(seconds), due(due) {}

    Socket rtp, rtcp;
    StreamProbe probe;
    uint16_t sequence = 0;
    Clock::time_point due;  // of the next turn
};

// As the host's pacing: a stream that fell too far behind starts again from now.
Clock::time_point next_due(Clock::time_point due, Clock::time_point now) {
    // Within the allowed lag the next turn counts from the due time, so lateness does not add up:
    // due at 100 ms and run slightly late, the next is still due at 120 ms.
    return (now > due + VORN_CallAudio::max_lag ? now : due) + frame;
}

void turn(BareStream &stream) {
    unsigned char packet[packet_size] = {0x80, 0};  // RTP version 2, payload 0
    // High byte first, as RTP requires: 258 is sent as 1, 2. After 65535 the number wraps to 0.
    packet[2] = static_cast<unsigned char>(stream.sequence >> 8);
    packet[3] = static_cast<unsigned char>(stream.sequence);
    ++stream.sequence;
    send(stream.rtp.fd, packet, sizeof packet, 0);
    stream.probe.sent(Clock::now());
    unsigned char arrived[1500];
    // Ends when recv returns a negative value, as it does on an empty socket; a datagram of length
    // 0 does not end it.
    for (ssize_t length; (length = recv(stream.rtp.fd, arrived, sizeof arrived, 0)) >= 0;) {
        stream.probe.received(arrived, static_cast<size_t>(length));
    }
    // Nothing here sends to this socket: the read is made for its cost and its result is ignored.
    recv(stream.rtcp.fd, arrived, sizeof arrived, 0);
}

void run_stream(BareStream &stream, const std::atomic<bool> &stop) {
    // Timer slack belongs to a thread, so each thread sets its own.
    prctl(PR_SET_TIMERSLACK, VORN_Driver_SIP_RTP::timer_slack_ns);
    while (!stop) {
        std::this_thread::sleep_until(stream.due);
        const Clock::time_point now = Clock::now();
        stream.due = next_due(stream.due, now);
        turn(stream);
    }
}

void run_pool(std::span<const std::unique_ptr<BareStream>> streams, const std::atomic<bool> &stop) {
    prctl(PR_SET_TIMERSLACK, VORN_Driver_SIP_RTP::timer_slack_ns);
    // Ticks advance from the previous tick, not from the present time: after a pass longer than 1
    // ms the next sleeps return at once until the ticks have caught up.
    for (Clock::time_point tick = Clock::now(); !stop; tick += pool_tick) {
        std::this_thread::sleep_until(tick);
        const Clock::time_point now = Clock::now();
        for (const std::unique_ptr<BareStream> &stream : streams) {
            if (stream->due <= now) {
                stream->due = next_due(stream->due, now);
                turn(*stream);
            }
        }
    }
}

}  // namespace

void run_bare(BareKind kind, const std::string &name, int pairs, int seconds, int cores) {
    const size_t count = 2 * static_cast<size_t>(pairs);
    // The streams start spread over a frame, as calls do that began at different times.
    const Clock::time_point start = Clock::now();
    std::vector<std::unique_ptr<BareStream>> streams;
    std::vector<const StreamProbe *> probes;
    for (size_t i = 0; i < count; ++i) {
        // With four streams the offsets are 0, 5, 10 and 15 ms.
        const auto offset = std::chrono::microseconds(frame) * static_cast<int64_t>(i) /
                            static_cast<int64_t>(count);
        streams.push_back(std::make_unique<BareStream>(seconds, start + offset));
        // The pointer stays good while the vector grows, because each stream has its own heap
        // allocation.
        probes.push_back(&streams.back()->probe);
    }
    for (size_t i = 0; i < count; i += 2) {
        streams[i]->rtp.connect_to(streams[i + 1]->rtp);
        streams[i + 1]->rtp.connect_to(streams[i]->rtp);
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    if (kind == BareKind::thread_per_stream) {
        for (const std::unique_ptr<BareStream> &stream : streams) {
            threads.emplace_back(run_stream, std::ref(*stream), std::cref(stop));
        }
    } else {
        // hardware_concurrency may return 0 when the count is unknown, hence at least one worker.
        const size_t workers = cores > 0 ? static_cast<size_t>(cores)
                                         : std::max(1u, std::thread::hardware_concurrency());
        for (size_t w = 0; w < workers; ++w) {
            // Slices meet without gap or overlap, even when the division leaves a remainder: 10
            // streams on 4 workers give 0-2, 2-5, 5-7 and 7-10, the end excluded.
            const size_t first = count * w / workers;
            const size_t last = count * (w + 1) / workers;
            threads.emplace_back(
                run_pool,
                std::span<const std::unique_ptr<BareStream>>(streams.data() + first, last - first),
                std::cref(stop));
        }
    }
    const Window window = measure(probes, seconds);
    // Set before any join, since the threads loop until they see it.
    stop = true;
    for (std::thread &thread : threads) {
        thread.join();
    }
    print_row(name, pairs, cores, probes, window, false);
}

}  // namespace media_bench

// What the media benchmark measures of each stream, and the table it prints. A stream's probe
// is written by the one thread that sends and receives the stream, without a lock, and read by
// the benchmark's thread at the edges of the measured window: a reader that had to wait for a
// session's lock would wait for ever once the streams saturate the cores.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace media_bench {

using Clock = std::chrono::steady_clock;
constexpr double frame_ms = 20;
constexpr auto warm_up = std::chrono::seconds(2);

class StreamProbe {
  public:
    // Keeps the send times of a run measured for `seconds`, with room to spare.
    explicit StreamProbe(int seconds);

    void sent(Clock::time_point at);
    // The receiver's counts so far, as the RTP library keeps them.
    void counted(uint64_t received, uint64_t lost, uint64_t late);
    // Or an RTP packet as it arrives, its sequence number telling the packets lost; packets too
    // short for an RTP header are ignored.
    void received(const unsigned char *packet, size_t length);

    struct Counts {
        uint64_t sent = 0;
        uint64_t received = 0;
        uint64_t lost = 0;
        uint64_t late = 0;
    };
    Counts counts() const;
    // Once the stream's thread has ended.
    const std::vector<Clock::time_point> &times() const { return send_times; }

  private:
    std::vector<Clock::time_point> send_times;
    std::atomic<uint64_t> sends{0};
    std::atomic<uint64_t> packets{0};
    std::atomic<uint64_t> gaps{0};
    std::atomic<uint64_t> refused{0};
    // The sequence number expected next, extended past its wraps; -1 before the first packet.
    int64_t next_sequence = -1;
};

// The measured window of a run: the streams' counts at its edges and the CPU the process used
// within it.
struct Window {
    Clock::time_point start, end;
    std::vector<StreamProbe::Counts> before, after;
    double cpu_seconds = 0;
};

// Waits out the warm-up of streams that run, then measures them for `seconds`.
Window measure(const std::vector<const StreamProbe *> &probes, int seconds);

void print_header(int seconds);
// One row; `late` tells whether the streams count the packets that came too late.
void print_row(const std::string &name, int pairs, int cores,
               const std::vector<const StreamProbe *> &probes, const Window &window, bool late);

}  // namespace media_bench

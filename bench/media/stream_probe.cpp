/*
 * Keeps running totals for each stream in atomics and turns two readings of them into one table
 * row. The totals are cumulative, so the window's share is the difference between its edges:
 * measure() takes both readings and print_row() subtracts them by position, which means both need
 * the same probes in the same order. Send times sit in a plain vector, so print_row() may run only
 * after the sending threads have ended.
 */
#include "bench/media/stream_probe.h"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

namespace media_bench {

StreamProbe::StreamProbe(int seconds) {
    // Room for one send every 20 ms over the warm-up, the window and 3 s more: 10 measured seconds
    // make 15 s, so 750 entries.
    const auto run = warm_up + std::chrono::seconds(seconds + 3);
    send_times.reserve(
        static_cast<size_t>(std::chrono::duration<double, std::milli>(run).count() / frame_ms));
}

void StreamProbe::sent(Clock::time_point at) {
    // Staying within the reserved room keeps a send from stalling on a reallocation. Once it is
    // full, further times are dropped while the count below goes on.
    if (send_times.size() < send_times.capacity()) {
        send_times.push_back(at);
    }
    // A separate load and store lose no increment only because a single thread writes; a second
    // writer would need fetch_add.
    sends.store(sends.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void StreamProbe::counted(uint64_t received, uint64_t lost, uint64_t late) {
    // These totals overwrite what is stored, so a stream reports through this method or through
    // received(), not both.
    packets.store(received, std::memory_order_relaxed);
    gaps.store(lost, std::memory_order_relaxed);
    refused.store(late, std::memory_order_relaxed);
}

void StreamProbe::received(const unsigned char *packet, size_t length) {
    constexpr size_t rtp_header = 12;
    if (length < rtp_header) {
        return;
    }
    const uint16_t sequence = static_cast<uint16_t>(packet[2] << 8 | packet[3]);
    // The nearest number with these low 16 bits: a step back is a late packet, not a wrap.
    const int64_t step =
        next_sequence < 0 ? 0
                          : static_cast<int16_t>(sequence - static_cast<uint16_t>(next_sequence));
    // With 65535 expected and 1 arriving, the 16-bit difference is 2: numbers 65535 and 0 count as
    // lost and 65538 is expected next. A negative step changes neither the gaps nor the expected
    // number.
    if (step >= 0) {
        gaps.store(gaps.load(std::memory_order_relaxed) + static_cast<uint64_t>(step),
                   std::memory_order_relaxed);
        next_sequence = (next_sequence < 0 ? sequence : next_sequence + step) + 1;
    }
    packets.store(packets.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

StreamProbe::Counts StreamProbe::counts() const {
    // Four separate loads, not one snapshot: a packet handled in between may show in one count and
    // not yet in another.
    return {sends.load(std::memory_order_relaxed), packets.load(std::memory_order_relaxed),
            gaps.load(std::memory_order_relaxed), refused.load(std::memory_order_relaxed)};
}

namespace {

// The process's CPU time so far, user and system.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::vector<StreamProbe::Counts> all_counts(const std::vector<const StreamProbe *> &probes) {
    std::vector<StreamProbe::Counts> counts;
    counts.reserve(probes.size());
    for (const StreamProbe *probe : probes) {
        counts.push_back(probe->counts());
    }
    return counts;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
    std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(at), values.end());
    return values[at];
}

}  // namespace

Window measure(const std::vector<const StreamProbe *> &probes, int seconds) {
    std::this_thread::sleep_for(warm_up);
    Window window;
    // The counts are read first and, at the end, last, so that copying them falls into neither the
    // CPU time nor the elapsed time.
    window.before = all_counts(probes);
    const double cpu_before = cpu_seconds();
    window.start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    window.end = Clock::now();
    window.cpu_seconds = cpu_seconds() - cpu_before;
    window.after = all_counts(probes);
    return window;
}

void print_header(int seconds) {
    std::printf("RTP streams on loopback, %d s measured after %lld s of warm-up\n", seconds,
                static_cast<long long>(warm_up.count()));
    std::printf("%6s %9s %6s %11s %8s %8s %7s %8s %8s %10s %9s %9s\n", "codec", "each way", "cores",
                "received", "lost", "lost %", "late", "p99 dev", "max dev", "CPU/strm %", "CPU/pkt",
                "CPU cores");
    std::printf("%6s %9s %6s %11s %8s %8s %7s %8s %8s %10s %9s %9s\n", "", "", "", "packets",
                "packets", "", "packets", "ms", "ms", "of a core", "us", "used");
}

void print_row(const std::string &name, int pairs, int cores,
               const std::vector<const StreamProbe *> &probes, const Window &window, bool late) {
    StreamProbe::Counts total;
    for (size_t i = 0; i < probes.size(); ++i) {
        const StreamProbe::Counts &before = window.before[i];
        const StreamProbe::Counts &after = window.after[i];
        total.sent += after.sent - before.sent;
        total.received += after.received - before.received;
        total.lost += after.lost - before.lost;
        total.late += after.late - before.late;
    }
    std::vector<double> deviations;
    for (const StreamProbe *probe : probes) {
        const std::vector<Clock::time_point> &times = probe->times();
        for (size_t i = 1; i < times.size(); ++i) {
            // Both sends must lie inside the window, which leaves out the intervals that cross an
            // edge.
            if (times[i - 1] >= window.start && times[i] <= window.end) {
                const double interval =
                    std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count();
                deviations.push_back(std::abs(interval - frame_ms));
            }
        }
    }
    const double elapsed = std::chrono::duration<double>(window.end - window.start).count();
    const double expected = static_cast<double>(total.received + total.lost);
    const std::string late_text = late ? std::to_string(total.late) : "-";
    // The CPU time is the whole process's, shared out evenly: 2 CPU seconds in a 10 s window with
    // 4 probes are 0.2 cores, or 5 % of a core per stream, and over 2000 packets sent they are
    // 1000 us each.
    std::printf("%6s %9d %6d %11llu %8llu %8.4f %7s %8.3f %8.3f %10.4f %9.2f %9.3f\n", name.c_str(),
                pairs, cores, static_cast<unsigned long long>(total.received),
                static_cast<unsigned long long>(total.lost),
                expected > 0 ? 100.0 * static_cast<double>(total.lost) / expected : 0.0,
                late_text.c_str(), percentile(deviations, 0.99), percentile(deviations, 1.0),
                100.0 * window.cpu_seconds / elapsed / static_cast<double>(probes.size()),
                total.sent > 0 ? 1e6 * window.cpu_seconds / static_cast<double>(total.sent) : 0.0,
                window.cpu_seconds / elapsed);
    std::fflush(stdout);
}

}  // namespace media_bench

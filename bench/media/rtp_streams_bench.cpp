// N calls' RTP objects streaming to N others on loopback, both ways, each paced by its host
// call as in a real call, for each codec in turn: packets lost, the deviation of each stream's
// send interval from 20 ms, and the CPU a stream costs, PCMU's first as the measure of the
// others. The calls play a tone each (600 Hz one way, 1 kHz the other): the compressing codecs
// work harder on a signal than on silence, and the host's tone costs every codec the same.
// Prints a table; asserts nothing.
//
// Usage: rtp_streams_bench [--seconds S] [--cores K] [--codecs C,...] [N ...]
//   S: measured seconds per run (default 30), after 2 s of warm-up;
//   K: CPUs the process is pinned to (default 2; 0 leaves it unpinned);
//   C: the codecs, by plug-in name (default pcmu,g722,opus,gsm,g729,speex);
//   N: streams each way (default 10 100 500).
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/media/media_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto warm_up = std::chrono::seconds(2);
constexpr double frame_ms = 20;

// Send times of one stream, taken by a transport modifier on the audio thread as each RTP
// packet leaves. Only that thread writes; the bench reads once the thread has been joined.
struct SendTimes {
    explicit SendTimes(size_t capacity) { times.reserve(capacity); }
    std::vector<Clock::time_point> times;
};

int stamp_send(RtpTransportModifier *modifier, mblk_t *message) {
    auto *send_times = static_cast<SendTimes *>(modifier->data);
    if (send_times->times.size() < send_times->times.capacity()) {
        send_times->times.push_back(Clock::now());
    }
    return static_cast<int>(msgdsize(message));
}

int pass_received(RtpTransportModifier *, mblk_t *message) {
    return static_cast<int>(msgdsize(message));
}

void watch_sends(VORN_Driver_SIP_RTP *rtp, SendTimes *send_times) {
    auto *modifier = new RtpTransportModifier{};
    modifier->data = send_times;
    modifier->t_process_on_send = stamp_send;
    modifier->t_process_on_receive = pass_received;
    modifier->t_destroy = [](RtpTransportModifier *self) { delete self; };  // with the session
    RtpTransport *rtp_transport = nullptr;
    RtpTransport *rtcp_transport = nullptr;
    rtp_session_get_transports(rtp->session.get(), &rtp_transport, &rtcp_transport);
    meta_rtp_transport_append_modifier(rtp_transport, modifier);
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Counters {
    uint64_t received = 0;
    int64_t lost = 0;  // gaps in the sequence numbers
    uint64_t late = 0;
};

Counters receive_counters(const std::vector<VORN_Driver_SIP_RTP *> &streams) {
    Counters total;
    for (VORN_Driver_SIP_RTP *rtp : streams) {
        const rtp_stats_t counted = stats(rtp);
        total.received += counted.packet_recv;
        total.lost += counted.cum_packet_loss;
        total.late += counted.outoftime + counted.discarded;
    }
    return total;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
    std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(at), values.end());
    return values[at];
}

// The payload item of each codec the bench knows, by plug-in name.
const PayloadItem codecs[] = {{"pcmu", "8000"},  {"pcma", "8000"}, {"g722", "8000"},
                              {"opus", "48000"}, {"gsm", "8000"},  {"g729", "8000"},
                              {"speex", "16000"}};

const PayloadItem *find_codec(const std::string &name) {
    for (const PayloadItem &item : codecs) {
        if (item.name == name) {
            return &item;
        }
    }
    return nullptr;
}

void run(const PayloadItem &codec, int pairs, int seconds, int cores) {
    MediaDriver media(rtp_config({codec}));
    const size_t capacity = static_cast<size_t>(seconds + 5) * 60;
    std::vector<std::unique_ptr<MediaPair>> calls;
    std::vector<std::unique_ptr<SendTimes>> send_times;
    std::vector<VORN_Driver_SIP_RTP *> streams;
    for (int i = 0; i < pairs; ++i) {
        auto pair = std::make_unique<MediaPair>(media, "sendrecv", std::to_string(i));
        pair->call_a->audio().play_tone(600, 0.5);
        pair->call_b->audio().play_tone(1000, 0.5);
        for (VORN_Driver_SIP_RTP *rtp : {pair->a, pair->b}) {
            send_times.push_back(std::make_unique<SendTimes>(capacity));
            watch_sends(rtp, send_times.back().get());
            streams.push_back(rtp);
        }
        calls.push_back(std::move(pair));
    }
    for (auto &pair : calls) {
        pair->start();
    }

    std::this_thread::sleep_for(warm_up);
    const Counters before = receive_counters(streams);
    const double cpu_before = cpu_seconds();
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Clock::time_point end = Clock::now();
    const double cpu_used = cpu_seconds() - cpu_before;
    const Counters after = receive_counters(streams);

    // Ask every thread to end before joining any, so that the joins do not wait in turn.
    for (VORN_Driver_SIP_RTP *rtp : streams) {
        rtp->stop = true;
    }
    for (auto &pair : calls) {
        pair->a->audio_stop();
        pair->b->audio_stop();
    }

    std::vector<double> deviations;
    for (const auto &stream : send_times) {
        const std::vector<Clock::time_point> &times = stream->times;
        for (size_t i = 1; i < times.size(); ++i) {
            if (times[i - 1] >= start && times[i] <= end) {
                const double interval =
                    std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count();
                deviations.push_back(std::abs(interval - frame_ms));
            }
        }
    }
    const uint64_t received = after.received - before.received;
    const int64_t lost = after.lost - before.lost;
    const double elapsed = std::chrono::duration<double>(end - start).count();
    const double expected = static_cast<double>(received + std::max<int64_t>(lost, 0));
    std::printf("%6s %9d %6d %11llu %8lld %8.4f %7llu %10.3f %10.3f %10.3f %9.3f\n",
                codec.name.c_str(), pairs, cores, static_cast<unsigned long long>(received),
                static_cast<long long>(lost), expected > 0 ? 100.0 * lost / expected : 0.0,
                static_cast<unsigned long long>(after.late - before.late),
                percentile(deviations, 0.99), percentile(deviations, 1.0),
                100.0 * cpu_used / elapsed / streams.size(), cpu_used / elapsed);
    std::fflush(stdout);
}

// Pins the process to its first `cores` allowed CPUs; threads started later inherit it.
void pin(int cores) {
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    }
    sched_setaffinity(0, sizeof chosen, &chosen);
}

}  // namespace

int main(int argc, char **argv) {
    int seconds = 30;
    int cores = 2;
    std::string codec_names = "pcmu,g722,opus,gsm,g729,speex";
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--cores") == 0 && i + 1 < argc) {
            cores = std::max(0, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--codecs") == 0 && i + 1 < argc) {
            codec_names = argv[++i];
        } else {
            sizes.push_back(std::max(1, std::atoi(argv[i])));
        }
    }
    if (sizes.empty()) {
        sizes = {10, 100, 500};
    }
    std::vector<const PayloadItem *> chosen;
    for (size_t start = 0; start <= codec_names.size();) {
        const size_t comma = std::min(codec_names.find(',', start), codec_names.size());
        const std::string name = codec_names.substr(start, comma - start);
        const PayloadItem *codec = find_codec(name);
        if (codec == nullptr) {
            std::fprintf(stderr, "unknown codec '%s'\n", name.c_str());
            return 2;
        }
        chosen.push_back(codec);
        start = comma + 1;
    }
    if (cores > 0) {
        pin(cores);
    }
    ortp_set_log_level_mask(nullptr, ORTP_WARNING | ORTP_ERROR | ORTP_FATAL);
    // Two sockets per session, two sessions per call.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    std::printf("RTP streams on loopback, %d s measured after %lld s of warm-up\n", seconds,
                static_cast<long long>(warm_up.count()));
    std::printf("%6s %9s %6s %11s %8s %8s %7s %10s %10s %10s %9s\n", "codec", "each way", "cores",
                "received", "lost", "lost %", "late", "p99 dev", "max dev", "CPU/strm %",
                "CPU cores");
    std::printf("%6s %9s %6s %11s %8s %8s %7s %10s %10s %10s %9s\n", "", "", "", "packets",
                "packets", "", "packets", "ms", "ms", "of a core", "used");
    for (const PayloadItem *codec : chosen) {
        for (int pairs : sizes) {
            run(*codec, pairs, seconds, cores);
        }
    }
    return 0;
}

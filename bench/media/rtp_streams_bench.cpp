// N calls' RTP objects streaming to N others on loopback, both ways, each paced by its host
// call as in a real call, for each codec in turn: packets lost, the deviation of each stream's
// send interval from 20 ms, and the CPU a stream costs, PCMU's first as the measure of the
// others. The calls play a tone each (600 Hz one way, 1 kHz the other): the compressing codecs
// work harder on a signal than on silence, and the host's tone costs every codec the same.
// Beside them, the floor of the same streams without any audio work (bare_streams.h): "bare"
// with a thread per stream as the driver has, "pooled" with one thread per core.
// Prints a table; asserts nothing.
//
// Usage: rtp_streams_bench [--seconds S] [--cores K] [--codecs C,...] [N ...]
//   S: measured seconds per run (default 30), after 2 s of warm-up;
//   K: CPUs the process is pinned to (default 2; 0 leaves it unpinned);
//   C: the codecs, by plug-in name, and the floors "bare" and "pooled" (default
//      bare,pooled,pcmu,g722,opus,gsm,g729,speex);
//   N: streams each way (default 100 500 1000).
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/media/bare_streams.h"
#include "bench/media/stream_probe.h"
#include "tests/unit/media/media_fixture.h"

namespace {

using media_bench::StreamProbe;

// A probe sees each RTP packet of its stream leave through a transport modifier, on the
// audio thread with session_lock held, and takes the receiver's counts then: the library's
// receive does not pass through the modifiers.
int probe_send(RtpTransportModifier *modifier, mblk_t *message) {
    auto *probe = static_cast<StreamProbe *>(modifier->data);
    probe->sent(media_bench::Clock::now());
    const rtp_stats_t *counted = rtp_session_get_stats(modifier->session);
    probe->counted(counted->packet_recv,
                   static_cast<uint64_t>(std::max<int64_t>(0, counted->cum_packet_loss)),
                   counted->outoftime + counted->discarded);
    return static_cast<int>(msgdsize(message));
}

int pass_received(RtpTransportModifier *, mblk_t *message) {
    return static_cast<int>(msgdsize(message));
}

void watch(VORN_Driver_SIP_RTP *rtp, StreamProbe *probe) {
    auto *modifier = new RtpTransportModifier{};
    modifier->data = probe;
    modifier->t_process_on_send = probe_send;
    modifier->t_process_on_receive = pass_received;
    modifier->t_destroy = [](RtpTransportModifier *self) { delete self; };  // with the session
    RtpTransport *rtp_transport = nullptr;
    RtpTransport *rtcp_transport = nullptr;
    rtp_session_get_transports(rtp->session.get(), &rtp_transport, &rtcp_transport);
    meta_rtp_transport_append_modifier(rtp_transport, modifier);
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
    std::vector<std::unique_ptr<StreamProbe>> probes;  // outlive the sessions that feed them
    std::vector<const StreamProbe *> watched;
    MediaDriver media(rtp_config({codec}));
    std::vector<std::unique_ptr<MediaPair>> calls;
    std::vector<VORN_Driver_SIP_RTP *> streams;
    for (int i = 0; i < pairs; ++i) {
        auto pair = std::make_unique<MediaPair>(media, "sendrecv", std::to_string(i));
        pair->call_a->audio().play_tone(600, 0.5);
        pair->call_b->audio().play_tone(1000, 0.5);
        for (VORN_Driver_SIP_RTP *rtp : {pair->a, pair->b}) {
            probes.push_back(std::make_unique<StreamProbe>(seconds));
            watch(rtp, probes.back().get());
            watched.push_back(probes.back().get());
            streams.push_back(rtp);
        }
        calls.push_back(std::move(pair));
    }
    for (auto &pair : calls) {
        pair->start();
    }
    const media_bench::Window window = media_bench::measure(watched, seconds);

    // Ask every thread to end before joining any, so that the joins do not wait in turn.
    for (VORN_Driver_SIP_RTP *rtp : streams) {
        rtp->stop = true;
    }
    for (auto &pair : calls) {
        pair->a->audio_stop();
        pair->b->audio_stop();
    }
    media_bench::print_row(codec.name, pairs, cores, watched, window, true);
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

// A kind of row: the streams of a codec, or a floor without one.
struct Row {
    std::string name;
    const PayloadItem *codec;  // null for a floor
    media_bench::BareKind floor;
};

bool find_row(const std::string &name, Row *row) {
    if (name == "bare" || name == "pooled") {
        *row = {name, nullptr,
                name == "bare" ? media_bench::BareKind::thread_per_stream
                               : media_bench::BareKind::pooled};
        return true;
    }
    const PayloadItem *codec = find_codec(name);
    *row = {name, codec, media_bench::BareKind::thread_per_stream};
    return codec != nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    int seconds = 30;
    int cores = 2;
    std::string names = "bare,pooled,pcmu,g722,opus,gsm,g729,speex";
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--cores") == 0 && i + 1 < argc) {
            cores = std::max(0, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--codecs") == 0 && i + 1 < argc) {
            names = argv[++i];
        } else {
            sizes.push_back(std::max(1, std::atoi(argv[i])));
        }
    }
    if (sizes.empty()) {
        sizes = {100, 500, 1000};
    }
    std::vector<Row> rows;
    for (size_t start = 0; start <= names.size();) {
        const size_t comma = std::min(names.find(',', start), names.size());
        const std::string name = names.substr(start, comma - start);
        Row row;
        if (!find_row(name, &row)) {
            std::fprintf(stderr, "unknown codec '%s'\n", name.c_str());
            return 2;
        }
        rows.push_back(row);
        start = comma + 1;
    }
    if (cores > 0) {
        pin(cores);
    }
    // Streams past saturation fill the log with warnings the table counts anyway, and the
    // port draws with errors for ports in use.
    ortp_set_log_level_mask(nullptr, ORTP_FATAL);
    // Two sockets per session, two sessions per call.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    media_bench::print_header(seconds);
    for (const Row &row : rows) {
        for (int pairs : sizes) {
            if (row.codec != nullptr) {
                run(*row.codec, pairs, seconds, cores);
            } else {
                media_bench::run_bare(row.floor, row.name, pairs, seconds, cores);
            }
        }
    }
    return 0;
}

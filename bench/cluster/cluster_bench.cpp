// Kamailio in front of one and of two vorn-host instances (examples/cluster, set up as in
// tests/fixtures/cluster.h), sipp as the phones: calls set up a second, and calls held at once
// with RTP both ways (each instance echoes, the phones' probe answers every packet), with the
// ratio of two instances to one; beside them, calls set up a second through the same Kamailio
// to sipp's own answering scenario in the instances' place (the peer, which sends no RTP).
// Each instance is pinned to CPUs of its own, as if it had a machine of its own. Prints a
// table; asserts nothing.
//
// Usage: cluster_bench [--setup-calls N] [--most-held M] [--cores K]
//   N: calls of each set-up run (default 3000), as fast as they go with at most 20 per
//      instance under way at once, each ended as soon as it is answered;
//   M: the most calls held at once per instance (default 2000), opened at 40 a second per
//      instance; the run stops earlier once fewer than 99% of the calls get their audio (90%
//      of their packets) in two windows of 2 s running;
//   K: CPUs per instance (default 2): instance i on CPUs i*K to i*K+K-1, Kamailio's workers on
//      the four after them; sipp and the probe are not pinned.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/fixtures/cluster.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kamailio_cpus = 4;
constexpr int in_flight_per_instance = 20;
constexpr int opened_per_instance_second = 40;
constexpr auto window = 2s;
// A call gets its audio in a window when 90% of its 50 packets a second arrive.
constexpr double carried_share = 0.9;
constexpr double packets_per_second = 50;
constexpr double enough_calls = 0.99;

struct Settings {
    int setup_calls = 3000;
    int most_held = 2000;
    int cores = 2;
};

struct SetupRate {
    double per_second = 0;
    long failed = 0;
};

std::string cpu_range(int first, int count) {
    return std::to_string(first) + "-" + std::to_string(first + count - 1);
}

sip_test::ClusterOptions options(const Settings &settings, int instances, bool peer) {
    sip_test::ClusterOptions options;
    options.instances = instances;
    options.sipp_instances = peer;
    // A busy instance answers the probes late; it is not to be taken for a dead one here.
    options.probe_interval_s = peer ? 0 : 5;
    options.no_answer_timeout_ms = 10000;
    options.kamailio_workers = 8;
    options.instance_log_level = "warn";
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (cpus >= 2 * settings.cores + kamailio_cpus) {
        for (int index = 0; index < instances; ++index) {
            options.instance_cpus.push_back(cpu_range(index * settings.cores, settings.cores));
        }
        options.kamailio_cpus = cpu_range(2 * settings.cores, kamailio_cpus);
    }
    return options;
}

// The cumulative count of a line of sipp's last screen ("Successful call", "Failed call").
long sipp_count(const std::string &log, const std::string &counter) {
    long count = -1;
    std::ifstream text(log);
    for (std::string line; std::getline(text, line);) {
        if (line.find(counter) != std::string::npos) {
            count = std::atol(line.substr(line.rfind('|') + 1).c_str());
        }
    }
    return count;
}

std::unique_ptr<sip_test::Cluster> started(const sip_test::ClusterOptions &options) {
    auto cluster = std::make_unique<sip_test::Cluster>(options);
    std::string error;
    if (!cluster->start(&error)) {
        std::fprintf(stderr, "the cluster does not start: %s\n", error.c_str());
        cluster.reset();
    }
    return cluster;
}

SetupRate setup_rate(const Settings &settings, int instances, bool peer) {
    std::unique_ptr<sip_test::Cluster> cluster = started(options(settings, instances, peer));
    if (!cluster) {
        return {};
    }
    const auto start = Clock::now();
    sip_test::SippRun run =
        cluster->calls("9000", settings.setup_calls, 100000, 0ms,
                       {"-l", std::to_string(in_flight_per_instance * instances)});
    run.wait(600s);
    const std::chrono::duration<double> seconds = Clock::now() - start;
    const long succeeded = sipp_count(run.log, "Successful call");
    return {succeeded / seconds.count(), sipp_count(run.log, "Failed call")};
}

// The most calls held at once while at least 99% of them got their audio in a window.
size_t most_held(const Settings &settings, int instances) {
    std::unique_ptr<sip_test::Cluster> cluster = started(options(settings, instances, false));
    if (!cluster) {
        return 0;
    }
    const int most = settings.most_held * instances;
    const int rate = opened_per_instance_second * instances;
    const auto ramp = std::chrono::seconds(most / rate + 30);
    sip_test::SippRun run = cluster->calls("9000", most, rate, ramp);
    size_t best = 0;
    int short_windows = 0;
    std::map<sip_test::EchoProbe::StreamKey, size_t> before = cluster->probe.packets();
    for (auto end = Clock::now() + ramp; Clock::now() < end && short_windows < 2;) {
        std::this_thread::sleep_for(window);
        const std::map<sip_test::EchoProbe::StreamKey, size_t> now = cluster->probe.packets();
        size_t carried = 0;
        for (const auto &[stream, packets] : before) {
            carried +=
                now.at(stream) - packets >=
                carried_share * packets_per_second * std::chrono::duration<double>(window).count();
        }
        if (!before.empty() && carried >= enough_calls * static_cast<double>(before.size())) {
            best = std::max(best, before.size());
            short_windows = 0;
        } else if (!before.empty()) {
            ++short_windows;
        }
        if (before.size() >= static_cast<size_t>(most)) {
            break;
        }
        before = now;
    }
    return best;
}

std::string ratio(double two, double one) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", one > 0 ? two / one : 0.0);
    return text;
}

}  // namespace

int main(int argc, char **argv) {
    Settings settings;
    for (int i = 1; i + 1 < argc; i += 2) {
        int *target = std::strcmp(argv[i], "--setup-calls") == 0 ? &settings.setup_calls
                      : std::strcmp(argv[i], "--most-held") == 0 ? &settings.most_held
                      : std::strcmp(argv[i], "--cores") == 0     ? &settings.cores
                                                                 : nullptr;
        if (target == nullptr) {
            std::fprintf(stderr, "usage: %s [--setup-calls N] [--most-held M] [--cores K]\n",
                         argv[0]);
            return 2;
        }
        *target = std::atoi(argv[i + 1]);
    }
    if (sip_test::kamailio_program().empty()) {
        std::fprintf(stderr, "Kamailio is not installed: nothing to measure\n");
        return 1;
    }
    double load = 0;
    getloadavg(&load, 1);

    const SetupRate one = setup_rate(settings, 1, false);
    const SetupRate two = setup_rate(settings, 2, false);
    const SetupRate peer_one = setup_rate(settings, 1, true);
    const SetupRate peer_two = setup_rate(settings, 2, true);
    const size_t held_one = most_held(settings, 1);
    const size_t held_two = most_held(settings, 2);

    std::printf(
        "Kamailio (8 workers) in front of vorn-host instances of %d CPUs each; sipp as "
        "the phones, with digest;\n%d calls a set-up run; load average %.1f at the start\n",
        settings.cores, settings.setup_calls, load);
    std::printf("| behind Kamailio          | set-up calls/s | failed | held with RTP |\n");
    std::printf("|--------------------------|----------------|--------|---------------|\n");
    std::printf("| 1 vorn-host              | %14.1f | %6ld | %13zu |\n", one.per_second,
                one.failed, held_one);
    std::printf("| 2 vorn-host              | %14.1f | %6ld | %13zu |\n", two.per_second,
                two.failed, held_two);
    std::printf("| ratio 2/1                | %14s |        | %13s |\n",
                ratio(two.per_second, one.per_second).c_str(),
                ratio(static_cast<double>(held_two), static_cast<double>(held_one)).c_str());
    std::printf("| 1 sipp answering (peer)  | %14.1f | %6ld | %13s |\n", peer_one.per_second,
                peer_one.failed, "no RTP");
    std::printf("| 2 sipp answering (peer)  | %14.1f | %6ld | %13s |\n", peer_two.per_second,
                peer_two.failed, "no RTP");
    return 0;
}

#!/usr/bin/env python3
"""REGISTER with digest through sipp: vorn-host beside Kamailio's registrar (one worker, location
table in memory) measured in the same run. Prints tables; asserts nothing.

1. 1,000 agents: answered flows per second (REGISTER, 401, REGISTER with digest, 200) at each
   offered rate, for both, and vorn-host's rate as a ratio of Kamailio's.
2. p99 answer time of each REGISTER at half vorn-host's peak rate, for both.
3. 100,000 agents, each registered once (100,000 bindings), then a sustained load: answered
   flows per second, how far the dump lags behind an answered REGISTER (a probe agent registers
   a new key every second; the lag is the time from its 200 to the first renamed dump holding
   it), and resident memory per binding.

Usage: run_bench.py [--build DIR] [--rates 1000,2000,...] [--seconds N] [--sustain N]
                    [--interval MS] [--skip-large]
"""
import argparse
import csv
import glob
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PASSWORD = "pw"
AUTH_USER = "bench"  # each agent's "authuser": the name sipp presents for every agent
PHONE_IP = "127.0.0.2"
PROBE_IP = "127.0.0.5"  # a trusted agent: its REGISTERs need no digest round
MODULES = "/usr/lib/x86_64-linux-gnu/kamailio/modules/"


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_text(path, text, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(path, errors="replace") as f:
            if text in f.read():
                return True
        time.sleep(0.05)
    return False


def stop_console_host(process, timeout):
    """Ends vorn-host as its console's end of input does (a quit), killing it past `timeout`."""
    try:
        process.stdin.close()
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def stop_process_group(process, timeout):
    """SIGTERM to the process group a program was started in, SIGKILL past `timeout`."""
    os.killpg(process.pid, signal.SIGTERM)
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def wait_for_answer(port, timeout):
    """Until something answers an OPTIONS on 127.0.0.1:port."""
    probe = ("OPTIONS sip:127.0.0.1:%d SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:%%d;branch=z9hG4bKprobe\r\n"
             "From: <sip:probe@127.0.0.1>;tag=p\r\nTo: <sip:probe@127.0.0.1>\r\nCall-ID: probe\r\n"
             "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n") % port
    deadline = time.monotonic() + timeout
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        s.settimeout(0.2)
        while time.monotonic() < deadline:
            s.sendto((probe % s.getsockname()[1]).encode(), ("127.0.0.1", port))
            try:
                s.recv(65536)
                return True
            except socket.timeout:
                pass
    return False


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def percentile(values, fraction):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


class Sipp:
    """One sipp run of the register flow over `agents` agents: `flows` flows at `rate` a second."""

    def __init__(self, work, port, agents, tag):
        self.work, self.port, self.agents, self.tag = work, port, agents, tag
        self.users = os.path.join(work, "users%d.csv" % agents)
        if not os.path.exists(self.users):
            with open(self.users, "w") as f:
                f.write("SEQUENTIAL\n")
                for a in range(agents):
                    f.write("agent%d\n" % a)

    def run(self, rate, flows, rtt=False):
        tag = "%s-%d" % (self.tag, rate)
        folder = os.path.join(self.work, tag)
        os.makedirs(folder, exist_ok=True)
        stats = os.path.join(folder, "stat.csv")
        # Enough flows in flight for two seconds of the offered rate: sipp then offers the rate
        # whatever the answer time, and gives up a flow after its timers.
        command = ["sipp", "-sf", os.path.join(HERE, "register_flow.xml"), "-inf", self.users,
                   "-au", AUTH_USER, "-ap", PASSWORD, "-i", PHONE_IP, "-p", str(free_udp_port()),
                   "-r", str(rate), "-rp", "1000", "-l", str(max(64, 2 * rate)),
                   "-m", str(flows), "-nostdin", "-timeout", "600s", "-recv_timeout", "5000",
                   "-max_socket", "1", "-trace_stat", "-stf", stats, "-fd", "1"]
        if rtt:
            command += ["-trace_rtt", "-rtt_freq", "1000"]
        command.append("127.0.0.1:%d" % self.port)
        start = time.monotonic()
        with open(os.path.join(folder, "sipp.log"), "w") as log:
            subprocess.run(command, stdout=log, stderr=subprocess.STDOUT, timeout=900, cwd=folder)
        seconds = time.monotonic() - start
        with open(stats) as f:
            last = list(csv.DictReader(f, delimiter=";"))[-1]
        result = {"rate": int(last["SuccessfulCall(C)"]) / seconds,
                  "ok": int(last["SuccessfulCall(C)"]), "failed": int(last["FailedCall(C)"]),
                  "retransmissions": int(last["Retransmissions(C)"]), "seconds": seconds}
        if rtt:
            times = {1: [], 2: []}
            for path in glob.glob(os.path.join(folder, "*_rtt.csv")):
                with open(path) as f:
                    for row in csv.DictReader(f, delimiter=";"):
                        number = int(row["rtd_no"])
                        if number in times:
                            times[number].append(float(row["response_time_ms"]))
            result["p99_401"] = percentile(times[1], 0.99)
            result["p99_200"] = percentile(times[2], 0.99)
        return result


class VornHost:
    def __init__(self, build, work, agents, interval, probe=False, keep_dump=False):
        self.port = free_udp_port()
        self.dump = os.path.join(work, "registry%d.xml" % agents)
        if os.path.exists(self.dump) and not keep_dump:
            os.remove(self.dump)
        config = os.path.join(work, "vorn%d.xml" % agents)
        with open(config, "w") as f:
            f.write("<config><sip><ip>127.0.0.1</ip><port>%d</port><realm>vorn</realm></sip>"
                    "<registry><file>%s</file><write-interval>%d</write-interval></registry>"
                    "<agents>" % (self.port, self.dump, interval))
            for a in range(agents):
                f.write("<item><enabled>true</enabled><username>agent%d</username>"
                        "<authuser>%s</authuser><password>%s</password></item>" %
                        (a, AUTH_USER, PASSWORD))
            if probe:
                f.write("<item><enabled>true</enabled><username>probe</username>"
                        "<auth-mode>trusted</auth-mode><ip>%s</ip></item>" % PROBE_IP)
            f.write("</agents></config>\n")
        self.log_path = os.path.join(work, "vorn%d.log" % agents)
        with open(self.log_path, "w") as log:
            self.process = subprocess.Popen(
                [os.path.join(build, "bin", "vorn-host"), "--config", config, "--log-level", "warn"],
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=log)
        if not wait_for_answer(self.port, 60):
            self.stop()
            raise RuntimeError("vorn-host did not start, see " + self.log_path)

    def stop(self):
        stop_console_host(self.process, 30)


class Kamailio:
    def __init__(self, work):
        self.port = free_udp_port()
        with open(os.path.join(HERE, "comparison.cfg.in")) as f:
            text = f.read()
        text = text.replace("@PORT@", str(self.port)).replace("@MODULES@", MODULES)
        text = text.replace("@PASSWORD@", PASSWORD)
        config = os.path.join(work, "comparison.cfg")
        with open(config, "w") as f:
            f.write(text)
        run_dir = os.path.join(work, "run")
        os.makedirs(run_dir, exist_ok=True)
        with open(os.path.join(work, "comparison.log"), "w") as log:
            # Its own process group: its helper processes end with it.
            self.process = subprocess.Popen(
                ["kamailio", "-f", config, "-DD", "-E", "-m", "256", "-M", "16", "-Y", run_dir],
                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        if not wait_for_answer(self.port, 20):
            self.stop()
            raise RuntimeError("kamailio did not start, see %s/comparison.log" % work)

    def stop(self):
        stop_process_group(self.process, 10)


class DumpProbe(threading.Thread):
    """Registers the trusted agent "probe" under a new key every second and times how long the
    dump takes to hold it: from the 200 to the first rename of the dump whose text has it."""

    def __init__(self, port, dump, until, count=None):
        super().__init__(daemon=True)
        self.port, self.dump, self.until, self.count = port, dump, until, count
        self.lags = []
        self.lost = 0

    def identity(self):
        try:
            s = os.stat(self.dump)
            return (s.st_ino, s.st_mtime_ns)
        except FileNotFoundError:
            return None

    def run(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((PROBE_IP, 0))
            s.settimeout(2)
            local = s.getsockname()[1]
            n = 0
            while time.monotonic() < self.until and (self.count is None or n < self.count):
                n += 1
                key = "probe%d" % n
                s.sendto(("REGISTER sip:127.0.0.1:%d SIP/2.0\r\nVia: SIP/2.0/UDP %s:%d;branch=z9hG4bK%s\r\n"
                          "From: <sip:probe@127.0.0.1>;tag=p\r\nTo: <sip:probe@127.0.0.1>\r\n"
                          "Call-ID: %s\r\nCSeq: 1 REGISTER\r\nContact: <sip:%s@%s:%d>;expires=3600\r\n"
                          "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n"
                          % (self.port, PROBE_IP, local, key, key, key, PROBE_IP, local)).encode(),
                         ("127.0.0.1", self.port))
                try:
                    while b" 200 " not in s.recv(65536).split(b"\r\n")[0] + b" ":
                        pass
                except socket.timeout:
                    self.lost += 1
                    continue
                answered = time.monotonic()
                seen = self.identity()
                needle = ("<username>%s</username>" % key).encode()
                while time.monotonic() - answered < 10:
                    now = self.identity()
                    if now != seen:
                        renamed = time.monotonic()
                        seen = now
                        with open(self.dump, "rb") as f:
                            if needle in f.read():
                                self.lags.append((renamed - answered) * 1000)
                                break
                    time.sleep(0.0005)
                time.sleep(max(0.0, 1 - (time.monotonic() - answered)))


def offered_rates(build, work, rates, seconds, interval):
    print("\n1,000 agents, REGISTER with digest (answered flows/s; failed flows; retransmissions)\n")
    print("| offered/s | Kamailio answered/s | failed | retrans | vorn-host answered/s | failed | retrans | ratio |")
    print("|-----------|---------------------|--------|---------|----------------------|--------|---------|-------|")
    peak = 0
    for rate in rates:
        row = {}
        for name in ("kamailio", "vorn"):
            server = Kamailio(work) if name == "kamailio" else VornHost(build, work, 1000, interval)
            try:
                row[name] = Sipp(work, server.port, 1000, name).run(rate, rate * seconds)
            finally:
                server.stop()
        k, v = row["kamailio"], row["vorn"]
        peak = max(peak, v["rate"])
        print("| %9d | %19.0f | %6d | %7d | %20.0f | %6d | %7d | %5.2f |" %
              (rate, k["rate"], k["failed"], k["retransmissions"], v["rate"], v["failed"],
               v["retransmissions"], v["rate"] / k["rate"] if k["rate"] else float("nan")),
              flush=True)
    return peak


def answer_times(build, work, rate, seconds, interval):
    print("\np99 answer time at %d flows/s (half vorn-host's peak), 1,000 agents, ms "
          "(sipp counts whole milliseconds)\n" % rate)
    print("| registrar | flows ok | failed | p99 REGISTER->401 | p99 REGISTER->200 |")
    print("|-----------|----------|--------|-------------------|-------------------|")
    for name in ("kamailio", "vorn"):
        server = Kamailio(work) if name == "kamailio" else VornHost(build, work, 1000, interval)
        try:
            r = Sipp(work, server.port, 1000, name + "-rtt").run(rate, rate * seconds, rtt=True)
        finally:
            server.stop()
        print("| %-9s | %8d | %6d | %17.2f | %17.2f |" %
              ("Kamailio" if name == "kamailio" else "vorn-host", r["ok"], r["failed"],
               r["p99_401"], r["p99_200"]), flush=True)


def large_registry(build, work, rate, sustain, interval, fill_rate):
    agents = 100000
    print("\n100,000 agents: each registered once, then %d flows/s offered for %d s "
          "(write interval %d ms)\n" % (rate, sustain, interval))
    host = VornHost(build, work, agents, interval, probe=True)
    try:
        empty = rss_kb(host.process.pid)
        sipp = Sipp(work, host.port, agents, "large")
        filled = sipp.run(fill_rate, agents)
        bound = rss_kb(host.process.pid)
        probe = DumpProbe(host.port, host.dump, time.monotonic() + sustain + 5)
        probe.start()
        sustained = sipp.run(rate, rate * sustain)
        probe.join()
        final = rss_kb(host.process.pid)
    finally:
        host.stop()
    # The bindings alone: a restart restores them from the dump (and, after one REGISTER, keeps
    # the dump's elements), without the transactions the load left in the SIP layer.
    restarted = VornHost(build, work, agents, interval, probe=True, keep_dump=True)
    try:
        one = DumpProbe(restarted.port, restarted.dump, time.monotonic() + 10, count=1)
        one.run()
        restored = rss_kb(restarted.process.pid)
    finally:
        restarted.stop()
    print("| measure | value |")
    print("|---------|-------|")
    print("| registering 100,000 agents at %d/s offered | %.0f flows/s, %d ok, %d failed |" %
          (fill_rate, filled["rate"], filled["ok"], filled["failed"]))
    print("| sustained, %d flows/s offered for %d s | %.0f flows/s, %d ok, %d failed, %d retransmissions |" %
          (rate, sustain, sustained["rate"], sustained["ok"], sustained["failed"],
           sustained["retransmissions"]))
    if probe.lags:
        print("| dump lag after a 200 (%d probes, %d unanswered) | median %.1f ms, max %.1f ms |" %
              (len(probe.lags), probe.lost, percentile(probe.lags, 0.5), max(probe.lags)))
    print("| dump size | %.1f MB |" % (os.path.getsize(host.dump) / 1e6))
    print("| resident memory: agents loaded / 100,000 bound / after the load | %.1f / %.1f / %.1f MB |" %
          (empty / 1024, bound / 1024, final / 1024))
    print("| resident memory restarted with the bindings restored from the dump | %.1f MB |" %
          (restored / 1024))
    print("| memory per binding: (restarted - agents loaded) / bindings | %.0f bytes |" %
          ((restored - empty) * 1024 / agents))
    print("| the same right after the registering load (its transactions included) | %.0f bytes |" %
          ((bound - empty) * 1024 / agents))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    parser.add_argument("--rates", default="1000,2000,5000,10000,20000")
    parser.add_argument("--seconds", type=int, default=6, help="per offered rate")
    parser.add_argument("--sustain", type=int, default=60)
    parser.add_argument("--sustain-rate", type=int, default=5000)
    parser.add_argument("--interval", type=int, default=100, help="registry.write-interval, ms")
    parser.add_argument("--fill-rate", type=int, default=4000,
                        help="flows/s that register the 100,000 agents once")
    parser.add_argument("--skip-large", action="store_true")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    if shutil.which("kamailio") is None:
        print("kamailio is not installed: nothing to compare with")
        return
    work = tempfile.mkdtemp(prefix="vorn-register-bench-")
    program = os.path.join(build, "bench", "registry_bench")
    if os.path.exists(program):
        print("In-process costs (registry_bench):\n")
        print(subprocess.run([program, work], capture_output=True, text=True, timeout=600).stdout)
    peak = offered_rates(build, work, [int(r) for r in args.rates.split(",")], args.seconds,
                         args.interval)
    answer_times(build, work, max(100, int(peak / 2)), args.seconds * 2, args.interval)
    if not args.skip_large:
        large_registry(build, work, args.sustain_rate, args.sustain, args.interval,
                       args.fill_rate)
    print("\nLogs and statistics: %s" % work)


if __name__ == "__main__":
    main()

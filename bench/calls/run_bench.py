#!/usr/bin/env python3
"""Calls through vorn-host answering at once with an echo, beside sipp's own answering
scenario (its UAS) in the same run. Prints tables; asserts nothing.

Set-up rate: sipp's calling scenario (its UAC: INVITE with SDP, 200 with the SDP answer, ACK,
BYE at once) offered at rising rates, a few seconds each, against vorn-host (the caller is a
trusted agent by address; every call gets an RTP object and an SDP answer) and against sipp's
UAS. The highest rate carried with no failed call, for both, and their ratio.

Calls held: 100, 500 and 1,000 calls up at once for 60 s each, with RTP both ways: every
call's SDP names this script's probe, which answers each packet vorn-host sends with a PCMU
packet of its own, and vorn-host echoes what it hears. Over the 60 s: the packets lost of what
vorn-host sends (by sequence number), the share of them that carry the probe's audio back, the
p99 of how far the gaps between two packets of a stream (kernel arrival times) are from 20 ms,
vorn-host's CPU per call and its resident memory per call above the idle host.

Resources: vorn-host's resident memory, open descriptors and threads when it has started,
after a warm-up of 100 calls, after 10,000 calls and after 10,000 more, each also once the SIP
layer has let go of the calls' ended transactions. Memory that the host freed stays resident
in the allocator's heaps: the second 10,000 calls show whether it grows again.

Usage: run_bench.py [--build DIR] [--only rate|held|resources] [--held N,N,...]
                    [--hold-seconds S] [--step-seconds S]
"""
import argparse
import array
import csv
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "registrar"))
from run_bench import (free_udp_port, stop_console_host, stop_process_group,  # noqa: E402
                       wait_for_answer)

CALLER_IP = "127.0.0.2"
PROBE_IP = "127.0.0.3"
UAS_IP = "127.0.0.4"
RATES = (100, 200, 400, 800, 1200, 1600, 2000, 2400, 2800, 3200, 4000, 4800, 6400, 8000, 9600,
         12800)
OPEN_RATE = 100  # calls opened a second for the held runs
LINGER_S = 40  # past the 32 s (64 x T1) that ended transactions are kept
PACKET_NS = 20000000
BUCKET_NS = 10000  # 10 µs buckets of the interval deviation
BUCKETS = 20000    # up to 200 ms
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)  # Linux's number; Python may lack it


def host_config(port):
    return """<config>
  <sip><ip>127.0.0.1</ip><port>%d</port><realm>bench</realm>
    <dont-use-101>true</dont-use-101>
    <rtp><payloads>
      <item><name>PCMU</name><rate>8000</rate><enabled>true</enabled></item>
    </payloads></rtp>
  </sip>
  <agents><item><enabled>true</enabled><username>sipp</username><auth-mode>trusted</auth-mode>
    <ip>%s</ip><max-calls>0</max-calls></item></agents>
  <host><incoming><action>echo</action></incoming></host>
</config>
""" % (port, CALLER_IP)


class Host:
    """vorn-host answering every call at once with an echo."""

    def __init__(self, build, work, name):
        self.port = free_udp_port()
        config = os.path.join(work, "%s.xml" % name)
        with open(config, "w") as f:
            f.write(host_config(self.port))
        self.log = os.path.join(work, "%s.log" % name)
        with open(self.log, "w") as log:
            self.process = subprocess.Popen(
                [os.path.join(build, "bin", "vorn-host"), "--config", config, "--log-level",
                 "warn"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=log)
        if not wait_for_answer(self.port, 20):
            self.stop()
            raise RuntimeError("vorn-host did not start, see " + self.log)

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.process.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def rss_kb(self):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.process.pid))

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.process.pid))

    def stop(self):
        stop_console_host(self.process, 20)


class Uas:
    """sipp's own answering scenario."""

    def __init__(self, work):
        self.port = free_udp_port()
        self.log = open(os.path.join(work, "uas.log"), "w")
        self.process = subprocess.Popen(
            ["sipp", "-sn", "uas", "-i", UAS_IP, "-p", str(self.port), "-nostdin",
             "-trace_err", "-error_file", os.path.join(work, "uas.err")],
            stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        time.sleep(0.5)

    def stop(self):
        stop_process_group(self.process, 10)
        self.log.close()


def run_sipp(work, tag, target, arguments, timeout):
    """sipp as the caller; (successful, failed, seconds)."""
    stats = os.path.join(work, "%s.stat.csv" % tag)
    command = ["sipp", "-i", CALLER_IP, "-p", str(free_udp_port()), "-nostdin",
               "-timeout", "%ds" % timeout, "-timeout_error", "-recv_timeout", "10000",
               "-trace_stat", "-stf", stats, "-fd", "1", "-trace_err",
               "-error_file", os.path.join(work, "%s.err" % tag)] + arguments + [target]
    start = time.monotonic()
    with open(os.path.join(work, "%s.sipp.log" % tag), "w") as log:
        try:
            subprocess.run(command, stdout=log, stderr=subprocess.STDOUT, timeout=timeout + 30)
        except subprocess.TimeoutExpired:
            pass
    seconds = time.monotonic() - start
    try:
        with open(stats) as f:
            last = list(csv.DictReader(f, delimiter=";"))[-1]
        return int(last["SuccessfulCall(C)"]), int(last["FailedCall(C)"]), seconds
    except (OSError, IndexError, KeyError, ValueError):
        return 0, -1, seconds


def rate_ladder(work, tag, target, step_seconds, host=None):
    """Rising offered rates until a step fails a call or carries under 90% of its offer:
    [(offered, carried a second, failed, the host's CPU milliseconds a call)]."""
    steps = []
    for rate in RATES:
        count = rate * step_seconds
        cpu = host.cpu_seconds() if host else 0
        ok, failed, seconds = run_sipp(work, "%s-%d" % (tag, rate), target,
                                       ["-sn", "uac", "-r", str(rate), "-m", str(count),
                                        "-l", str(max(200, rate))], 4 * step_seconds + 30)
        cpu_ms = 1000 * (host.cpu_seconds() - cpu) / ok if host and ok else None
        steps.append((rate, ok / seconds, failed, cpu_ms))
        if failed != 0 or ok < count or ok / seconds < 0.9 * rate:
            break
    return steps


def best_rate(steps):
    carried = [per_second for rate, per_second, failed, cpu in steps if failed == 0]
    return max(carried) if carried else 0.0


def measure_rates(build, work, step_seconds):
    host = Host(build, work, "rate")
    try:
        vorn = rate_ladder(work, "rate-vorn", "127.0.0.1:%d" % host.port, step_seconds, host)
    finally:
        host.stop()
    uas = Uas(work)
    try:
        peer = rate_ladder(work, "rate-uas", "%s:%d" % (UAS_IP, uas.port), step_seconds)
    finally:
        uas.stop()
    print("Set-up rate: sipp's UAC (INVITE with SDP, 200, ACK, BYE at once), %d s a step"
          % step_seconds)
    print("| offered calls/s | vorn-host calls/s | failed | CPU ms a call | sipp UAS calls/s "
          "| failed |")
    print("|-----------------|-------------------|--------|---------------|------------------"
          "|--------|")
    for index, rate in enumerate(RATES):
        if index >= len(vorn) and index >= len(peer):
            break
        cells = ["-"] * 5
        if index < len(vorn):
            cells[:3] = ["%.1f" % vorn[index][1], str(vorn[index][2]), "%.2f" % vorn[index][3]
                         if vorn[index][3] is not None else "-"]
        if index < len(peer):
            cells[3:] = ["%.1f" % peer[index][1], str(peer[index][2])]
        print("| %15d | %17s | %6s | %13s | %16s | %6s |" % tuple([rate] + cells))
    best_vorn, best_peer = best_rate(vorn), best_rate(peer)
    print("\n| with 0 failed calls | vorn-host | sipp UAS | ratio |")
    print("|---------------------|-----------|----------|-------|")
    print("| most calls/s        | %9.1f | %8.1f | %5.2f |\n" %
          (best_vorn, best_peer, best_vorn / best_peer if best_peer > 0 else 0))


class Probe(threading.Thread):
    """The callers' audio: one socket that every call's SDP names. Each packet from vorn-host
    is answered with a PCMU packet to where it came from; within the window, per stream, the
    packets, their sequence numbers, the packets that carry audio back (not mu-law silence)
    and how far each gap between two packets is from 20 ms."""

    def __init__(self):
        super().__init__(daemon=True)
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 20)
        self.socket.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.socket.bind((PROBE_IP, 0))
        self.socket.settimeout(0.2)
        self.port = self.socket.getsockname()[1]
        self.running = True
        self.window = (float("inf"), float("inf"))
        self.lock = threading.Lock()
        self.streams = {}  # source: [packets, first seq, last seq, last ns, with audio]
        self.deviation = array.array("q", [0] * BUCKETS)
        self.replies = {}  # source: [seq, timestamp, ssrc]
        self.payload = bytes((0x10 + i % 64) for i in range(160))

    def measure(self, start_ns, end_ns):
        with self.lock:
            self.streams = {}
            self.deviation = array.array("q", [0] * BUCKETS)
            self.window = (start_ns, end_ns)

    def run(self):
        header = struct.Struct("!BBHII")
        while self.running:
            try:
                data, ancillary, _, source = self.socket.recvmsg(2048, socket.CMSG_SPACE(16))
            except socket.timeout:
                continue
            if len(data) < 12:
                continue
            reply = self.replies.get(source)
            if reply is None:
                reply = self.replies[source] = [0, 0, len(self.replies) + 1]
            reply[0] = (reply[0] + 1) & 0xFFFF
            reply[1] = (reply[1] + 160) & 0xFFFFFFFF
            self.socket.sendto(header.pack(0x80, 0, reply[0], reply[1], reply[2]) + self.payload,
                               source)
            arrival = time.time_ns()
            for level, kind, value in ancillary:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    seconds, nanoseconds = struct.unpack("qq", value[:16])
                    arrival = seconds * 1000000000 + nanoseconds
            if not self.window[0] <= arrival < self.window[1]:
                continue
            sequence = struct.unpack_from("!H", data, 2)[0]
            audio = data[12:].count(0xFF) < len(data) - 12
            with self.lock:
                stream = self.streams.get(source)
                if stream is None:
                    self.streams[source] = [1, sequence, sequence, arrival, int(audio)]
                    continue
                gap = (sequence - stream[2]) & 0xFFFF
                if 0 < gap < 0x8000:
                    if gap == 1:
                        bucket = abs(arrival - stream[3] - PACKET_NS) // BUCKET_NS
                        self.deviation[min(bucket, BUCKETS - 1)] += 1
                    stream[2] = sequence
                    stream[3] = arrival
                stream[0] += 1
                stream[4] += int(audio)

    def results(self):
        with self.lock:
            packets = sum(s[0] for s in self.streams.values())
            expected = sum(((s[2] - s[1]) & 0xFFFF) + 1 for s in self.streams.values())
            audio = sum(s[4] for s in self.streams.values())
            total = sum(self.deviation)
            p99 = 0.0
            seen = 0
            for bucket, count in enumerate(self.deviation):
                seen += count
                if total and seen >= 0.99 * total:
                    p99 = (bucket + 1) * BUCKET_NS / 1e6
                    break
            return len(self.streams), packets, expected, audio, p99

    def stop(self):
        self.running = False
        self.join()
        self.socket.close()


def held_scenario(work, probe_port, hold_ms):
    path = os.path.join(work, "held.xml")
    with open(path, "w") as f:
        f.write("""<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="held call with RTP at the probe">
  <send retrans="500"><![CDATA[
INVITE sip:echo@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[call_number]
To: <sip:echo@[remote_ip]:[remote_port]>
Call-ID: [call_id]
CSeq: 1 INVITE
Contact: sip:sipp@[local_ip]:[local_port]
Max-Forwards: 70
Content-Type: application/sdp
Content-Length: [len]

v=0
o=user1 53655765 2353687637 IN IP4 %(probe)s
s=-
c=IN IP4 %(probe)s
t=0 0
m=audio %(port)d RTP/AVP 0
a=rtpmap:0 PCMU/8000
]]></send>
  <recv response="100" optional="true"/>
  <recv response="180" optional="true"/>
  <recv response="200" rtd="true"/>
  <send><![CDATA[
ACK sip:echo@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[call_number]
To: <sip:echo@[remote_ip]:[remote_port]>[peer_tag_param]
Call-ID: [call_id]
CSeq: 1 ACK
Contact: sip:sipp@[local_ip]:[local_port]
Max-Forwards: 70
Content-Length: 0

]]></send>
  <pause milliseconds="%(hold)d"/>
  <send retrans="500"><![CDATA[
BYE sip:echo@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[call_number]
To: <sip:echo@[remote_ip]:[remote_port]>[peer_tag_param]
Call-ID: [call_id]
CSeq: 2 BYE
Contact: sip:sipp@[local_ip]:[local_port]
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="200" crlf="true"/>
</scenario>
""" % {"probe": PROBE_IP, "port": probe_port, "hold": hold_ms})
    return path


def held_run(build, work, calls, hold_seconds):
    """(calls, streams, loss %, audio back %, p99 ms, CPU % of a core per call, KB per call,
    failed)."""
    host = Host(build, work, "held%d" % calls)
    probe = Probe()
    probe.start()
    try:
        time.sleep(1)
        idle_kb = host.rss_kb()
        ramp = calls / OPEN_RATE
        # Every call is up from the last one's start to the first one's end: the window.
        hold_ms = int((ramp + hold_seconds + 4) * 1000)
        scenario = held_scenario(work, probe.port, hold_ms)
        result = {}

        def sipp():
            result["run"] = run_sipp(work, "held%d" % calls, "127.0.0.1:%d" % host.port,
                                     ["-sf", scenario, "-r", str(OPEN_RATE), "-m", str(calls),
                                      "-l", str(calls)], int(hold_ms / 1000 + ramp + 60))

        caller = threading.Thread(target=sipp)
        caller.start()
        time.sleep(ramp + 2)
        start_ns = time.time_ns()
        probe.measure(start_ns, start_ns + hold_seconds * 1000000000)
        cpu_before = host.cpu_seconds()
        time.sleep(hold_seconds)
        cpu = host.cpu_seconds() - cpu_before
        rss_kb = host.rss_kb()
        caller.join()
        streams, packets, expected, audio, p99 = probe.results()
        ok, failed, _ = result.get("run", (0, -1, 0))
        loss = 100.0 * (expected - packets) / expected if expected else 100.0
        return (calls, streams, loss, 100.0 * audio / packets if packets else 0.0, p99,
                100.0 * cpu / hold_seconds / calls, (rss_kb - idle_kb) / calls, failed)
    finally:
        probe.stop()
        host.stop()


def measure_held(build, work, counts, hold_seconds):
    rows = [held_run(build, work, calls, hold_seconds) for calls in counts]
    print("Calls held %d s with RTP both ways (PCMU, 20 ms; vorn-host echoes the probe's audio)"
          % hold_seconds)
    print("| calls | streams | packets lost | audio back | p99 gap deviation | CPU a call "
          "| memory a call | failed |")
    print("|-------|---------|--------------|------------|-------------------|-----------"
          "-|---------------|--------|")
    for calls, streams, loss, audio, p99, cpu, kb, failed in rows:
        print("| %5d | %7d | %11.3f%% | %9.1f%% | %14.2f ms | %8.3f %% | %10.1f KB | %6d |"
              % (calls, streams, loss, audio, p99, cpu, kb, failed))
    print()


def measure_resources(build, work):
    host = Host(build, work, "resources")
    try:
        time.sleep(1)
        states = [("started", host.rss_kb(), host.descriptors(), host.threads())]
        target = "127.0.0.1:%d" % host.port
        for tag, calls in (("100 calls (warm-up)", 100), ("10000 calls", 10000),
                           ("10000 calls more", 10000)):
            ok, failed, _ = run_sipp(work, "resources-%d-%d" % (calls, len(states)), target,
                                     ["-sn", "uac", "-r", "400", "-m", str(calls), "-l", "200"],
                                     calls // 100 + 60)
            time.sleep(2)  # the host lets go of its calls
            states.append(("after %s: %d ok, %d failed" % (tag, ok, failed), host.rss_kb(),
                           host.descriptors(), host.threads()))
            if calls > 100:
                time.sleep(LINGER_S)
                states.append(("  and %d s later" % LINGER_S, host.rss_kb(), host.descriptors(),
                               host.threads()))
    finally:
        host.stop()
    print("vorn-host's resources, sipp's UAC at 400 calls/s; the SIP layer keeps each ended "
          "transaction for 32 s")
    print("| when                                         | resident KB | descriptors | threads |")
    print("|----------------------------------------------|-------------|-------------|---------|")
    for when, kb, fds, threads in states:
        print("| %-44s | %11d | %11d | %7d |" % (when, kb, fds, threads))
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    parser.add_argument("--only", choices=("rate", "held", "resources"))
    parser.add_argument("--held", default="100,500,1000")
    parser.add_argument("--hold-seconds", type=int, default=60)
    parser.add_argument("--step-seconds", type=int, default=5)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="vorn-calls-bench-")
    load = os.getloadavg()[0]
    print("Load average %.1f at the start; %d CPUs\n" % (load, os.cpu_count()))
    if args.only in (None, "rate"):
        measure_rates(build, work, args.step_seconds)
    if args.only in (None, "held"):
        measure_held(build, work, [int(n) for n in args.held.split(",")], args.hold_seconds)
    if args.only in (None, "resources"):
        measure_resources(build, work)
    print("Logs and statistics: %s" % work)


if __name__ == "__main__":
    main()

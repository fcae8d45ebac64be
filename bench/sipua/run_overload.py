#!/usr/bin/env python3
"""The SIP layer under overload: vorn-host beside Kamailio (one worker, the same digest and
location in memory) measured in the same run. Prints tables; asserts nothing.

Overload: the peak rate of REGISTER flows with digest (1,000 agents, sipp in a closed loop),
then 2x and 5x that rate offered for 30 s each: the answered flows per second (mean and the
lowest second), the memory, how long after the load an OPTIONS is again answered in its normal
time, and a legitimate agent registering once a second from another address. Before them, the
answer times (p50, p99) of REGISTERs timed from another address while sipp offers half the
peak.

INVITE flood: 10,000 INVITEs without credentials from 50 addresses (127.0.0.10 to .59), at
2,000 a second and at the highest rate sipp sends, while the agent registers once a second and
places a call every 5 s: the 407s received, the agent's answers, how soon after the flood an
OPTIONS is answered, and the memory before (the agent registered and its first call made), at
its peak and 64 x T1 (32 s) after the flood.

The agent's call: an INVITE with an SDP offer, its 407, the INVITE with digest; answered when
that INVITE gets the server's final answer to an admitted call (vorn-host's host answers it
200 with an echo, then the agent ACKs and hangs up; the comparison answers 480 after its
digest check) within 10 s.

Usage: run_overload.py [--build NAME=DIR ...] [--only overload|flood] [--seconds N]
Each --build is measured in turn (default: vorn-host=build); the comparison once per run.
"""
import argparse
import csv
import hashlib
import os
import random
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "registrar"))
from run_bench import MODULES, PASSWORD, free_udp_port, wait_for_answer, wait_for_text  # noqa

AGENTS = 1000
PHONE_IP = "127.0.0.2"
AGENT_IP = "127.0.0.3"
PROBE_IP = "127.0.0.4"
FLOOD_SOURCES = ["127.0.0.%d" % (10 + n) for n in range(50)]
FLOOD_INVITES = 10000
AFTER_FLOOD_S = 32  # 64 x T1
# The agent's flows and calls counted from the flood's start to this long after its end, while
# what the flood left (retransmissions, transactions) is still being worked off.
AGENT_AFTER_FLOOD_S = 10
# sipp's socket room (its default is 64 KB): under overload a server that answers what it sheds
# sends sipp several times the answers of the flows it serves, and those sipp's own socket
# loses are not the server's to count.
SIPP_BUFFER_BYTES = 4 << 20


def pss_kb(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                total += int(re.search(r"^Pss:\s+(\d+)", f.read(), re.M).group(1))
        except (OSError, AttributeError):
            pass
    return total


def group_pids(leader):
    pids = [leader]
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[2]) == leader and int(entry) != leader:  # its process group
                    pids.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return pids


class Server:
    """vorn-host or the comparison, listening on 127.0.0.1:port until stop(); `call_answer` is
    its final answer to the agent's admitted INVITE."""

    def __init__(self, name, work, build=None):
        self.name = name
        self.port = free_udp_port()
        self.call_answer = 480 if build is None else 200
        log_path = os.path.join(work, "%s.log" % name)
        log = open(log_path, "w")
        if build is None:
            with open(os.path.join(HERE, "comparison.cfg.in")) as f:
                text = f.read()
            text = text.replace("@PORT@", str(self.port)).replace("@MODULES@", MODULES)
            config = os.path.join(work, "%s.cfg" % name)
            with open(config, "w") as f:
                f.write(text.replace("@PASSWORD@", PASSWORD))
            run_dir = os.path.join(work, "run-" + name)
            os.makedirs(run_dir, exist_ok=True)
            self.process = subprocess.Popen(
                ["kamailio", "-f", config, "-DD", "-E", "-m", "256", "-M", "16", "-Y", run_dir],
                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
            started = wait_for_answer(self.port, 20)
        else:
            config = os.path.join(work, "%s.xml" % name)
            with open(config, "w") as f:
                f.write("<config><sip><ip>127.0.0.1</ip><port>%d</port><realm>vorn</realm></sip>"
                        "<registry><file>%s</file></registry><agents>"
                        % (self.port, os.path.join(work, name + "-registry.xml")))
                # sipp presents one name for every agent's credentials.
                for a in range(AGENTS):
                    f.write("<item><enabled>true</enabled><username>agent%d</username>"
                            "<authuser>bench</authuser><password>%s</password></item>"
                            % (a, PASSWORD))
                # Its calls are its own by the address it registered from.
                f.write("<item><enabled>true</enabled><username>legit</username>"
                        "<password>%s</password><link-mode>user</link-mode></item>" % PASSWORD)
                f.write("</agents><host><incoming><action>echo</action></incoming></host>"
                        "</config>\n")
            self.process = subprocess.Popen(
                [os.path.join(build, "bin", "vorn-host"), "--config", config],
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=log,
                start_new_session=True)
            started = wait_for_text(log_path, "SIP server started", 20)
        if not started:
            self.stop()
            raise RuntimeError("%s did not start, see %s" % (name, log_path))
        time.sleep(1)

    def memory_kb(self):
        return pss_kb(group_pids(self.process.pid))

    def stop(self):
        if self.process.stdin:
            self.process.stdin.close()
        else:
            os.killpg(self.process.pid, signal.SIGTERM)
        try:
            self.process.wait(15)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()


def sip_request(method, port, local, user, call_id, cseq, branch, extra="", uri=None, to=None,
                body=""):
    uri = uri or "sip:127.0.0.1:%d" % port
    to = to or "To: <sip:%s@127.0.0.1>" % user
    return ("%s %s SIP/2.0\r\nVia: SIP/2.0/UDP %s:%d;branch=%s\r\n"
            "From: <sip:%s@127.0.0.1>;tag=t%s\r\n%s\r\nCall-ID: %s\r\n"
            "CSeq: %d %s\r\nContact: <sip:%s@%s:%d>\r\n%sMax-Forwards: 70\r\n"
            "Content-Length: %d\r\n\r\n%s" % (method, uri, local[0], local[1], branch, user,
                                             call_id, to, call_id, cseq, method, user, local[0],
                                             local[1], extra, len(body), body)).encode()


def status_of(text):
    return int(text.split(" ", 2)[1]) if text and text.startswith("SIP/2.0") else 0


def header(text, name):
    found = re.search(r"^%s:\s*(.*?)\r?$" % name, text, re.M | re.I)
    return found.group(1) if found else None


def transact(sock, message, target, deadline, call_id=None):
    """Sends with RFC 3261 retransmissions (T1 doubling) until a final answer or the deadline;
    returns the answer's text or None. With `call_id`, answers of other calls are ignored."""
    interval = 0.5
    while time.monotonic() < deadline:
        sock.sendto(message, target)
        resend = min(time.monotonic() + interval, deadline)
        interval = min(interval * 2, 4)
        while time.monotonic() < resend:
            sock.settimeout(max(resend - time.monotonic(), 0.001))
            try:
                text = sock.recv(65536).decode(errors="replace")
            except socket.timeout:
                break
            if call_id is not None and header(text, "Call-ID") != call_id:
                continue
            if status_of(text) >= 200:
                return text
    return None


def digest(challenge, user, method, uri):
    fields = dict(re.findall(r'(\w+)="?([^",\r\n]*)"?', challenge))
    ha1 = hashlib.md5(("%s:%s:%s" % (user, fields["realm"], PASSWORD)).encode()).hexdigest()
    ha2 = hashlib.md5(("%s:%s" % (method, uri)).encode()).hexdigest()
    response = hashlib.md5(("%s:%s:%s" % (ha1, fields["nonce"], ha2)).encode()).hexdigest()
    return ('Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", '
            'response="%s", algorithm=MD5\r\n' % (user, fields["realm"], fields["nonce"], uri,
                                                  response))


class Agent(threading.Thread):
    """A phone with a password registering once a second from AGENT_IP: each flow (REGISTER,
    401, REGISTER with digest, 200) within 10 s counts as answered. Every 5 s it also places a
    call from a socket of its own (CallPlacer)."""

    def __init__(self, server):
        super().__init__(daemon=True)
        self.port = server.port
        self.flows = []  # (start, answered, seconds)
        self.stopping = threading.Event()
        self.caller = CallPlacer(server, self.stopping)

    def flow(self, sock, number):
        target = ("127.0.0.1", self.port)
        local = sock.getsockname()
        call_id = "legit-%d-%d" % (number, random.getrandbits(32))
        deadline = time.monotonic() + 10
        uri = "sip:127.0.0.1:%d" % self.port
        first = transact(sock, sip_request("REGISTER", self.port, local, "legit", call_id, 1,
                                           "z9hG4bK%x" % random.getrandbits(48),
                                           "Expires: 60\r\n"), target, deadline, call_id)
        if first is None or not first.startswith("SIP/2.0 401"):
            return first is not None and first.startswith("SIP/2.0 200")
        challenge = header(first, "WWW-Authenticate")
        second = transact(sock, sip_request("REGISTER", self.port, local, "legit", call_id, 2,
                                            "z9hG4bK%x" % random.getrandbits(48),
                                            "Expires: 60\r\n" +
                                            digest(challenge, "legit", "REGISTER", uri)),
                          target, deadline, call_id)
        return second is not None and second.startswith("SIP/2.0 200")

    def run(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.bind((AGENT_IP, 0))
            number = 0
            while not self.stopping.is_set():
                start = time.monotonic()
                answered = self.flow(sock, number)
                self.flows.append((start, answered, time.monotonic() - start))
                if number == 0:
                    self.caller.start()  # its calls are known by this registration
                number += 1
                self.stopping.wait(max(0, start + 1 - time.monotonic()))
        if self.caller.is_alive():
            self.caller.join()

    def between(self, start, end):
        inside = [f for f in self.flows if start <= f[0] < end]
        return sum(1 for f in inside if f[1]), len(inside)

    def calls_between(self, start, end):
        inside = [c for c in self.caller.calls if start <= c[0] < end]
        return sum(1 for c in inside if c[1]), len(inside)


class CallPlacer(threading.Thread):
    """The agent's calls, one every 5 s: INVITE with an SDP offer, its 407 and ACK, the INVITE
    with digest; answered when that gets the server's `call_answer` within 10 s. A 200 is
    ACKed and the call hung up at once (its BYE is not counted)."""

    def __init__(self, server, stopping):
        super().__init__(daemon=True)
        self.port = server.port
        self.expected = server.call_answer
        self.stopping = stopping
        self.calls = []  # (start, answered, final status or 0)

    def run(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as rtp:
            sock.bind((AGENT_IP, 0))
            rtp.bind((AGENT_IP, 0))  # the echo's audio arrives here, unread
            number = 0
            while not self.stopping.is_set():
                start = time.monotonic()
                status = self.place_call(sock, rtp.getsockname()[1], number)
                self.calls.append((start, status == self.expected, status))
                number += 1
                self.stopping.wait(max(0, start + 5 - time.monotonic()))

    def place_call(self, sock, rtp_port, number):
        """The final status of the INVITE with credentials (or of the first when it was not
        challenged), 0 when none came within 10 s."""
        target = ("127.0.0.1", self.port)
        local = sock.getsockname()
        call_id = "call-%d-%x" % (number, random.getrandbits(32))
        uri = "sip:echo@127.0.0.1:%d" % self.port
        deadline = time.monotonic() + 10
        body = ("v=0\r\no=legit %d 1 IN IP4 %s\r\ns=-\r\nc=IN IP4 %s\r\nt=0 0\r\n"
                "m=audio %d RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
                % (number, AGENT_IP, AGENT_IP, rtp_port))

        def request(method, cseq, branch, extra="", to=None, body="", request_uri=uri):
            return sip_request(method, self.port, local, "legit", call_id, cseq, branch, extra,
                               request_uri, to, body)

        def invite(cseq, extra=""):
            branch = "z9hG4bK%x" % random.getrandbits(48)
            extra = "Content-Type: application/sdp\r\n" + extra
            answer = transact(sock, request("INVITE", cseq, branch, extra,
                                            "To: <sip:echo@127.0.0.1>", body), target, deadline,
                              call_id)
            if answer is not None and status_of(answer) >= 300:
                # The ACK of a final answer other than 2xx belongs to the INVITE's transaction.
                sock.sendto(request("ACK", cseq, branch, to="To: " + header(answer, "To")),
                            target)
            return answer

        answer = invite(1)
        if answer is not None and status_of(answer) in (401, 407):
            kind = "Proxy-" if status_of(answer) == 407 else ""
            challenge = header(answer, kind + "Authenticate")
            credentials = digest(challenge, "legit", "INVITE", uri)
            answer = invite(2, kind + credentials)
        if answer is None:
            return 0
        status = status_of(answer)
        if 200 <= status < 300:
            to = "To: " + header(answer, "To")
            contact = re.search(r"<([^>]*)>", header(answer, "Contact") or "")
            remote = contact.group(1) if contact else uri
            sock.sendto(request("ACK", 2, "z9hG4bK%x" % random.getrandbits(48), to=to,
                                request_uri=remote), target)
            transact(sock, request("BYE", 3, "z9hG4bK%x" % random.getrandbits(48), to=to,
                                   request_uri=remote), target, time.monotonic() + 10, call_id)
        return status


class Sampler(threading.Thread):
    """OPTIONS every 50 ms from PROBE_IP (round-trip or lost after 1 s), and the memory until
    `memory_until`: reading a process's PSS walks its page tables and holds up its own memory
    calls meanwhile, which would show in the answer times measured after the load."""

    def __init__(self, server):
        super().__init__(daemon=True)
        self.server = server
        self.probes = []  # (sent, seconds or None)
        self.memory = []  # (time, kB)
        self.memory_until = float("inf")
        self.stopping = threading.Event()

    def run(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.bind((PROBE_IP, 0))
            local = sock.getsockname()
            number = 0
            while not self.stopping.is_set():
                number += 1
                sent = time.monotonic()
                message = sip_request("OPTIONS", self.server.port, local, "probe",
                                      "probe-%d" % number, 1, "z9hG4bKp%d" % number)
                sock.sendto(message, ("127.0.0.1", self.server.port))
                rtt = None
                sock.settimeout(1)
                try:
                    while rtt is None:
                        if ("probe-%d" % number) in sock.recv(65536).decode(errors="replace"):
                            rtt = time.monotonic() - sent
                except socket.timeout:
                    pass
                self.probes.append((sent, rtt))
                if number % 10 == 0 and time.monotonic() < self.memory_until:
                    self.memory.append((time.monotonic(), self.server.memory_kb()))
                self.stopping.wait(max(0, sent + 0.05 - time.monotonic()))

    def recovery(self, load_end, baseline):
        """Seconds from load_end until every later probe is answered in its normal time."""
        normal = max(3 * baseline, baseline + 0.005)
        late = [sent for sent, rtt in self.probes if sent >= load_end - 1 and
                (rtt is None or rtt > normal)]
        return max(0.0, max(late) + 0.05 - load_end) if late else 0.0


def sipp(work, tag, port, scenario, local_ip, extra):
    stats = os.path.join(work, "%s.stat.csv" % tag)
    command = ["sipp", "-sf", os.path.join(HERE, scenario), "-i", local_ip,
               "-p", str(free_udp_port()), "-nostdin", "-trace_stat", "-stf", stats, "-fd", "1",
               "-recv_timeout", "10000", "-buff_size", str(SIPP_BUFFER_BYTES)] + extra + [
                   "127.0.0.1:%d" % port]
    log = open(os.path.join(work, "%s.sipp.log" % tag), "w")
    return subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT), stats


def read_stats(stats):
    with open(stats) as f:
        return list(csv.DictReader(f, delimiter=";"))


def register_args(work, rate, limit, flows, seconds):
    users = os.path.join(work, "users.csv")
    with open(users, "w") as f:
        f.write("SEQUENTIAL\n" + "".join("agent%d\n" % a for a in range(AGENTS)))
    return ["-inf", users, "-au", "bench", "-ap", PASSWORD, "-r", str(rate), "-rp", "1000",
            "-l", str(limit), "-m", str(flows), "-timeout", "%ds" % seconds]


def peak_rate(server, work, seconds):
    process, stats = sipp(work, server.name + "-peak", server.port, "../registrar/register_flow.xml",
                          PHONE_IP, register_args(work, 100000, 500, 10 ** 9, seconds))
    process.wait(seconds + 30)
    rows = read_stats(stats)
    return int(rows[-1]["SuccessfulCall(C)"]) / max(seconds, 1)


def answer_times(port, stopping, times):
    """REGISTER flows from PROBE_IP, 20 a second, until `stopping`: the seconds from each
    REGISTER sent (the first and the one with digest) to its final answer, or None when none
    came within 2 s."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind((PROBE_IP, 0))
        local = sock.getsockname()
        target = ("127.0.0.1", port)
        uri = "sip:127.0.0.1:%d" % port
        number = 0
        while not stopping.is_set():
            number += 1
            started = time.monotonic()
            call_id = "timed-%d-%d" % (number, random.getrandbits(32))
            extra = "Expires: 60\r\n"
            for cseq in (1, 2):
                sent = time.monotonic()
                answer = transact(sock, sip_request("REGISTER", port, local, "legit", call_id,
                                                    cseq, "z9hG4bK%x" % random.getrandbits(48),
                                                    extra), target, sent + 2)
                times.append(time.monotonic() - sent if answer else None)
                if answer is None or not answer.startswith("SIP/2.0 401"):
                    break
                challenge = header(answer, "WWW-Authenticate")
                extra = "Expires: 60\r\n" + digest(challenge, "legit", "REGISTER", uri)
            stopping.wait(max(0, started + 0.05 - time.monotonic()))


def half_peak_latency(server, work, peak, seconds):
    """The p50 and p99 answer times of REGISTERs while sipp offers half the peak rate."""
    rate = max(1, int(peak / 2))
    process, stats = sipp(work, "%s-half" % server.name, server.port,
                          "../registrar/register_flow.xml", PHONE_IP,
                          register_args(work, rate, 10 ** 6, rate * seconds, seconds + 15))
    time.sleep(2)  # past sipp's ramp-up
    times, stopping = [], threading.Event()
    probe = threading.Thread(target=answer_times, args=(server.port, stopping, times))
    probe.start()
    time.sleep(max(1, seconds - 4))
    stopping.set()
    probe.join()
    process.wait(seconds + 60)
    answered = sorted(t for t in times if t is not None)
    if not answered:
        return {"p50": None, "p99": None, "lost": len(times), "count": len(times)}
    return {"p50": answered[len(answered) // 2],
            "p99": answered[min(len(answered) - 1, int(len(answered) * 0.99))],
            "lost": len(times) - len(answered), "count": len(times)}


def overload(server, work, peak, factor, seconds):
    sampler = Sampler(server)
    agent = Agent(server)
    sampler.start()
    agent.start()
    time.sleep(5)  # what the last load left settles
    answered = [rtt for sent, rtt in sampler.probes[-20:] if rtt is not None]
    baseline = statistics.median(answered) if answered else 0.001
    memory_before = server.memory_kb()
    rate = int(peak * factor)
    start = time.monotonic()
    process, stats = sipp(work, "%s-x%d" % (server.name, factor), server.port,
                          "../registrar/register_flow.xml", PHONE_IP,
                          register_args(work, rate, 10 ** 6, rate * seconds, seconds + 15))
    load_end = start + seconds
    sampler.memory_until = load_end
    process.wait(seconds + 60)
    time.sleep(max(0, load_end + 5 - time.monotonic()))
    agent.stopping.set()
    sampler.stopping.set()
    agent.join()
    sampler.join()
    rows = read_stats(stats)
    per_second = [int(r["SuccessfulCall(P)"]) for r in rows[2:seconds]]  # past the ramp-up
    offered = int(rows[min(seconds, len(rows) - 1)]["OutgoingCall(C)"]) / seconds
    during = [kb for t, kb in sampler.memory if start <= t <= load_end]
    ok, tried = agent.between(start, load_end)
    return {
        "calls": agent.calls_between(start, load_end),
        "offered": offered, "mean": statistics.mean(per_second) if per_second else 0,
        "lowest": min(per_second) if per_second else 0,
        "memory_before": memory_before, "memory_peak": max(during or [0]),
        "recovery": sampler.recovery(load_end, baseline), "agent": (ok, tried),
        "failed": int(rows[-1]["FailedCall(C)"]),
    }


def options_after(port, start):
    """Seconds from `start` until an OPTIONS sent every 10 ms from then on is answered."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind((PROBE_IP, 0))
        local = sock.getsockname()
        number = 0
        while time.monotonic() < start + 10:
            number += 1
            sock.sendto(sip_request("OPTIONS", port, local, "probe", "after-%d" % number, 1,
                                    "z9hG4bKa%d" % number), ("127.0.0.1", port))
            sock.settimeout(0.01)
            try:
                if "after-" in sock.recv(65536).decode(errors="replace"):
                    return time.monotonic() - start
            except socket.timeout:
                pass
    return None


def invite_flood(server, work, rate):
    # The start is the server serving its agent: the first call's threads, codec and RTP
    # session are in it, and only what the flood adds is measured.
    agent = Agent(server)
    agent.start()
    time.sleep(3)
    memory_start = server.memory_kb()
    per_source = FLOOD_INVITES // len(FLOOD_SOURCES)
    source_rate = 100000 if rate is None else max(1, rate // len(FLOOD_SOURCES))
    peak = memory_start
    start = time.monotonic()
    floods = [sipp(work, "%s-flood-%s-%d" % (server.name, rate or "max", n), server.port,
                   "invite_flood.xml", ip, ["-r", str(source_rate), "-rp", "1000", "-l", "1000",
                                            "-m", str(per_source), "-timeout", "90s"])
              for n, ip in enumerate(FLOOD_SOURCES)]
    while any(p.poll() is None for p, _ in floods):
        peak = max(peak, server.memory_kb())
        time.sleep(0.2)
    flood_end = time.monotonic()
    options = options_after(server.port, flood_end)
    challenged = failed = 0
    sent_until = start
    for _, stats in floods:
        rows = read_stats(stats)
        challenged += int(rows[-1]["SuccessfulCall(C)"])
        failed += int(rows[-1]["FailedCall(C)"])
    for _, stats in floods:
        # The last second in which this source still started INVITEs.
        rows = read_stats(stats)
        started = [i for i, r in enumerate(rows) if int(r["OutgoingCall(P)"]) > 0]
        sent_until = max(sent_until, start + (started[-1] + 1 if started else 0))
    while time.monotonic() < flood_end + AFTER_FLOOD_S:
        peak = max(peak, server.memory_kb())
        time.sleep(0.5)
    agent.stopping.set()
    agent.join()
    served_until = flood_end + AGENT_AFTER_FLOOD_S
    ok, tried = agent.between(start, served_until)
    return {
        "calls": agent.calls_between(start, served_until), "rate": FLOOD_INVITES / max(sent_until - start, 1), "challenged": challenged,
        "failed": failed, "agent": (ok, tried), "options": options,
        "memory_start": memory_start, "memory_peak": peak, "memory_after": server.memory_kb(),
    }


def ratio(value, peer):
    return "%.2f" % (value / peer) if peer else "n/a"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", default=[],
                        help="NAME=DIR of a build to measure (default vorn-host=build)")
    parser.add_argument("--only", choices=["overload", "flood"])
    parser.add_argument("--seconds", type=int, default=30, help="of each overload")
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in args.build] or [
        ("vorn-host", os.path.join(HERE, "..", "..", "build"))]
    work = tempfile.mkdtemp(prefix="vorn-overload-bench-")
    targets = [("kamailio", None)] + [(name, os.path.abspath(d)) for name, d in builds]

    if args.only != "flood":
        results = {}
        for name, build in targets:
            server = Server(name, work, build)
            try:
                peak = peak_rate(server, work, 10)
                latency = half_peak_latency(server, work, peak, 15)
                results[name] = (peak, [overload(server, work, peak, factor, args.seconds)
                                        for factor in (2, 5)], latency)
            finally:
                server.stop()
        peer = results["kamailio"]
        print("Overload: REGISTER flows with digest, %d agents, %d s each; ratios to the "
              "comparison's figure at the same factor\n" % (AGENTS, args.seconds))
        print("| server | peak/s | x | offered/s | answered/s mean (ratio; of peak) | lowest "
              "second (of peak) | failed | memory MB before/peak | back to normal s | agent "
              "REGISTERs answered | agent calls answered |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
        for name, (peak, runs, _) in results.items():
            for factor, run, peer_run in zip((2, 5), runs, peer[1]):
                print("| %s | %.0f | %d | %.0f | %.0f (%s; %.0f%%) | %d (%.0f%%) | %d | %.1f / %.1f "
                      "| %.1f (%s) | %d of %d | %d of %d |" % (
                          name, peak, factor, run["offered"], run["mean"],
                          ratio(run["mean"], peer_run["mean"]),
                          100 * run["mean"] / peak if peak else 0, run["lowest"],
                          100 * run["lowest"] / peak if peak else 0, run["failed"],
                          run["memory_before"] / 1024, run["memory_peak"] / 1024,
                          run["recovery"], ratio(run["recovery"], peer_run["recovery"]),
                          run["agent"][0], run["agent"][1], run["calls"][0], run["calls"][1]))
        print("\nREGISTER answer times at half the peak rate (sipp's load, 20 flows a second "
              "timed from another address; the 401 and the 200 each count)\n")
        print("| server | offered/s | p50 ms | p99 ms (ratio) | unanswered of timed |")
        print("|---|---|---|---|---|")
        peer_p99 = peer[2]["p99"]
        for name, (peak, _, latency) in results.items():
            def ms(value):
                return "%.2f" % (1000 * value) if value is not None else "none"
            print("| %s | %.0f | %s | %s (%s) | %d of %d |" % (
                name, peak / 2, ms(latency["p50"]), ms(latency["p99"]),
                ratio(latency["p99"] or 0, peer_p99 or 0), latency["lost"], latency["count"]))
        print()

    if args.only != "overload":
        results = {}
        for name, build in targets:
            results[name] = []
            for rate in (2000, None):
                server = Server("%s-flood" % name, work, build)
                try:
                    results[name].append(invite_flood(server, work, rate))
                finally:
                    server.stop()
        print("INVITE flood: %d INVITEs without credentials from %d addresses; the agent "
              "registers once a second and calls every 5 s, counted from the flood's start to "
              "%d s after its end\n" % (FLOOD_INVITES, len(FLOOD_SOURCES), AGENT_AFTER_FLOOD_S))
        print("| server | offered | sent/s | 407 received | failed | agent REGISTERs answered | "
              "agent calls answered | OPTIONS after ms (ratio) | memory MB start/peak/+32 s | "
              "after/start |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        for name, runs in results.items():
            for offered, run, peer_run in zip(("2,000/s", "max"), runs, results["kamailio"]):
                options = run["options"]
                peer_options = peer_run["options"]
                print("| %s | %s | %.0f | %d (%s) | %d | %d of %d | %d of %d | %s (%s) | %.1f / "
                      "%.1f / %.1f | %.2f |" % (
                          name, offered, run["rate"], run["challenged"],
                          ratio(run["challenged"], peer_run["challenged"]), run["failed"],
                          run["agent"][0], run["agent"][1], run["calls"][0], run["calls"][1],
                          "%.1f" % (1000 * options) if options is not None else "none",
                          ratio(options or 0, peer_options or 0),
                          run["memory_start"] / 1024, run["memory_peak"] / 1024,
                          run["memory_after"] / 1024,
                          run["memory_after"] / run["memory_start"] if run["memory_start"] else 0))
    print("\nLogs and statistics: %s" % work)


if __name__ == "__main__":
    main()

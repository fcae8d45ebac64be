#!/usr/bin/env python3
"""REGISTER with digest per second, sipp against vorn-host at 100 and 1,000 agents and against
Kamailio's registrar (one worker, location table in memory) on the same machine in the same run.
Prints tables; asserts nothing.

Usage: run_bench.py [--build DIR] [--flows N] [--dump-dir DIR]

The dump's share of the driver's time is the measured rate of answered REGISTERs times the time
one dump rewrite takes there (build/bench/registry_bench, run on the same folder).
"""
import argparse
import csv
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PASSWORD = "pw"
PHONE_IP = "127.0.0.2"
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


def write_users(path, agents):
    with open(path, "w") as f:
        f.write("SEQUENTIAL\n")
        for a in range(agents):
            f.write("agent%d\n" % a)


def run_sipp(work, port, agents, flows, tag):
    users = os.path.join(work, "users%d.csv" % agents)
    write_users(users, agents)
    stats = os.path.join(work, "%s.stat.csv" % tag)
    command = ["sipp", "-sf", os.path.join(HERE, "register_flow.xml"), "-inf", users,
               "-au", "bench", "-ap", PASSWORD,
               "-i", PHONE_IP, "-p", str(free_udp_port()), "-r", "100000", "-rp", "1000",
               "-l", "64", "-m", str(flows), "-nostdin", "-timeout", "300s",
               "-recv_timeout", "10000", "-trace_stat", "-stf", stats, "-fd", "1",
               "127.0.0.1:%d" % port]
    start = time.monotonic()
    with open(os.path.join(work, "%s.sipp.log" % tag), "w") as log:
        subprocess.run(command, stdout=log, stderr=subprocess.STDOUT, timeout=360)
    seconds = time.monotonic() - start  # sipp's own statistics count whole seconds
    with open(stats) as f:
        last = list(csv.DictReader(f, delimiter=";"))[-1]
    succeeded = int(last["SuccessfulCall(C)"])
    failed = int(last["FailedCall(C)"])
    return succeeded / seconds, succeeded, failed


def vorn_host_rate(build, work, dump_dir, agents, flows):
    port = free_udp_port()
    dump = os.path.join(dump_dir, "registry%d.xml" % agents)
    config = os.path.join(work, "vorn%d.xml" % agents)
    with open(config, "w") as f:
        f.write("<config><sip><ip>127.0.0.1</ip><port>%d</port><realm>vorn</realm></sip>"
                "<registry><file>%s</file></registry><agents>" % (port, dump))
        for a in range(agents):
            f.write("<item><enabled>true</enabled><username>agent%d</username>"
                    "<password>%s</password></item>" % (a, PASSWORD))
        f.write("</agents></config>\n")
    log_path = os.path.join(work, "vorn%d.log" % agents)
    with open(log_path, "w") as log:
        host = subprocess.Popen([os.path.join(build, "bin", "vorn-host"), "--config", config],
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=log)
    try:
        if not wait_for_text(log_path, "SIP server started", 20):
            raise RuntimeError("vorn-host did not start, see " + log_path)
        return run_sipp(work, port, agents, flows, "vorn%d" % agents)
    finally:
        host.stdin.close()
        try:
            host.wait(10)
        except subprocess.TimeoutExpired:
            host.kill()
            host.wait()


def comparison_rate(work, agents, flows):
    if shutil.which("kamailio") is None:
        return None
    port = free_udp_port()
    with open(os.path.join(HERE, "comparison.cfg.in")) as f:
        text = f.read()
    text = text.replace("@PORT@", str(port)).replace("@MODULES@", MODULES)
    text = text.replace("@PASSWORD@", PASSWORD)
    config = os.path.join(work, "comparison.cfg")
    with open(config, "w") as f:
        f.write(text)
    run_dir = os.path.join(work, "run")
    os.makedirs(run_dir, exist_ok=True)
    with open(os.path.join(work, "comparison.log"), "w") as log:
        # Its own process group: its helper processes end with it.
        server = subprocess.Popen(["kamailio", "-f", config, "-DD", "-E", "-m", "256", "-M", "16",
                                   "-Y", run_dir], stdout=log, stderr=subprocess.STDOUT,
                                  start_new_session=True)
    try:
        if not wait_for_answer(port, 20):
            raise RuntimeError("kamailio did not start, see %s/comparison.log" % work)
        return run_sipp(work, port, agents, flows, "comparison%d" % agents)
    finally:
        os.killpg(server.pid, signal.SIGTERM)
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(server.pid, signal.SIGKILL)
            server.wait()


def dump_costs(build, dump_dir):
    """Milliseconds per dump rewrite at 100 and 1,000 agents, and registry_bench's table."""
    program = os.path.join(build, "bench", "registry_bench")
    if not os.path.exists(program):
        return {}, ""
    folder = tempfile.mkdtemp(dir=dump_dir)
    try:
        table = subprocess.run([program, folder], capture_output=True, text=True,
                               timeout=600).stdout
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    costs = {}
    for agents, ms in re.findall(r"dump rewrite,\s+(\d+) agents\s+\|\s+([0-9.]+) ms", table):
        costs[int(agents)] = float(ms)
    return costs, table


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    parser.add_argument("--flows", type=int, default=5000)
    parser.add_argument("--dump-dir", default=tempfile.gettempdir(),
                        help="folder of the registry dump (its file system sets the dump's cost)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="vorn-register-bench-")
    dump_dir = tempfile.mkdtemp(dir=args.dump_dir, prefix="vorn-register-dump-")

    costs, table = dump_costs(build, dump_dir)
    print("In-process costs, dump folder %s:\n%s" % (args.dump_dir, table))

    comparison = comparison_rate(work, 1000, args.flows)
    print("| registrar     | agents | flows/s  | flows ok | failed | vs comparison | dump share |")
    print("|---------------|--------|----------|----------|--------|---------------|------------|")
    for agents in (100, 1000):
        rate, ok, failed = vorn_host_rate(build, work, dump_dir, agents, args.flows)
        ratio = "%.2f" % (rate / comparison[0]) if comparison and comparison[0] > 0 else "n/a"
        share = "%.0f%%" % (100 * rate * costs[agents] / 1000) if agents in costs else "n/a"
        print("| vorn-host     | %6d | %8.0f | %8d | %6d | %13s | %10s |" %
              (agents, rate, ok, failed, ratio, share))
    if comparison:
        print("| kamailio      | %6d | %8.0f | %8d | %6d | %13s | %10s |" %
              (1000, comparison[0], comparison[1], comparison[2], "1.00", "n/a"))
    else:
        print("| kamailio      |      - | not installed: not measured |")
    print("\nLogs and statistics: %s" % work)
    shutil.rmtree(dump_dir, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Hostile-cloud rounds against a running agent in a session with the fake cloud.

For each route count: one heartbeat reply carries TUNNELS tunnels, their keys and the routes
(100 routes an element, so per-element logging is exercised too); the same configuration is
sent again (every route a duplicate); then one that withdraws all of it. Each configuration
ends in a global element, whose one user message marks it applied. For each round it reports
the time from the heartbeat that drew the reply until that message, the log bytes written,
peak and settled (after --settle seconds) resident memory, threads and descriptors, the OS
routes, and whether the agent is still alive.

Run it in the fake cloud's network namespace (its admin port is on 127.0.0.1 there); the
agent's namespace is named for the OS route count (ip -n).
Usage: hostile_cloud_bench.py --pid PID --agent-ns NS --admin URL --log-dir DIR
       [--routes 1000,10000,100000] [--tunnels 128] [--settle 12]"""
import argparse
import json
import os
import subprocess
import sys
import threading
import time
import urllib.request

ROUTES_PER_ELEMENT = 100
TEP = "192.168.77.2"


def proc_figures(pid):
    """(rss kB, threads, descriptors), or None when the process is gone."""
    try:
        rss = threads = 0
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
        return rss, threads, len(os.listdir(f"/proc/{pid}/fd"))
    except (FileNotFoundError, ProcessLookupError):
        return None


def log_sizes(log_dir):
    sizes = {}
    for name in os.listdir(log_dir):
        p = os.path.join(log_dir, name)
        if os.path.isfile(p) and not os.path.islink(p):
            sizes[name] = os.path.getsize(p)
    return sizes


def log_written(before, after):
    return sum(size - before.get(name, 0) for name, size in after.items())


def os_routes(ns):
    out = subprocess.run(["ip", "-n", ns, "-4", "route", "show"], capture_output=True, text=True).stdout
    return sum(1 for line in out.splitlines() if line.startswith("10."))


def admin(base, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method="GET" if data is None else "POST")
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.loads(r.read() or b"null")


def route(i):
    """The i-th of up to a million distinct /28 networks in 10.0.0.0/8."""
    n = i * 16
    return "10.%d.%d.%d/28" % (n >> 16, (n >> 8) & 255, n & 255)


# The last element of every configuration: its one user message says the rest is applied.
MARKER = {"CDPDGlobalConfig": {"encrSetting": {"encrKnob": "ENABLE_ENCRYPTION"}}}
MARKER_TEXT = "|Received Global Message from cCP"


def configuration(routes, tunnels, withdraw=False):
    ids = list(range(1, tunnels + 1))
    if withdraw:
        c = [{"OVERLAY": {"routes": [{"address": route(i), "oper": "ROUTEDEL"}
                                     for i in range(s, min(s + ROUTES_PER_ELEMENT, routes))]}}
             for s in range(0, routes, ROUTES_PER_ELEMENT)]
        return c + [{"TUNNEL": {"tunnelId": t, "oper": "DEL"}} for t in ids] + [MARKER]
    c = [{"TUNNEL": {"tunnelId": t, "remotevtep": TEP, "remotePort": 7000 + t, "encrypt": True,
                     "remoteHostName": "edge-%d" % t}} for t in ids]
    for d, encr, auth in (("EGRESS", "2b7e151628aed2a6abf7158809cf4f3c", "0102030405060708090a0b0c0d0e0f1011121314"),
                          ("INGRESS", "000102030405060708090a0b0c0d0e0f", "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3")):
        c.append({"KEY": {"tunnelIdList": ids, "dir": d, "version": 1, "keyid": 1,
                          "algorithm": "IPSEC_CRYPTO_ALG_AES_CBC_128", "encrKey": encr,
                          "hashAlgorithm": "IPSEC_INTEG_ALG_SHA1_96", "hashKey": auth}})
    c += [{"OVERLAY": {"routes": [{"address": route(i), "tunnelId": 1 + i % tunnels}
                                  for i in range(s, min(s + ROUTES_PER_ELEMENT, routes))]}}
          for s in range(0, routes, ROUTES_PER_ELEMENT)]
    return c + [MARKER]


def markers(messages_file):
    try:
        with open(messages_file, errors="replace") as f:
            return f.read().count(MARKER_TEXT)
    except FileNotFoundError:
        return 0


class Sampler(threading.Thread):
    """Peak figures of the agent every 20 ms while it runs."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.stop, self.peak, self.gone = pid, threading.Event(), [0, 0, 0], False
        self.start()

    def run(self):
        while not self.stop.is_set():
            f = proc_figures(self.pid)
            if f is None:
                self.gone = True
                return
            self.peak = [max(a, b) for a, b in zip(self.peak, f)]
            time.sleep(0.02)


def heartbeats(base):
    return len(admin(base, "/admin/requests?path=/ceasvc/heartbeat"))


def one_round(a, name, config, want_routes):
    before_log = log_sizes(a.log_dir)
    marks0 = markers(a.messages)
    beats0 = heartbeats(a.admin)
    admin(a.admin, "/admin/heartbeat", {"status": 200, "config": config})
    # The reply is taken by the next heartbeat (every 10 s at the most).
    end = time.monotonic() + 60
    while heartbeats(a.admin) == beats0 and time.monotonic() < end:
        time.sleep(0.01)
    sampler = Sampler(a.pid)
    t0 = time.monotonic()
    end = t0 + a.limit
    while markers(a.messages) == marks0 and time.monotonic() < end and not sampler.gone:
        time.sleep(0.02)
    took = time.monotonic() - t0
    applied = markers(a.messages) > marks0
    time.sleep(a.settle)
    sampler.stop.set()
    sampler.join()
    settled = proc_figures(a.pid)
    log = log_written(before_log, log_sizes(a.log_dir))
    alive = settled is not None
    rss, thr, fds = settled or (0, 0, 0)
    routes = os_routes(a.ns)
    size = len(json.dumps(config))
    print("%-26s %7.0f KB %7.2f s%s %8.0f KB %7.1f MB %7.1f MB %5d/%-5d %5d/%-5d %6d%s %s" % (
        name, size / 1024, took, "" if applied else "!", log / 1024, sampler.peak[0] / 1024, rss / 1024,
        sampler.peak[1], thr, sampler.peak[2], fds, routes, "" if routes == want_routes else "!",
        "alive" if alive else "GONE"), flush=True)
    return alive or print("the agent ended") or False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--agent-ns", dest="ns", required=True)
    ap.add_argument("--admin", required=True)
    ap.add_argument("--log-dir", dest="log_dir", required=True)
    ap.add_argument("--routes", default="1000,10000,100000")
    ap.add_argument("--tunnels", type=int, default=128)
    ap.add_argument("--settle", type=float, default=12)
    ap.add_argument("--limit", type=float, default=120, help="seconds a configuration may take")
    a = ap.parse_args()
    idle = proc_figures(a.pid)
    print("idle session: RSS %.1f MB, %d threads, %d descriptors" % (idle[0] / 1024, idle[1], idle[2]))
    a.messages = os.path.join(os.path.dirname(a.log_dir.rstrip("/")), "messages.txt")
    print("%-26s %10s %9s %11s %10s %10s %11s %11s %7s" % (
        "round", "config", "apply", "log", "peak RSS", "settled", "threads", "fds", "routes"))
    print("(threads and fds: peak/settled; '!' marks a configuration not applied in --limit s or OS routes not as sent)")
    for n in (int(x) for x in a.routes.split(",")):
        rounds = [("%d routes, %d tunnels" % (n, a.tunnels), configuration(n, a.tunnels), n),
                  ("  the same again", None, n),
                  ("  withdrawn", configuration(n, a.tunnels, withdraw=True), 0)]
        last = None
        for name, config, want in rounds:
            config = config if config is not None else last
            last = config
            if not one_round(a, name, config, want):
                return 1
        f = proc_figures(a.pid)
        print("  settled after the round: RSS %.1f MB (%+.1f MB against idle)" % (
            f[0] / 1024, (f[0] - idle[0]) / 1024), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Hostile local callers of the real agent's diagnostic shell: a thousand connections that
never call, beside a real call that must still be answered at once; calls whose body fails
in a type definition, alone and with a good call right behind them; a user other than root
changing the agent. Run as root inside a fresh network namespace (unshare --net), so the
agent's fixed ports are its own.

Usage: shell_hostile_test.py <agent binary>"""
import ctypes
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

AGENT = sys.argv.pop(1)
PORT = 60000
PING = b"PingHandler.PingExecute"


# ---- the shell encoding, as much as these calls need ----

def U(v):
    if v < 0x80:
        return bytes([v])
    b = v.to_bytes((v.bit_length() + 7) // 8, "big")
    return bytes([256 - len(b)]) + b


def I(v):
    return U((~v << 1) | 1 if v < 0 else v << 1)


def S(b):
    return U(len(b)) + b


def msg(body):
    return U(len(body)) + body


def record_def(tid, name, fields):
    """A definition message of a record type numbered tid; fields: [(name, type number)]."""
    common = b"\x01" + S(name) + b"\x01" + I(tid) + b"\x00"
    flist = U(len(fields)) + b"".join(b"\x01" + S(f) + b"\x01" + I(t) + b"\x00" for f, t in fields)
    return msg(I(-tid) + b"\x03\x01" + common + b"\x01" + flist + b"\x00\x00")


REQUEST_DEF = record_def(65, b"Request", [(b"ServiceMethod", 6), (b"Seq", 3)])
PING_DEF = record_def(66, b"PingRequest", [(b"Name", 6)])
PING_VALUE = msg(I(66) + b"\x01" + S(b"x") + b"\x00")


def header(seq, method=PING):
    return msg(I(65) + b"\x01" + S(method) + (b"\x01" + U(seq) if seq else b"") + b"\x00")


def read_uint(b, i):
    x = b[i]
    if x < 0x80:
        return x, i + 1
    n = 256 - x
    return int.from_bytes(b[i + 1:i + 1 + n], "big"), i + 1 + n


def read_int(b, i):
    u, i = read_uint(b, i)
    return (~(u >> 1) if u & 1 else u >> 1), i


SET_LEVEL = b"SetLogLevelHandler.SetLogLevel"
SET_LEVEL_DEF = record_def(67, b"SetLogLevelRequest", [(b"PresentLogLevel", 2), (b"Packettrace", 1)])
SET_LEVEL_INFO = msg(I(67) + b"\x01" + I(4) + b"\x00")
LIBC = ctypes.CDLL(None, use_errno=True)


class Conn:
    """One connection to the shell; replies come back as (seq, error, body bytes). With uid, its
    socket is made while this thread's file-system user is uid, so the socket is that user's."""

    def __init__(self, timeout=5.0, uid=None):
        if uid is None:
            self.s = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
        else:
            before = LIBC.setfsuid(uid)
            try:
                self.s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            finally:
                LIBC.setfsuid(before)
            self.s.settimeout(timeout)
            self.s.connect(("127.0.0.1", PORT))
        self.buf = b""
        self.response_type = None
        self.pending = None

    def close(self):
        self.s.close()

    def send(self, data):
        self.s.sendall(data)

    def _message(self):
        while True:
            if self.buf and len(self.buf) >= (1 if self.buf[0] < 0x80 else 1 + 256 - self.buf[0]):
                n, i = read_uint(self.buf, 0)
                if len(self.buf) >= i + n:
                    body, self.buf = self.buf[i:i + n], self.buf[i + n:]
                    return body
            d = self.s.recv(65536)
            if not d:
                raise ConnectionError("closed by the agent")
            self.buf += d

    def reply(self):
        while True:
            body = self._message()
            tid, i = read_int(body, 0)
            if tid < 0:
                if b"\x08Response\x01" in body:
                    self.response_type = -tid
                continue
            if self.pending is not None:
                r, self.pending = self.pending + (body,), None
                return r
            if tid != self.response_type:
                raise ValueError(f"value of type {tid} where a reply header was due")
            field, seq, err = -1, 0, b""
            while True:
                delta, i = read_uint(body, i)
                if delta == 0:
                    break
                field += delta
                if field == 1:
                    seq, i = read_uint(body, i)
                else:
                    n, i = read_uint(body, i)
                    if field == 2:
                        err = body[i:i + n]
                    i += n
            self.pending = (seq, err.decode())

    def ping(self, seq):
        self.send(header(seq) + PING_VALUE)
        return self.reply()


class Agent:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="cea-shell-hostile-")
        env = {
            "CEA_CONF_BASE_DIR": self.dir,
            "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
            # No geolocation service here: refused at once rather than timed out.
            "CEA_GEO_PRIMARY_URL": "http://127.0.0.1:1",
            "CEA_GEO_ALTERNATE_URL": "http://127.0.0.1:1",
            "CEA_GEO_ECHO_URL": "http://127.0.0.1:1",
        }
        self.out = open(os.path.join(self.dir, "out"), "wb")
        self.proc = subprocess.Popen([AGENT, "-cCPBaseUrl", "NONE"], env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=subprocess.STDOUT)

    def tail(self):
        with open(os.path.join(self.dir, "out"), "rb") as f:
            return f.read().decode(errors="replace")[-3000:]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.out.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class ShellHostile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        cls.agent = Agent()
        end = time.monotonic() + 30
        while time.monotonic() < end and cls.agent.proc.poll() is None:
            try:
                c = Conn(timeout=1)
                try:
                    c.send(REQUEST_DEF + PING_DEF)
                    if c.ping(0)[1] == "":
                        return
                finally:
                    c.close()
            except (OSError, ConnectionError):
                time.sleep(0.1)
        cls.agent.stop()
        raise RuntimeError("the agent's shell did not answer: " + cls.agent.tail())

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()

    def test_silent_connections_beside_a_real_call(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
        silent = []
        try:
            for _ in range(1000):
                silent.append(socket.create_connection(("127.0.0.1", PORT), timeout=5))
            start = time.monotonic()
            # Answered within 4 s: a call served only after the silent connections are
            # closed for bringing no call would wait their 5 s at least.
            c = Conn(timeout=4)
            self.addCleanup(c.close)
            c.send(REQUEST_DEF + PING_DEF)
            seq, err, body = c.ping(7)
            took = time.monotonic() - start
            print(f"call answered {took:.3f} s after 1000 silent connections", file=sys.stderr)
            self.assertEqual((seq, err), (7, ""))
            self.assertIn(b"CEA acknowledged", body)
            # The newest silent connection is not pushed out by anyone: it is closed for
            # bringing no call within its few seconds.
            last = silent[-1]
            last.settimeout(10)
            self.assertEqual(last.recv(1), b"")
            self.assertIsNone(self.agent.proc.poll())
        finally:
            for s in silent:
                s.close()
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

    def test_failed_definition_ends_only_its_own_call(self):
        cases = [
            ("type defined twice", REQUEST_DEF, "defined twice"),
            ("type number below 64", msg(I(-10) + b"\x00"), "below 64"),
            ("extra bytes after a definition", msg(record_def(70, b"PingRequest", [(b"Name", 6)])[1:] + b"x"),
             "extra bytes"),
        ]
        for what, bad, want in cases:
            with self.subTest(what):
                c = Conn()
                self.addCleanup(c.close)
                # A bad definition in a call's body, a good call right behind it in the same write.
                c.send(REQUEST_DEF + header(1) + bad + header(2) + PING_DEF + PING_VALUE)
                seq, err, _ = c.reply()
                self.assertEqual(seq, 1)
                self.assertIn(want, err)
                seq, err, body = c.reply()
                self.assertEqual((seq, err), (2, ""))
                self.assertIn(b"CEA acknowledged", body)
                # A bad definition alone: its error, and the connection goes on.
                c.send(header(3) + bad)
                seq, err, _ = c.reply()
                self.assertEqual(seq, 3)
                self.assertIn(want, err)
                self.assertEqual(c.ping(4)[:2], (4, ""))

    def test_only_root_changes_the_agent(self):
        # Every local user reaches the port: another user may look, but not change the agent.
        other = Conn(uid=65534)
        self.addCleanup(other.close)
        other.send(REQUEST_DEF + PING_DEF)
        self.assertEqual(other.ping(1)[:2], (1, ""))
        other.send(header(2, SET_LEVEL) + SET_LEVEL_DEF + SET_LEVEL_INFO)
        seq, err, _ = other.reply()
        self.assertEqual(seq, 2)
        self.assertIn("permission denied", err)
        root = Conn()
        self.addCleanup(root.close)
        root.send(REQUEST_DEF + header(3, SET_LEVEL) + SET_LEVEL_DEF + SET_LEVEL_INFO)
        self.assertEqual(root.reply()[:2], (3, ""))


if __name__ == "__main__":
    unittest.main(verbosity=2)

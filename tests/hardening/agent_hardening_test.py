#!/usr/bin/env python3
"""The real agent against hostile surroundings. Run as root inside fresh network and mount
namespaces (unshare --net --mount): the agents it starts use the fixed ports and the TUN
only there, and the name server setting is replaced only there.

Usage: agent_hardening_test.py <agent binary>"""
import http.server
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

AGENT = sys.argv.pop(1)
SERVING = 'msg="Spawning CEA local IDP Service at port :9092"'


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)


def eventually(cond, limit=20.0, step=0.05):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(step)
    return cond()


def http_request(method, url_path, body=b"", timeout=10.0):
    """(status, body) of one request to the local service as the client sends it; (0, b"")
    when there is no answer."""
    try:
        with socket.create_connection(("127.0.0.1", 9091), timeout=timeout) as s:
            s.sendall(f"{method} {url_path} HTTP/1.1\r\nHost: 127.0.0.1:9091\r\nConnection: close\r\n"
                      f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
            data = b""
            while chunk := s.recv(65536):
                data += chunk
            if not data.startswith(b"HTTP/"):
                return 0, b""
            return int(data.split(b" ", 2)[1]), data.split(b"\r\n\r\n", 1)[-1]
    except OSError:
        return 0, b""


def fill(folder):
    """Fills the file system of folder to the last byte; returns the filler's path."""
    path = os.path.join(folder, "filler")
    with open(path, "wb", buffering=0) as f:
        for size in (1 << 16, 1 << 12, 1):
            try:
                while True:
                    f.write(b"f" * size)
            except OSError:
                pass
    return path


def http_get(url_path, timeout=5.0):
    """Status code of a GET to the local service, 0 when there is no answer."""
    try:
        with socket.create_connection(("127.0.0.1", 9091), timeout=timeout) as s:
            s.sendall(f"GET {url_path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            data = s.recv(4096)
            return int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else 0
    except OSError:
        return 0


class Agent:
    """One agent process with its own data folder; outputs go to files."""

    def __init__(self, args=(), env=None, base=None):
        self.dir = base or tempfile.mkdtemp(prefix="cea-h10-")
        # Outside a data folder given by the test, which may be full.
        self.out_dir = tempfile.mkdtemp(prefix="cea-h10-out-") if base else self.dir
        self.out_path = os.path.join(self.out_dir, "out")
        e = {
            "CEA_CONF_BASE_DIR": self.dir,
            "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
            "TZ": "UTC",
            "CEA_GEO_PRIMARY_URL": "http://127.0.0.1:1",
            "CEA_GEO_ALTERNATE_URL": "http://127.0.0.1:1",
            "CEA_GEO_ECHO_URL": "http://127.0.0.1:1",
        }
        e.update(env or {})
        self.started = time.monotonic()
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen([AGENT, *args], env=e, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT)

    def out(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_serving(self, limit=30.0):
        return eventually(lambda: SERVING in self.out() or self.proc.poll() is not None, limit) and \
            self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def cleanup(self):
        self.stop()
        subprocess.run(["rm", "-rf", self.dir, self.out_dir], check=False, stderr=subprocess.DEVNULL)

    def properties(self):
        with open(os.path.join(self.dir, "Corvane/cvc/config.properties"), "rb") as f:
            return f.read()

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def threads(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
        return 0


class EchoProvider(http.server.ThreadingHTTPServer):
    """A geolocation echo provider on loopback that answers every GET with one body."""

    def __init__(self, body):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"

    def close(self):
        self.shutdown()
        self.server_close()


class AgentHardening(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        run("ip", "link", "set", "lo", "up")

    def start(self, args=(), env=None):
        a = Agent(args, env)
        self.addCleanup(a.cleanup)
        self.assertTrue(a.wait_serving(), a.out()[-3000:])
        return a

    def test_oversized_geolocation_answer_leaves_the_properties_readable(self):
        echo = EchoProvider(b'{"ip": "' + b"1" * 70000 + b'"}')
        self.addCleanup(echo.close)
        a = self.start(env={"CEA_GEO_ECHO_URL": echo.url()})
        a.stop()
        props = a.properties()
        self.assertTrue(all(len(line) <= 65535 for line in props.split(b"\n")))
        self.assertIn(b"geoLoc=||||||\n", props)
        # Every later start reads the file again; -version is the quickest.
        v = subprocess.run([AGENT, "-version"], env={"CEA_CONF_BASE_DIR": a.dir, "PATH": "/usr/bin:/bin"},
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        self.assertEqual(v.returncode, 0, v.stdout.decode(errors="replace"))

    def test_unanswered_name_server_does_not_hold_up_the_local_service(self):
        # A name server that takes every query and never answers: each lookup waits out the
        # system resolver's own time-outs unless the request's time-out covers it.
        sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sink.bind(("127.0.0.1", 53))
        self.addCleanup(sink.close)
        conf = tempfile.NamedTemporaryFile("w", prefix="cea-h10-resolv-", delete=False)
        conf.write("nameserver 127.0.0.1\noptions timeout:5 attempts:2\n")
        conf.close()
        self.addCleanup(os.unlink, conf.name)
        run("mount", "--bind", conf.name, "/etc/resolv.conf")
        self.addCleanup(subprocess.run, ["umount", "/etc/resolv.conf"], check=False)
        env = {f"CEA_GEO_{k}_URL": f"http://geo-{k.lower()}.h10.example" for k in ("PRIMARY", "ALTERNATE", "ECHO")}
        a = Agent(env=env)
        self.addCleanup(a.cleanup)
        self.assertTrue(eventually(lambda: http_get("/") == 200 or a.proc.poll() is not None, 60, 0.2),
                        a.out()[-3000:])
        took = time.monotonic() - a.started
        print(f"local service answered {took:.1f} s after start", file=sys.stderr)
        # Start-up asks the three providers twice (the record, then the device inventory) at
        # 2 s each; with unbounded lookups each ask took 10 s or more.
        self.assertLess(took, 20.0, a.out()[-3000:])

    def test_deleted_tun_does_not_flood_the_log(self):
        a = self.start(["-utunmanual", "1", "-utunip", "10.77.0.9"])
        self.assertTrue(eventually(lambda: subprocess.run(["ip", "link", "show", "utun0"],
                                                          capture_output=True).returncode == 0))
        time.sleep(0.5)
        before = a.out().count("\n")
        run("ip", "link", "del", "utun0")
        time.sleep(2)
        after = a.out().count("\n")
        self.assertIsNone(a.proc.poll(), a.out()[-3000:])
        self.assertLess(after - before, 50, a.out()[-3000:])
        log_dir = os.path.join(a.dir, "Corvane/cvc/log")
        size = sum(os.path.getsize(os.path.join(log_dir, f)) for f in os.listdir(log_dir))
        self.assertLess(size, 1 << 20)
        self.assertEqual(http_get("/"), 200)

    def test_connection_flood_is_bounded_and_released(self):
        a = self.start()
        time.sleep(1)  # start-up's own threads settle first
        base_fds, base_threads = a.descriptors(), a.threads()
        clients = []
        self.addCleanup(lambda: [c.close() for c in clients])
        for _ in range(600):
            s = socket.socket()
            s.settimeout(5)
            s.connect(("127.0.0.1", 9091))
            clients.append(s)
        time.sleep(1.5)
        # 64 served at once, each a thread and four descriptors; the rest wait in the backlog.
        # (Without a bound: 600 threads and 2,400 descriptors.)
        self.assertLessEqual(a.threads(), base_threads + 64 + 8)
        self.assertLessEqual(a.descriptors(), base_fds + 64 * 4 + 16)
        for c in clients:
            c.close()
        clients.clear()
        self.assertTrue(eventually(lambda: a.descriptors() <= base_fds + 4, 20),
                        f"{a.descriptors() - base_fds} descriptors left")
        self.assertEqual(http_get("/"), 200)

    def test_full_data_folder(self):
        # A data folder of 2 MiB: the agent's own log could fill it, and a user's change of
        # preferences must not end the agent when the folder is full.
        base = tempfile.mkdtemp(prefix="cea-h21-full-")
        self.addCleanup(subprocess.run, ["rm", "-rf", base], check=False)
        run("mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", base)
        self.addCleanup(subprocess.run, ["umount", "-l", base], check=False)
        a = Agent(base=base)
        self.addCleanup(a.cleanup)
        self.assertTrue(a.wait_serving(), a.out()[-3000:])
        conf = os.path.join(base, "Corvane/cvc")
        before = a.properties()
        filler = fill(base)

        status, _ = http_request("POST", "/oper/preferences",
                                 b'{"logLevel":4,"loginBaseUrl":"https://cloud-h21.example"}')
        self.assertEqual(status, 200, a.out()[-3000:])
        for _ in range(30):  # entries enough to fill what the log file's last page had left
            http_request("POST", "/oper/preferences", b'{"logLevel":4,"loginBaseUrl":"https://cloud-h21.example"}')
        self.assertIsNone(a.proc.poll(), a.out()[-3000:])
        # The value is in effect, the file is as it was, the user is told.
        _, prefs = http_request("GET", "/oper/preferences")
        self.assertIn(b"https://cloud-h21.example", prefs)
        self.assertEqual(a.properties(), before)
        self.assertEqual([f for f in os.listdir(conf) if ".tmp" in f], [])
        _, msgs = http_request("GET", "/oper/messages")
        self.assertIn(b"Settings could not be saved", msgs)
        # Standard error hears of the lost log entries a few times, not once per entry.
        out = a.out()
        self.assertGreater(out.count("Failed to write to log"), 0, out[-3000:])
        self.assertLessEqual(out.count("Failed to write to log"), 6, out[-3000:])

        # A stop on a signal saves its time too; the full folder does not change its status.
        a.proc.terminate()
        self.assertEqual(a.proc.wait(15), 0, a.out()[-3000:])

        # Starting on a full folder is refused, and says why.
        b = Agent(base=base)
        self.addCleanup(b.cleanup)
        self.assertEqual(b.proc.wait(30), 1, b.out()[-3000:])
        self.assertIn("Application data folder", b.out())
        self.assertIn("cannot be written (full or read-only?)", b.out())

        os.unlink(filler)
        c = Agent(base=base)
        self.addCleanup(c.cleanup)
        self.assertTrue(c.wait_serving(), c.out()[-3000:])


if __name__ == "__main__":
    unittest.main(verbosity=2)

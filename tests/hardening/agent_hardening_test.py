#!/usr/bin/env python3
"""The real agent against hostile surroundings. Run as root inside fresh network and mount
namespaces (unshare --net --mount): the agents it starts use the fixed ports and the TUN
only there, and the name server setting is replaced only there. Hostile local callers (a
web page in the user's browser, a local user) try the login callback, every route under a
foreign Host and silent connections; the agent also runs under a low descriptor limit.

Usage: agent_hardening_test.py <agent binary>"""
import base64
import gzip
import http.server
import json
import os
import resource
import socket
import ssl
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


# Limits are generous: a loaded machine with few cores may take many times as long as an idle
# one, and a wait returns as soon as its condition holds.
def eventually(cond, limit=60.0, step=0.05):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(step)
    return cond()


def connect(port, timeout, uid=None):
    """A connection to a local port; its socket belongs to uid when given (the agent asks
    whose it is)."""
    if uid is None:
        return socket.create_connection(("127.0.0.1", port), timeout=timeout)
    os.seteuid(uid)
    try:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    finally:
        os.seteuid(0)
    try:
        s.settimeout(timeout)
        s.connect(("127.0.0.1", port))
    except OSError:
        s.close()
        raise
    return s


def request(port, path, host=None, headers="", timeout=30.0, uid=None):
    """(status, body) of a GET to a local service (TLS on 9092), (0, b"") when there is no
    answer. The Host is the service's own unless given; the socket is uid's when given."""
    host = host or f"127.0.0.1:{port}"
    try:
        with connect(port, timeout, uid) as raw:
            s = raw
            if port == 9092:
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                ctx.check_hostname = False
                ctx.verify_mode = ssl.CERT_NONE
                s = ctx.wrap_socket(raw, server_hostname="localhost")
            with s:
                return exchange(s, f"GET {path} HTTP/1.1\r\nHost: {host}\r\n{headers}Connection: close\r\n\r\n")
    except OSError:
        return 0, b""


def exchange(s, head):
    """Sends head on s and reads the answer to its end: (status, body)."""
    s.sendall(head.encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    if not data.startswith(b"HTTP/"):
        return 0, b""
    return int(data.split(b" ", 2)[1]), data.partition(b"\r\n\r\n")[2]


def http_request(method, url_path, body=b"", timeout=30.0):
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


def http_get(url_path, timeout=30.0):
    """Status code of a GET to the local service, 0 when there is no answer."""
    return request(9091, url_path, timeout=timeout)[0]


def session_data(token, session_id, email):
    """The identity provider's DATA: base64 of gzip of the session object, URL-escaped."""
    obj = {"id": token, "sessionId": session_id, "email": email, "exp": {"epochSecond": int(time.time()) + 3600}}
    b64 = base64.b64encode(gzip.compress(json.dumps(obj).encode())).decode()
    return b64.replace("+", "%2B").replace("/", "%2F").replace("=", "%3D")


def silent_connections(port, n):
    """n connections to port that send nothing."""
    out = []
    for _ in range(n):
        s = socket.socket()
        s.settimeout(30)
        s.connect(("127.0.0.1", port))
        out.append(s)
    return out


def hold_connections(port, kind, n):
    """n connections to port (TLS on 9092) that hold the service each in their own way:
    "silent" sends nothing; "stalled body" sends a request head announcing a body and none
    of it; "unread answers" sends requests by the thousand and reads nothing (a small
    receive buffer, so the answers back up)."""
    if kind == "silent":
        return silent_connections(port, n)
    out = []
    head = f"POST /logout HTTP/1.1\r\nHost: localhost:{port}\r\nContent-Length: 100\r\n\r\n".encode()
    many = f"GET /debug/pprof/cmdline HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n".encode() * 3000
    for _ in range(n):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(30)
        s.connect(("127.0.0.1", port))
        if port == 9092:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            s = ctx.wrap_socket(s, server_hostname="localhost")
        out.append(s)
        if kind == "stalled body":
            s.sendall(head)
            continue
        s.setblocking(False)
        for _ in range(50):
            try:
                s.send(many)
            except (BlockingIOError, ssl.SSLWantWriteError):
                break
    return out


class Agent:
    """One agent process with its own data folder; outputs go to files."""

    def __init__(self, args=(), env=None, nofile=None, props=None, base=None):
        self.dir = base or tempfile.mkdtemp(prefix="cea-h10-")
        if props:
            os.makedirs(os.path.join(self.dir, "Corvane/cvc"))
            with open(os.path.join(self.dir, "Corvane/cvc/config.properties"), "w") as f:
                f.write(props)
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
            limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, nofile)) if nofile else None
            self.proc = subprocess.Popen([AGENT, *args], env=e, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT, preexec_fn=limit)

    def out(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_serving(self, limit=60.0):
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
        # Room for the test's own thousands of client sockets.
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(hard, 8192), max(hard, 8192)))

    def start(self, args=(), env=None, nofile=None, props=None):
        a = Agent(args, env, nofile, props)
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
        # The resolver's own time-outs are long (a lookup left to them waits a minute), so that a
        # start-up slowed by load stays far below them.
        conf.write("nameserver 127.0.0.1\noptions timeout:30 attempts:2\n")
        conf.close()
        self.addCleanup(os.unlink, conf.name)
        run("mount", "--bind", conf.name, "/etc/resolv.conf")
        self.addCleanup(subprocess.run, ["umount", "/etc/resolv.conf"], check=False)
        env = {f"CEA_GEO_{k}_URL": f"http://geo-{k.lower()}.h10.example" for k in ("PRIMARY", "ALTERNATE", "ECHO")}
        a = Agent(env=env)
        self.addCleanup(a.cleanup)
        self.assertTrue(eventually(lambda: http_get("/") == 200 or a.proc.poll() is not None, 150, 0.2),
                        a.out()[-3000:])
        took = time.monotonic() - a.started
        print(f"local service answered {took:.1f} s after start", file=sys.stderr)
        # Start-up asks the providers once (their lookups together, bounded at 2 s) and the
        # device inventory reuses the failed result; with unbounded lookups each ask takes 60 s
        # or more.
        self.assertLess(took, 55.0, a.out()[-3000:])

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
        # Start-up's own threads and descriptors settle first: two readings half a second apart agree.
        def settled():
            before = (a.descriptors(), a.threads())
            time.sleep(0.5)
            return (a.descriptors(), a.threads()) == before
        self.assertTrue(eventually(settled))
        base_fds, base_threads = a.descriptors(), a.threads()
        clients = []
        self.addCleanup(lambda: [c.close() for c in clients])
        for _ in range(600):
            s = socket.socket()
            s.settimeout(30)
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
        self.assertTrue(eventually(lambda: a.descriptors() <= base_fds + 4),
                        f"{a.descriptors() - base_fds} descriptors left")
        self.assertEqual(http_get("/"), 200)

    def test_hostile_local_callers(self):
        # Logged out, as after an installation; the cloud is unreachable, so an accepted
        # login ends at the registration and the session is over again.
        a = self.start(["-cCPBaseUrl", "https://127.0.0.1:1"], props="userLoggedOut=1\n")
        chrome = "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0.0.0 Safari/537.36\r\n"
        forged = session_data("tok-forged-3b9e", "sid-forged-3b9e", "mallory@evil.example")
        first = session_data("tok-first-77c1", "sid-first-77c1", "alice@example.com")
        second = session_data("tok-second-51aa", "sid-second-51aa", "alice@example.com")
        no_login = b"Login Request rejected. No login in progress"
        used = b"Login Request rejected. Session data already used"
        success = b"Authentication Success!"

        def state():
            body = request(9091, "/oper/query/status")[1]
            return json.loads(body).get("connectivityState", "") if body else ""

        def session_over():
            return eventually(lambda: state() == "Disconnected")

        def logged_in_mark_kept():
            return b"userLoggedOut=0" in a.properties()

        def no_page_opened():
            return "Browser launch command is" not in a.out()

        # Another local account (nobody, with no session at this machine's seat) may neither
        # start nor end a session, nor hand a login in progress a session of its own.
        nobody = 65534
        not_login = b"Login not started on this device"
        not_logout = b"Logout not started on this device"
        # what | port | path | extra headers | wanted status | wanted in the body | then wait for | socket's user
        callbacks = [
            ("another account starts a login", 9091, "/login", chrome, 403, not_login, None, nobody),
            ("forged callback, no login started", 9091, "/auth/login?name=mallory&DATA=" + forged, "", 400,
             no_login, None),
            ("forged callback over TLS, no login started", 9092, "/auth/lidp/authuser?name=mallory&DATA=" + forged, "",
             400, no_login, None),
            ("a page of another site opens /login", 9091, "/login", chrome + "Sec-Fetch-Site: cross-site\r\n", 403,
             b"Login not started on this device", None),
            # A browser without the Sec-Fetch-Site mark still names the page's origin.
            ("a page of another site opens /login, by its Origin", 9091, "/login",
             chrome + "Origin: https://evil.example\r\n", 403, not_login, None),
            ("a page of hidden origin opens /login", 9091, "/login", chrome + "Origin: null\r\n", 403, not_login,
             None),
            ("and then forges the callback", 9091, "/auth/login?name=mallory&DATA=" + forged, "", 400, no_login,
             None),
            ("the user's login", 9091, "/login", chrome + "Sec-Fetch-Site: none\r\n", 302, b"OK", None),
            ("another account's callback during it", 9091, "/auth/login?name=mallory&DATA=" + forged, "", 403,
             not_login, None, nobody),
            ("and over TLS", 9092, "/auth/lidp/authuser?name=mallory&DATA=" + forged, "", 403, not_login, None,
             nobody),
            ("its callback", 9092, "/auth/lidp/authuser?name=alice&DATA=" + first, "", 200, success, session_over),
            ("another account logs out", 9091, "/logout", chrome, 403, not_logout, logged_in_mark_kept, nobody),
            ("and over TLS", 9092, "/logout", chrome, 403, not_logout, logged_in_mark_kept, nobody),
            ("a page of another site logs out, by its Origin", 9091, "/logout",
             chrome + "Origin: https://evil.example\r\n", 403, not_logout, logged_in_mark_kept),
            ("and over TLS", 9092, "/logout", chrome + "Origin: https://evil.example\r\n", 403, not_logout,
             logged_in_mark_kept),
            ("a page of hidden origin logs out", 9091, "/logout", chrome + "Origin: null\r\n", 403, not_logout,
             logged_in_mark_kept),
            ("a page of another site opens the cloud's logout page", 9091, "/connect/logout",
             "Origin: https://evil.example\r\n", 403, not_logout, no_page_opened),
            ("a page of hidden origin opens it", 9091, "/connect/logout", "Origin: null\r\n", 403, not_logout,
             no_page_opened),
            ("the callback replayed after the session", 9091, "/auth/login?name=alice&DATA=" + first, "", 400,
             no_login, None),
            ("the next login, from the agent's own page", 9091, "/login", chrome + "Origin: http://localhost:9091\r\n",
             302, b"OK", None),
            ("the earlier callback replayed during it", 9092, "/auth/lidp/authuser?name=alice&DATA=" + first, "",
             400, used, None),
            ("that login's own callback still taken", 9092, "/auth/lidp/authuser?name=alice&DATA=" + second, "",
             200, success, session_over),
        ]
        for what, port, path, headers, status, body, then, *uid in callbacks:
            with self.subTest(what):
                got = request(port, path, headers=headers, uid=uid[0] if uid else None)
                self.assertEqual(got[0], status, got[1][:300])
                self.assertIn(body, got[1])
                if then:
                    self.assertTrue(then(), a.out()[-3000:])
        out = a.out()
        self.assertIn(f"the peer's user {nobody} has no active session at this machine's seat", out)
        self.assertIn("(ConnectLogout) Rejected logout request from a page of another site (Origin: null)", out)
        self.assertEqual(out.count("Rejected login request: "), 5, out[-3000:])
        for secret in ("tok-first-77c1", "sid-first-77c1", "sid-second-51aa", "tok-forged"):
            self.assertNotIn(secret, out)
        with open(os.path.join(a.dir, "Corvane/cvc/messages.txt")) as f:
            messages = f.read()
        self.assertEqual(messages.count("Rejected login request - no login in progress"), 4)
        self.assertEqual(messages.count("Rejected login request via Browser - session data already used"), 1)
        self.assertEqual(messages.count("Device Registration failed"), 2, "only the user's two logins registered")

        # Every route of both services under hostile Host names: refused before it runs.
        routes = {9091: ["/", "/scaletest/login", "/scaletest/logout", "/localsvc/health-ping", "/login", "/logout",
                         "/connect/logout", "/browserLogout", "/auth/login", "/auth/lidp/authuser", "/auth/error",
                         "/policy", "/encr", "/debug/pprof/", "/debug/pprof/cmdline", "/debug/pprof/profile",
                         "/debug/pprof/symbol", "/debug/pprof/trace", "/oper/query/overlayRoutes",
                         "/oper/query/tunnels", "/oper/query/version", "/oper/query/status", "/oper/preferences",
                         "/oper/messages", "/oper/clear-messages"],
                  9092: ["/auth/lidp/authuser", "/logout", "/debug/pprof/", "/debug/pprof/cmdline",
                         "/debug/pprof/heap", "/debug/pprof/symbol"]}
        before = a.out().count("\n")
        for port, paths in routes.items():
            for host in (f"rebound.example:{port}", f"127.0.0.1.evil.example:{port}",
                         f"localhost.evil.example:{port}", "localhost", f"localhost:{18183 - port}"):
                for path in paths:
                    with self.subTest(port=port, host=host, path=path):
                        self.assertEqual(request(port, path, host=host), (403, b"invalid Host header\n"))
        self.assertNotIn("Logout request received", a.out())
        self.assertLess(a.out().count("\n") - before, 10, "refusals are not logged line by line")

        # Callers that hold connections against each port: 1,000 that send nothing; 200 that
        # announce a body and send none of it; 100 that pipeline requests and read no answer.
        # A real request beside them is answered.
        base_threads = a.threads()
        for port, path in ((9091, "/oper/query/version"), (9092, "/debug/pprof/cmdline")):
            for kind, n in (("silent", 1000), ("stalled body", 200), ("unread answers", 100)):
                with self.subTest(port=port, kind=kind):
                    held = hold_connections(port, kind, n)
                    try:
                        t0 = time.monotonic()
                        status, _ = request(port, path, timeout=50)
                        took = time.monotonic() - t0
                        print(f"port {port}: answered in {took:.2f} s beside {n} connections, {kind}", file=sys.stderr)
                        self.assertEqual(status, 200)
                        # Held until the read or write time-out (60 s) without the mends; the
                        # figure itself is the benchmark's (bench/http).
                        self.assertLess(took, 50.0)
                        # 64 serving, and as many again may be ending after giving way.
                        self.assertLessEqual(a.threads(), base_threads + 2 * 64 + 8)
                    finally:
                        for c in held:
                            c.close()
        self.assertIsNone(a.proc.poll())

    def test_low_descriptor_limit(self):
        # The soft limit is raised to the hard one at start, and both are logged.
        a = self.start(nofile=(160, 4096))
        self.assertIn("Descriptor limit: soft 160, hard 4096; soft limit raised to 4096", a.out())
        a.cleanup()
        # Nothing to raise: rounds of silent connections run the agent out of descriptors.
        a = self.start(nofile=(160, 160))
        time.sleep(1)
        for _ in range(3):
            silent = silent_connections(9091, 100)
            time.sleep(0.5)
            for c in silent:
                c.close()
        self.assertIsNone(a.proc.poll(), a.out()[-3000:])
        t0 = time.monotonic()
        self.assertTrue(eventually(lambda: http_get("/") == 200), a.out()[-3000:])
        print(f"limit 160: answered {time.monotonic() - t0:.2f} s after the last round, {a.descriptors()} "
              f"descriptors, {a.threads()} threads", file=sys.stderr)
        self.assertLessEqual(a.descriptors(), 160)
        out = a.out()
        self.assertRegex(out, r"HTTP (accept|connection set-up) failed \(1 so far\)")
        self.assertLess(out.count("so far)"), 40, "failures are logged a few times only")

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
        self.assertEqual(a.proc.wait(60), 0, a.out()[-3000:])

        # Starting on a full folder is refused, and says why.
        b = Agent(base=base)
        self.addCleanup(b.cleanup)
        self.assertEqual(b.proc.wait(60), 1, b.out()[-3000:])
        self.assertIn("Application data folder", b.out())
        self.assertIn("cannot be written (full or read-only?)", b.out())

        os.unlink(filler)
        c = Agent(base=base)
        self.addCleanup(c.cleanup)
        self.assertTrue(c.wait_serving(), c.out()[-3000:])


if __name__ == "__main__":
    unittest.main(verbosity=2)

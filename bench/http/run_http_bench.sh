#!/bin/sh
# Requests per second and p99 latency of a trivial route of the local HTTP service
# (port 9091) and of nginx serving a small static file (port 9093), both on loopback,
# under wrk with 64 keep-alive connections; prints the ratio (target: at least 0.5). Then
# the time to answer a request beside 1,000 connections that send nothing, 200 that stall in
# their body and 100 that read no answer (target: 2 s each).
#   bench/http/run_http_bench.sh <build dir> [seconds]
set -eu
BUILD=${1:?build directory}
SECS=${2:-10}
SERVER="$BUILD/bench/http_bench_server"
PORT=9091
NGINX_PORT=9093
THREADS=4
CONNS=64
WORK=$(mktemp -d /tmp/cea-httpbench-XXXXXX)
SERVER_PID=""
NGINX_PID=""

cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  sleep 0.2
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

printf 'RootHandler\n' > "$WORK/index.txt"
mkdir -p "$WORK/logs"
cat > "$WORK/nginx.conf" <<CONF
worker_processes auto;
pid $WORK/nginx.pid;
error_log $WORK/logs/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/body;
  proxy_temp_path $WORK/proxy;
  fastcgi_temp_path $WORK/fastcgi;
  uwsgi_temp_path $WORK/uwsgi;
  scgi_temp_path $WORK/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / { root $WORK; try_files /index.txt =404; }
  }
}
CONF

"$SERVER" "$PORT" > "$WORK/server.out" 2>&1 &
SERVER_PID=$!
nginx -c "$WORK/nginx.conf" -p "$WORK" &
NGINX_PID=$!
sleep 1

run() {  # url -> "rps p99"
  wrk -t"$THREADS" -c"$CONNS" -d"${SECS}s" --latency "$1" > "$WORK/wrk.out"
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$WORK/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$WORK/wrk.out")
  echo "$rps $p99"
}

set -- $(run "http://127.0.0.1:$PORT/")
AGENT_RPS=$1 AGENT_P99=$2
set -- $(run "http://127.0.0.1:$NGINX_PORT/")
NGINX_RPS=$1 NGINX_P99=$2

echo "cores: $(nproc)  wrk: $THREADS threads, $CONNS keep-alive connections, ${SECS}s each"
echo "agent 9091 /      : $AGENT_RPS req/s  p99 $AGENT_P99"
echo "nginx static file : $NGINX_RPS req/s  p99 $NGINX_P99"
awk -v a="$AGENT_RPS" -v n="$NGINX_RPS" 'BEGIN { printf "ratio agent/nginx: %.2f (target >= 0.5)\n", a / n }'

# Connections held against the port, then one real request: 1,000 silent ones, 200 that
# announce a body and send none, 100 that ask for answers and read none. They give way.
python3 - "$PORT" <<'PY'
import resource, socket, sys, time
port = int(sys.argv[1])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
host = f"Host: 127.0.0.1:{port}\r\n"
for kind, n in (("silent", 1000), ("stalled body", 200), ("unread answers", 100)):
    held = []
    for _ in range(n):
        c = socket.socket()
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.connect(("127.0.0.1", port))
        held.append(c)
        if kind == "stalled body":
            c.sendall(f"POST / HTTP/1.1\r\n{host}Content-Length: 100\r\n\r\n".encode())
        elif kind == "unread answers":
            c.setblocking(False)
            try:
                while True:
                    c.send(f"GET / HTTP/1.1\r\n{host}\r\n".encode() * 3000)
            except BlockingIOError:
                pass
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(f"GET / HTTP/1.1\r\n{host}Connection: close\r\n\r\n".encode())
        status = s.recv(64)[9:12].decode()
    took = time.monotonic() - t0
    print(f"request beside {n:,} connections, {kind}: {took:.2f} s, status {status} (target < 2 s)")
    for c in held:
        c.close()
PY

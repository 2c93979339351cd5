#!/usr/bin/env python3
"""A small stand-in for the agent's local HTTP service, for the client window end-to-end test.

It answers the client's routes with a logged-in session, two tunnels, two routes and three
messages, accepts preference posts, and on GET /logout ends the session as the agent's logout
worker does. Every request is appended to the log file as "METHOD PATH". The chosen port is
written to the port file once the server listens. A port given as third argument is used
instead of a free one (a restarted agent comes back on its old port).

usage: fake_agent.py PORT_FILE LOG_FILE [PORT]
"""
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
STATE = {"loginState": "Login"}
LOG_PATH = sys.argv[2]


def agent_json(value):
    return (json.dumps(value, indent="\t") + "\n").encode()


def status():
    logged_in = STATE["loginState"] == "Login"
    return {
        "serialNum": "E2E0SERIAL", "model": "Linux", "publicIp": "203.0.113.7", "utunIp": "100.64.0.7",
        "tenantId": "t1", "nodeId": "n1", "clusterName": "c1", "tlsIp": "", "latitude": "52.52", "longitude": "13.40",
        "loginUserName": "alice@example.com" if logged_in else "",
        "loginEventTime": "Mon, 02 Jan 2006 15:04:05 UTC",
        "logoutEventTime": "" if logged_in else "Mon, 02 Jan 2006 16:00:00 UTC",
        "loginState": STATE["loginState"], "connectivityState": "Connected" if logged_in else "",
        "heartbeatState": "", "heartbeatok": logged_in, "sesExpEpoc": 0, "heartBeatIntvlSec": 10,
    }


TUNNELS = [
    {"id": 0, "tunnelinst": 1, "tunneldst": "198.51.100.1:6080", "encr": True, "tunnelstate": "Green",
     "transmitedbytes": "2500000", "transmitedpackets": "2100", "receivedbytes": "1500000", "receivedpackets": "1800",
     "tunnelname": "edge-fra"},
    {"id": 1, "tunnelinst": 2, "tunneldst": "198.51.100.2:6080", "encr": False, "tunnelstate": "Orange",
     "transmitedbytes": "4000", "transmitedpackets": "12", "receivedbytes": "0", "receivedpackets": "0",
     "tunnelname": "edge-ams"},
]
ROUTES = [
    {"id": "0", "cidr": "10.1.0.0/16", "remoteTunnelEndPoint": "198.51.100.1", "tunnelid": "1",
     "tunnelDescription": "edge-fra"},
    {"id": "1", "cidr": "10.2.0.0/16", "remoteTunnelEndPoint": "198.51.100.2", "tunnelid": "2",
     "tunnelDescription": "edge-ams"},
]
MESSAGES = ["Dec  1 10:00:00|Saved preferences (url=https://cloud.example.com)",
            "Dec  1 10:00:05|Received login callback",
            "Dec  1 10:00:09|Tunnel edge-fra is up"]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?")[0]
        with LOCK:
            with open(LOG_PATH, "a") as log:
                log.write("%s %s %s\n" % (self.command, path, body.decode(errors="replace").replace("\n", " ")))
            if path == "/oper/query/status":
                return self.reply(200, agent_json(status()))
            if path == "/oper/query/tunnels":
                return self.reply(200, agent_json(TUNNELS))
            if path == "/oper/query/overlayRoutes":
                return self.reply(200, agent_json(ROUTES))
            if path == "/oper/query/version":
                return self.reply(200, agent_json({"version": "1.2.0", "copyright": "(c) Corvane",
                                                   "casaddress": "https://cloud.example.com"}))
            if path == "/oper/messages":
                return self.reply(200, agent_json(MESSAGES))
            if path == "/oper/preferences":
                prefs = {"logLevel": 4, "loginBaseUrl": "https://cloud.example.com/ceasvc/auth/login",
                         "loginUrlList": "https://cloud.example.com/ceasvc/auth/login,",
                         "logoutUrl": "http://localhost:9091/logout"}
                return self.reply(200, agent_json(prefs))
            if path == "/logout":
                STATE["loginState"] = "Logout"
                return self.reply(302, b"", [("Location", "https://cloud.example.com/connect/logout")])
            return self.reply(404, b"404 page not found\n", [("Content-Type", "text/plain; charset=utf-8")])

    do_GET = do_POST = do_DELETE = do_PUT = handle_any


def main():
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    with open(sys.argv[1], "w") as f:
        f.write(str(server.server_address[1]))
    server.serve_forever()


if __name__ == "__main__":
    main()

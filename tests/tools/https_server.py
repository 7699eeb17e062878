#!/usr/bin/env python3
"""A small HTTPS server for tests: answers from a routes file, records every request.

usage: https_server.py CERT KEY DIR [PORT]

Listens on 127.0.0.1 on PORT (a free one when not given) and writes it to DIR/port. Every request line's
target is appended to DIR/requests.log. Answers come from DIR/routes.json, read on each
request: {"<target>": {"status": 200, "body": "...", "delay": 0, "stall": false,
"chunked": false, "headers": {"Location": "..."}}}; "bodyFile" serves a file's bytes.
A target that is not listed gets 404. "stall" accepts the request and never answers.
"""
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

cert, key, folder = sys.argv[1:4]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(os.path.join(folder, "requests.log"), "a", encoding="utf-8") as log:
            log.write(self.path + "\n")
        try:
            with open(os.path.join(folder, "routes.json"), encoding="utf-8") as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        route = routes.get(self.path, {"status": 404, "body": "not found"})
        if route.get("stall"):
            time.sleep(3600)
            return
        time.sleep(route.get("delay", 0))
        if "bodyFile" in route:
            with open(route["bodyFile"], "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode("utf-8")
        self.send_response(route.get("status", 200))
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Connection", "close")
        if route.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(body), 1000):
                part = body[i:i + 1000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        sock, addr = super().get_request()
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        return ctx.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def finish_request(self, request, client_address):
        try:
            request.settimeout(30)
            request.do_handshake()
        except (ssl.SSLError, OSError):
            return
        super().finish_request(request, client_address)


server = Server(("127.0.0.1", int(sys.argv[4]) if len(sys.argv) > 4 else 0), Handler)
with open(os.path.join(folder, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.replace(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
server.serve_forever()

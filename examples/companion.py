#!/usr/bin/env python3
"""An example companion server in Python, standard library only.

A line server on 127.0.0.1: each request line is one JSON object, and each is
answered with one line, the same object plus "ok": true and "served": how many
requests this connection has carried (or {"ok": false, "reason":
"not-an-object"}). The host keeps one connection open across messages, so a
connection serves many lines, one after another.

    python3 companion.py [PORT]     PORT 0 picks a free port; default 8078.

Prints "PORT n" on stdout once listening, then nothing more.
"""
import json
import socketserver
import sys


class Connection(socketserver.StreamRequestHandler):
    def handle(self):
        served = 0
        for raw in self.rfile:  # one request line at a time, its LF included
            try:
                request = json.loads(raw.decode("utf-8"))
            except ValueError:
                request = None
            if isinstance(request, dict):
                served += 1
                reply = dict(request, ok=True, served=served)
            else:
                reply = {"ok": False, "reason": "not-an-object"}
            # Compact, UTF-8, and never a raw line feed inside the line.
            line = json.dumps(reply, ensure_ascii=False, separators=(",", ":"))
            self.wfile.write(line.encode("utf-8") + b"\n")


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 8078
    with Server(("127.0.0.1", port), Connection) as server:
        print("PORT", server.server_address[1], flush=True)
        server.serve_forever()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass

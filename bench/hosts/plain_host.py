#!/usr/bin/env python3
"""A plain native-messaging host, as one would write it in Python.

Reads frames from stdin (a 4-byte length in native byte order, then that many
bytes of JSON), writes each message as one compact JSON line to the companion
server over one connection kept open, reads one reply line and writes it back
as a frame. One message at a time. The benchmark's reference for a host in a
scripting language: no timeouts, retry or failure replies.
"""
import json
import os
import socket
import struct
import sys


def read_message(stdin):
    header = stdin.read(4)
    if len(header) < 4:
        return None
    (length,) = struct.unpack("=I", header)
    body = stdin.read(length)
    if len(body) < length:
        return None  # a truncated last frame gets no reply
    return json.loads(body)


def write_message(stdout, message):
    body = json.dumps(message, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    stdout.write(struct.pack("=I", len(body)))
    stdout.write(body)
    stdout.flush()


def main():
    address = (os.environ.get("QF_EXT_HOST", "127.0.0.1"), int(os.environ.get("QF_EXT_PORT", "8078")))
    stdin, stdout = sys.stdin.buffer, sys.stdout.buffer
    server = None
    while (message := read_message(stdin)) is not None:
        if server is None:
            connection = socket.create_connection(address)
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            server = connection.makefile("rwb")
        line = json.dumps(message, separators=(",", ":"), ensure_ascii=False)
        server.write(line.encode("utf-8") + b"\n")
        server.flush()
        reply = server.readline()
        if not reply:
            break  # the server closed
        write_message(stdout, json.loads(reply))


if __name__ == "__main__":
    main()

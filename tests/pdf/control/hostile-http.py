#!/usr/bin/env python3
# Servers a page's control must survive, on the loopback, and the peak memory of a program.
#
#   hostile-http.py serve         prints the port, then answers until standard input closes:
#     /stall    a document announced, 9 bytes of it, then nothing
#     /trickle  a document announced, one byte every half second
#     /huge     2 GiB announced and sent (zeros, made as they go)
#     /endless  a body without a length that never ends
#     /pdf      the file named by the query (?path=...)
#     any POST  answered with 3 GiB announced and sent
#   hostile-http.py peak CMD...   runs CMD and prints "peak-kib N" (its largest resident size)
import os
import resource
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

BLOCK = b"\0" * 65536


def send_zeros(conn, total):
    while total is None or total > 0:
        n = len(BLOCK) if total is None else min(len(BLOCK), total)
        conn.sendall(BLOCK[:n])
        if total is not None:
            total -= n


def serve_one(conn):
    with conn:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
        line = data.split(b"\r\n", 1)[0].decode("latin-1").split(" ")
        method, target = line[0], line[1]
        path, _, query = target.partition("?")
        head = "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\n"
        try:
            if method == "POST":
                conn.sendall((head + "Content-Length: %d\r\n\r\n" % (3 << 30)).encode())
                send_zeros(conn, 3 << 30)
            elif path == "/stall":
                conn.sendall((head + "Content-Length: 1000\r\n\r\n%PDF-1.7").encode())
                while conn.recv(65536):
                    pass
            elif path == "/trickle":
                conn.sendall((head + "Content-Length: 1000\r\n\r\n").encode())
                for _ in range(1000):
                    conn.sendall(b"%")
                    time.sleep(0.5)
            elif path == "/huge":
                conn.sendall((head + "Content-Length: %d\r\n\r\n" % (2 << 30)).encode())
                send_zeros(conn, 2 << 30)
            elif path == "/endless":
                conn.sendall((head + "Connection: close\r\n\r\n").encode())
                send_zeros(conn, None)
            elif path == "/pdf":
                name = urllib.parse.parse_qs(query)["path"][0]
                with open(name, "rb") as f:
                    body = f.read()
                conn.sendall((head + "Content-Length: %d\r\n\r\n" % len(body)).encode() + body)
            else:
                conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        except OSError:
            pass  # the client gave up, as it should


def serve():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)

    def accept():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve_one, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()


def peak(argv):
    status = subprocess.call(argv)
    print("peak-kib %d" % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, flush=True)
    sys.exit(status)


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve()
    else:
        peak(sys.argv[2:])

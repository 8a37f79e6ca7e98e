#!/usr/bin/python3
"""A TCP peer for the TCP client tests, on 127.0.0.1 only.

Prints "LISTENING <port>" once it listens, then serves connections one after another in the given mode:
  chunks N   sends N chunks (chunk i is i % 251 + 1 bytes, all of the byte i % 256), then closes
  reset      sends "hello", waits for "ack", then resets the connection (SO_LINGER 0)
  observe    reads until the client goes; prints "CONN <n> EOF" for a graceful close, "CONN <n> RESET"
             for a reset
  hold       sends "ready" and keeps the connection until the client goes
"""
import socket
import struct
import sys


def chunks(conn, count):
    for i in range(count):
        conn.sendall(bytes([i % 256]) * (i % 251 + 1))
    conn.shutdown(socket.SHUT_WR)
    # Wait for the client to go, so that the close stays graceful.
    while conn.recv(4096):
        pass


def reset(conn):
    conn.sendall(b"hello")
    got = b""
    while not got.endswith(b"ack"):
        data = conn.recv(4096)
        if not data:
            return
        got += data
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def observe(conn, number):
    outcome = "EOF"
    try:
        while conn.recv(4096):
            pass
    except ConnectionResetError:
        outcome = "RESET"
    print("CONN %d %s" % (number, outcome), flush=True)


def hold(conn):
    conn.sendall(b"ready")
    try:
        while conn.recv(4096):
            pass
    except ConnectionResetError:
        pass


def main():
    mode = sys.argv[1]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("LISTENING %d" % listener.getsockname()[1], flush=True)
    number = 0
    while True:
        conn, _ = listener.accept()
        number += 1
        try:
            if mode == "chunks":
                chunks(conn, int(sys.argv[2]))
            elif mode == "reset":
                reset(conn)
            elif mode == "observe":
                observe(conn, number)
            elif mode == "hold":
                hold(conn)
        except OSError:
            pass
        finally:
            conn.close()


if __name__ == "__main__":
    main()

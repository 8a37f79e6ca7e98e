"""An HTTP/2 client (Debian's python3-h2) that asks for a file on several streams and never opens its
windows, so that the server must keep every answer waiting.

Usage: h2_stalled_reader.py PORT PATH STREAMS. Connects to 127.0.0.1:PORT with INITIAL_WINDOW_SIZE 0,
sends STREAMS GETs of PATH and reads until each has its answer's HEADERS (or a reset), then prints
"answered S1 S2 ..." (a status each, "reset:CODE" for a reset stream). On the first SIGUSR1 it resets
the first half of its streams (CANCEL) and prints "reset"; on the second it closes the connection and
prints "closed". It takes no DATA but what the connection's first window let through.
"""
import signal
import socket
import sys

import h2.config
import h2.connection
import h2.events
import h2.settings


def main():
    port, path, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
    streams = []
    for _ in range(count):
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "GET"), (":path", path), (":scheme", "http"),
                                (":authority", "127.0.0.1:%d" % port)], end_stream=True)
        streams.append(sid)
    sock.sendall(conn.data_to_send())
    answers = {}
    while len(answers) < count:
        data = sock.recv(65536)
        if not data:
            break
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived):
                answers[event.stream_id] = dict(event.headers).get(":status", "?")
            elif isinstance(event, h2.events.StreamReset):
                answers[event.stream_id] = "reset:%d" % event.error_code
        sock.sendall(conn.data_to_send())
    print("answered " + " ".join(answers.get(s, "none") for s in streams), flush=True)
    signal.sigwait({signal.SIGUSR1})
    for sid in streams[:count // 2]:
        conn.reset_stream(sid, error_code=8)  # CANCEL
    sock.sendall(conn.data_to_send())
    print("reset", flush=True)
    signal.sigwait({signal.SIGUSR1})
    sock.close()
    print("closed", flush=True)


if __name__ == "__main__":
    main()

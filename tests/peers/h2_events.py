"""An event stream (text/event-stream) on an HTTP/2 connection, with the fall-back's XHR posts on that same
connection, made of python3-h2.

Usage: h2_events.py PORT ORIGIN REFUSED_ORIGIN

Connects to 127.0.0.1:PORT speaking HTTP/2 at once and opens GET /events (Accept: text/event-stream,
Origin: ORIGIN) on stream 1, printing "STATUS <code>" and each answer header as "HEADER <name>: <value>";
once the stream has carried the connection's Guid ("data: <guid>" twice) it prints "GUID <guid>", posts
"posted" to /wyn/xhr/<guid> on a new stream (printing "POST <status>") and waits for the event stream to
carry "data: posted" and "data: broadcast posted" ("EVENT <data>" each). Then GET /events with Origin:
REFUSED_ORIGIN prints "REFUSED <status>", a GET of /wynWebSockets.js prints "GET <status>", and "DONE"
ends it. On failure: "GOAWAY <code>", "RESET <stream> <code>", "CLOSED" or "ERROR <what>", exiting 1.
"""
import socket
import sys

import h2.config
import h2.connection
import h2.events
import h2.exceptions


def main():
    port, origin, refused = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(
        client_side=True, validate_outbound_headers=False, normalize_outbound_headers=False,
        validate_inbound_headers=False))
    conn.initiate_connection()
    authority = "127.0.0.1:%d" % port
    status, ended, text = {}, set(), {}

    def request(method, path, extra=(), body=None):
        s = conn.get_next_available_stream_id()
        conn.send_headers(s, [(":method", method), (":scheme", "http"), (":path", path),
                              (":authority", authority)] + list(extra), end_stream=body is None)
        if body is not None:
            conn.send_data(s, body, end_stream=True)
        sock.sendall(conn.data_to_send())
        return s

    def pump(done):
        while not done():
            data = sock.recv(65536)
            if not data:
                print("CLOSED")
                sys.exit(1)
            try:
                events = conn.receive_data(data)
            except h2.exceptions.ProtocolError as e:
                print("ERROR", type(e).__name__, e)
                sys.exit(1)
            for ev in events:
                if isinstance(ev, h2.events.ResponseReceived):
                    hs = [(n.decode() if isinstance(n, bytes) else n, v.decode() if isinstance(v, bytes) else v)
                          for n, v in ev.headers]
                    status[ev.stream_id] = dict(hs).get(":status")
                    if ev.stream_id == 1:
                        print("STATUS", status[1])
                        for n, v in hs:
                            if not n.startswith(":"):
                                print("HEADER %s: %s" % (n, v))
                elif isinstance(ev, h2.events.DataReceived):
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                    text[ev.stream_id] = text.get(ev.stream_id, "") + ev.data.decode("utf-8", "replace")
                elif isinstance(ev, h2.events.StreamEnded):
                    ended.add(ev.stream_id)
                elif isinstance(ev, h2.events.StreamReset):
                    print("RESET", ev.stream_id, int(ev.error_code))
                    sys.exit(1)
                elif isinstance(ev, h2.events.ConnectionTerminated):
                    print("GOAWAY", int(ev.error_code))
                    sys.exit(1)
            out = conn.data_to_send()
            if out:
                sock.sendall(out)

    def events_of(s):
        """The data of each whole event on the stream."""
        return [block.split(": ", 1)[1] for block in text.get(s, "").split("\r\n\r\n")[:-1]
                if block.startswith("data: ")]

    sock.sendall(conn.data_to_send())
    stream = request("GET", "/events", [("accept", "text/event-stream"), ("origin", origin)])
    pump(lambda: len(events_of(stream)) >= 2)
    guid = events_of(stream)[0]
    print("GUID", guid)
    sys.stdout.flush()
    post = request("POST", "/wyn/xhr/" + guid, [("origin", origin), ("content-type", "text/plain")], b"posted")
    pump(lambda: post in ended and "broadcast posted" in events_of(stream))
    print("POST", status.get(post))
    for data in events_of(stream)[2:]:
        print("EVENT", data)
    other = request("GET", "/events", [("accept", "text/event-stream"), ("origin", refused)])
    pump(lambda: other in ended)
    print("REFUSED", status.get(other))
    get = request("GET", "/wynWebSockets.js")
    pump(lambda: get in ended)
    print("GET", status.get(get))
    if stream in ended:
        print("ERROR the event stream ended")
        return 1
    print("DONE")
    return 0


if __name__ == "__main__":
    sys.exit(main())

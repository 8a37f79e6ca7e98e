"""A WebSocket over an HTTP/2 stream (RFC 8441 extended CONNECT), made of Debian's python3-h2.

Usage: h2_ws_connect.py PORT [--protocols LIST] [--header NAME VALUE]... [--send TEXT] [--get PATH]
                         [--close | --idle]

Connects to 127.0.0.1:PORT speaking HTTP/2 at once, waits for the server's SETTINGS, prints
"CONNECT-PROTOCOL <0|1>" for its ENABLE_CONNECT_PROTOCOL, opens an extended CONNECT for websocket on
/chat and prints "STATUS <code>" and each answer header as "HEADER <name>: <value>". After a 200 it sends
the --send text as one masked WebSocket text frame in DATA and prints "ECHO <text>" for the text frame
that comes back (with an empty --send it ends after the answer). With --get it then asks for PATH on a
new stream of the same connection and prints "GET <status>" and "OCTETS <n>" once that answer has ended;
h2 fails the connection on anything that is not HTTP/2 ("ERROR <what>"). With --close it instead sends a
close frame (1000) after the echo and prints what follows until the stream has ended: "WS-CLOSE <code>"
for the server's close frame, "STREAM-ENDED" or "RESET <code>" for the stream (and then ends), "GOAWAY
<code>", "CLOSED" (TCP went first). With --idle it answers no ping after the echo: it prints "PING" for
the first ping that comes and, once the stream is reset, "RESET <code>"; then, with --get, it asks for
PATH on the same connection as above.
"""
import argparse
import socket
import sys

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings


def frames(buf):
    """Unmasked server frames in buf: yields (opcode, payload) and the bytes left over."""
    out = []
    while len(buf) >= 2:
        n = buf[1] & 0x7F
        at = 2
        if n == 126:
            if len(buf) < 4:
                break
            n = int.from_bytes(buf[2:4], "big")
            at = 4
        if len(buf) < at + n:
            break
        out.append((buf[0] & 0x0F, buf[at:at + n]))
        buf = buf[at + n:]
    return out, buf


def take_frames(conn, ev, pending):
    """Acknowledges a DataReceived and cuts what the stream has brought into frames."""
    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
    return frames(pending + ev.data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("--protocols")
    ap.add_argument("--header", nargs=2, action="append", default=[])
    ap.add_argument("--send", default="hello")
    ap.add_argument("--get")
    ap.add_argument("--close", action="store_true")
    ap.add_argument("--idle", action="store_true")
    a = ap.parse_args()
    sock = socket.create_connection(("127.0.0.1", a.port), timeout=20)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(
        client_side=True, validate_outbound_headers=False, normalize_outbound_headers=False,
        validate_inbound_headers=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    stream = None
    pending = b""
    get, status, body = None, None, 0
    closing = False
    idle = False
    pinged = False
    while True:
        data = sock.recv(65536)
        if not data:
            print("CLOSED")
            return 1
        try:
            events = conn.receive_data(data)
        except h2.exceptions.ProtocolError as e:
            print("ERROR", type(e).__name__, e)
            return 1
        for ev in events:
            if get is not None and getattr(ev, "stream_id", None) == get:
                if isinstance(ev, h2.events.ResponseReceived):
                    status = dict((n.decode() if isinstance(n, bytes) else n, v) for n, v in ev.headers)[":status"]
                elif isinstance(ev, h2.events.DataReceived):
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                    body += len(ev.data)
                elif isinstance(ev, h2.events.StreamEnded):
                    print("GET", status.decode() if isinstance(status, bytes) else status)
                    print("OCTETS", body)
                    return 0
                continue
            if idle and getattr(ev, "stream_id", None) == stream:
                if isinstance(ev, h2.events.DataReceived):
                    got, pending = take_frames(conn, ev, pending)
                    if any(op == 9 for op, _ in got) and not pinged:
                        pinged = True
                        print("PING")
                elif isinstance(ev, h2.events.StreamReset):
                    print("RESET", int(ev.error_code))
                    sys.stdout.flush()
                    if not a.get:
                        return 0
                    get = conn.get_next_available_stream_id()
                    conn.send_headers(get, [(":method", "GET"), (":scheme", "http"), (":path", a.get),
                                            (":authority", "127.0.0.1:%d" % a.port)], end_stream=True)
                continue
            if closing:
                if isinstance(ev, h2.events.DataReceived):
                    got, pending = take_frames(conn, ev, pending)
                    for op, payload in got:
                        if op == 8:
                            print("WS-CLOSE", int.from_bytes(payload[:2], "big"))
                elif isinstance(ev, h2.events.StreamEnded):
                    print("STREAM-ENDED")
                    return 0
                elif isinstance(ev, h2.events.StreamReset):
                    print("RESET", ev.error_code)
                    return 0
                elif isinstance(ev, h2.events.ConnectionTerminated):
                    print("GOAWAY", int(ev.error_code))
                sys.stdout.flush()
                continue
            if isinstance(ev, h2.events.RemoteSettingsChanged) and stream is None:
                enabled = conn.remote_settings.get(h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL, 0)
                print("CONNECT-PROTOCOL", enabled)
                stream = conn.get_next_available_stream_id()
                headers = [(":method", "CONNECT"), (":protocol", "websocket"), (":scheme", "http"),
                           (":path", "/chat"), (":authority", "127.0.0.1:%d" % a.port),
                           ("sec-websocket-version", "13")]
                if a.protocols:
                    headers.append(("sec-websocket-protocol", a.protocols))
                headers += [(n.lower(), v) for n, v in a.header]
                conn.send_headers(stream, headers, end_stream=False)
            elif isinstance(ev, h2.events.ResponseReceived):
                hs = [(n.decode() if isinstance(n, bytes) else n, v.decode() if isinstance(v, bytes) else v)
                      for n, v in ev.headers]
                status = dict(hs).get(":status")
                print("STATUS", status)
                for n, v in hs:
                    if not n.startswith(":"):
                        print("HEADER %s: %s" % (n, v))
                if status != "200" or not a.send:
                    return 0
                text = a.send.encode()
                mask = b"\x01\x02\x03\x04"
                frame = bytes([0x81, 0x80 | len(text)]) + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(text))
                conn.send_data(stream, frame)
            elif isinstance(ev, h2.events.DataReceived):
                got, pending = take_frames(conn, ev, pending)
                for op, payload in got:
                    if op == 1:
                        print("ECHO", payload.decode())
                        sys.stdout.flush()
                        if a.idle:
                            idle = True
                            continue
                        if a.close:
                            close = (1000).to_bytes(2, "big")
                            conn.send_data(stream, bytes([0x88, 0x82]) + mask +
                                           bytes(c ^ mask[i % 4] for i, c in enumerate(close)))
                            closing = True
                            continue
                        if not a.get:
                            return 0
                        get = conn.get_next_available_stream_id()
                        conn.send_headers(get, [(":method", "GET"), (":scheme", "http"), (":path", a.get),
                                                (":authority", "127.0.0.1:%d" % a.port)], end_stream=True)
            elif isinstance(ev, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
                print("RESET")
                return 0
        sock.sendall(conn.data_to_send())


if __name__ == "__main__":
    sys.exit(main())

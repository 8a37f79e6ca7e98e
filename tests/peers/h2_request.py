"""One HTTP/2 GET over TLS whose pseudo-headers come in an order of its choosing, made of Debian's
python3-h2 (any order is allowed; some clients send :authority first).

Usage: h2_request.py PORT PATH [--first NAME]... [--header NAME VALUE]...

Connects to 127.0.0.1:PORT with TLS (ALPN h2, no certificate check: the peer is the test's own server on
loopback), sends the GET with the pseudo-headers named by --first in that order, then the other ones
(:authority, :scheme, :path, :method, in that order), then each --header. Prints the answer as curl -D -
would: "HTTP/2 STATUS", one "name: value" line per header, an empty line, then the body.
"""
import argparse
import socket
import ssl
import sys

import h2.config
import h2.connection
import h2.events


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("path")
    ap.add_argument("--first", action="append", default=[])
    ap.add_argument("--header", nargs=2, action="append", default=[])
    args = ap.parse_args()

    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["h2"])
    raw = socket.create_connection(("127.0.0.1", args.port), timeout=20)
    sock = context.wrap_socket(raw, server_hostname="127.0.0.1")
    if sock.selected_alpn_protocol() != "h2":
        print("no h2 from the server")
        return 1

    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    pseudo = {":authority": "127.0.0.1:%d" % args.port, ":scheme": "https", ":path": args.path, ":method": "GET"}
    order = args.first + [n for n in (":authority", ":scheme", ":path", ":method") if n not in args.first]
    headers = [(n, pseudo[n]) for n in order] + [(n.lower(), v) for n, v in args.header]
    stream = conn.get_next_available_stream_id()
    conn.send_headers(stream, headers, end_stream=True)
    sock.sendall(conn.data_to_send())

    status, answer, body, done = "", [], b"", False
    while not done:
        data = sock.recv(65536)
        if not data:
            break
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived) and event.stream_id == stream:
                for name, value in event.headers:
                    if name == ":status":
                        status = value
                    else:
                        answer.append("%s: %s" % (name, value))
            elif isinstance(event, h2.events.DataReceived) and event.stream_id == stream:
                body += event.data
                conn.acknowledge_received_data(event.flow_controlled_length, stream)
            elif isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)) and event.stream_id == stream:
                done = True
            elif isinstance(event, h2.events.ConnectionTerminated):
                done = True
        sock.sendall(conn.data_to_send())
    sys.stdout.write("HTTP/2 %s\r\n%s\r\n\r\n%s" % (status, "\r\n".join(answer), body.decode("utf-8", "replace")))
    return 0 if status else 1


if __name__ == "__main__":
    sys.exit(main())

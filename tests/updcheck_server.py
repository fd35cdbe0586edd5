#!/usr/bin/env python3
"""The release-check tests' HTTPS server on 127.0.0.1.

usage: updcheck_server.py ROOT CERT KEY

Prints its port on the first line of standard output, then the port of a plain-HTTP twin that
answers the same way (the tests check that nothing ever reaches it). Every request is answered from
ROOT/routes.json, read afresh each time, which maps a path to a reply:
  status    the status code (200)
  file      a file under ROOT to send (none: an empty body)
  length    the Content-Length to announce (default: the file's size; null: none, the body ends
            when the connection closes)
  send      how many bytes of the file to send before closing (default: all)
  location  a Location header (redirects)
  hold      a path; after hold_after bytes the reply waits until that path exists
Unknown paths get 404. Each request's path is appended to ROOT/requests.log.
"""
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"  # one reply per connection; a body may end with the connection

    def log_message(self, *args):
        pass

    def do_GET(self):
        root = self.server.root
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        try:
            with open(os.path.join(root, "routes.json")) as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        r = routes.get(self.path)
        if r is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = b""
        if r.get("file"):
            with open(os.path.join(root, r["file"]), "rb") as f:
                body = f.read()
        self.send_response(r.get("status", 200))
        length = r.get("length", len(body))
        if length is not None:
            self.send_header("Content-Length", str(length))
        if r.get("location"):
            self.send_header("Location", r["location"])
        self.end_headers()
        body = body[: r.get("send", len(body))]
        hold = r.get("hold")
        if hold:
            cut = r.get("hold_after", 0)
            self.wfile.write(body[:cut])
            self.wfile.flush()
            deadline = time.monotonic() + 120
            while not os.path.exists(hold) and time.monotonic() < deadline:
                time.sleep(0.01)
            body = body[cut:]
        self.wfile.write(body)
        self.wfile.flush()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    root, cert, key = sys.argv[1:4]
    httpd = Server(("127.0.0.1", 0), Handler)
    httpd.root = root
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    plain = Server(("127.0.0.1", 0), Handler)
    plain.root = root
    threading.Thread(target=plain.serve_forever, daemon=True).start()
    print(httpd.server_address[1], plain.server_address[1], flush=True)
    httpd.serve_forever()


if __name__ == "__main__":
    main()

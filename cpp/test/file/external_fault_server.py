#!/usr/bin/env python3
"""A small HTTP server of faulty object-store answers for the external-location read tests.

Usage: external_fault_server.py <directory>. Binds 127.0.0.1 on a free port, writes the port
to <directory>/port once it listens, and appends "<path> <Range header>" for every request
to <directory>/requests. The object is OBJECT_SIZE bytes, byte i being (i * 7 + 3) % 251.

Paths (the last element only names the object of a test):
  /ok/<name>              206 for the requested range, as a well-behaved store answers
  /once/<code>/<name>     <code> with an XML error document the first time, then as /ok
  /always/<code>/<name>   <code> with an XML error document every time
  /ignore-range/<name>    200 with the whole object, whatever the Range header says
  /wrong-range/<name>     206 for the range that starts at 0 instead of the requested one
  /no-length/<name>       206 without Content-Length (the connection closes after the body)
  /short-once/<name>      a Content-Length larger than the body, then closes; then as /ok
  /stall/<name>           206 headers and one byte, then nothing for a minute
  /redirect/<name>        302 to file:///etc/passwd
"""
import os
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

OBJECT_SIZE = 1 << 20
PERIOD = bytes((i * 7 + 3) % 251 for i in range(251))
OBJECT = (PERIOD * (OBJECT_SIZE // 251 + 1))[:OBJECT_SIZE]
ERROR_DOCUMENT = (b'<?xml version="1.0" encoding="UTF-8"?>\n'
                  b'<Error><Code>Code%d</Code><Message>Refused with %d</Message></Error>')

seen_lock = threading.Lock()
seen_paths = set()


def first_time(path):
    with seen_lock:
        if path in seen_paths:
            return False
        seen_paths.add(path)
        return True


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def requested_range(self):
        match = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
        if not match:
            return 0, OBJECT_SIZE - 1
        return int(match.group(1)), min(int(match.group(2)), OBJECT_SIZE - 1)

    def send_body(self, status, body, headers=(), length=None):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if length is not None:
            self.send_header("Content-Length", str(length))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def send_range(self, first, last):
        body = OBJECT[first:last + 1]
        self.send_body(206, body,
                       [("Content-Range", "bytes %d-%d/%d" % (first, last, OBJECT_SIZE))],
                       len(body))

    def send_error_document(self, code):
        body = ERROR_DOCUMENT % (code, code)
        self.send_body(code, body, [("Content-Type", "application/xml")], len(body))

    def do_GET(self):
        with open(os.path.join(sys.argv[1], "requests"), "a") as log:
            log.write("%s %s\n" % (self.path, self.headers.get("Range", "-")))
        parts = self.path.strip("/").split("/")
        kind = parts[0]
        first, last = self.requested_range()
        if kind == "ok":
            self.send_range(first, last)
        elif kind == "once":
            if first_time(self.path):
                self.send_error_document(int(parts[1]))
            else:
                self.send_range(first, last)
        elif kind == "always":
            self.send_error_document(int(parts[1]))
        elif kind == "ignore-range":
            self.send_body(200, OBJECT, length=OBJECT_SIZE)
        elif kind == "wrong-range":
            self.send_range(0, last - first)
        elif kind == "no-length":
            self.close_connection = True
            self.send_body(206, OBJECT[first:last + 1],
                           [("Content-Range", "bytes %d-%d/%d" % (first, last, OBJECT_SIZE)),
                            ("Connection", "close")])
        elif kind == "short-once":
            if first_time(self.path):
                self.close_connection = True
                body = OBJECT[first:last + 1]
                self.send_body(206, body[:len(body) // 2],
                               [("Content-Range", "bytes %d-%d/%d" % (first, last, OBJECT_SIZE))],
                               len(body))
            else:
                self.send_range(first, last)
        elif kind == "stall":
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, OBJECT_SIZE))
            self.send_header("Content-Length", str(last - first + 1))
            self.end_headers()
            self.wfile.write(OBJECT[first:first + 1])
            self.wfile.flush()
            time.sleep(60)
            self.close_connection = True
        elif kind == "redirect":
            self.send_body(302, b"", [("Location", "file:///etc/passwd")], 0)
        else:
            self.send_error_document(400)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    directory = sys.argv[1]
    with open(os.path.join(directory, "port.tmp"), "w") as out:
        out.write(str(server.server_address[1]))
    os.rename(os.path.join(directory, "port.tmp"), os.path.join(directory, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()

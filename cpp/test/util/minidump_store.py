#!/usr/bin/env python3
"""A stand-in object store for the crash-dump upload tests: browser-form POST uploads over TLS.

Usage: minidump_store.py <directory> <cert> <key> <access key id> <secret key file> <bucket>

Binds 127.0.0.1 on a free port with TLS, writes the port to <directory>/port once it listens.
Every POST is parsed as a multipart form, its policy decoded and its Signature Version 4
signature recomputed from the secret (hmac/hashlib, independent of the client), and its
conditions checked against the form. One line per request goes to <directory>/uploads:
  accepted <key> <file size> <sha256 of the file> <filename of the file part>
  rejected <reason>
The answer follows <directory>/mode, read at each request: "204" (default), "200", "403",
or "slow" (write <directory>/slow-started and never answer). A rejected form gets 403.
"""
import base64
import calendar
import hashlib
import hmac
import json
import os
import re
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DIRECTORY, CERT, KEY, ACCESS_KEY_ID, SECRET_FILE, BUCKET = sys.argv[1:7]
with open(SECRET_FILE) as secret_file:
    SECRET = secret_file.read().strip()
FIELDS = ["key", "acl", "Content-Type", "X-Amz-server-side-encryption", "X-Amz-Credential",
          "X-Amz-Algorithm", "X-Amz-Date", "Policy", "X-Amz-Signature", "X-Amz-meta-version",
          "X-Amz-meta-date", "X-Amz-meta-os", "file"]
log_lock = threading.Lock()


def record(line):
    with log_lock:
        with open(os.path.join(DIRECTORY, "uploads"), "a") as log:
            log.write(line + "\n")


def mode():
    try:
        with open(os.path.join(DIRECTORY, "mode")) as mode_file:
            return mode_file.read().strip() or "204"
    except FileNotFoundError:
        return "204"


def sign(key, message):
    return hmac.new(key, message.encode(), hashlib.sha256).digest()


def signature(date_stamp, string_to_sign):
    key = sign(("AWS4" + SECRET).encode(), date_stamp)
    key = sign(key, "eu-central-1")
    key = sign(key, "s3")
    key = sign(key, "aws4_request")
    return hmac.new(key, string_to_sign.encode(), hashlib.sha256).hexdigest()


def parse_form(content_type, body):
    match = re.search(r'boundary="?([^";]+)"?', content_type or "")
    if not match:
        raise ValueError("no multipart boundary")
    delimiter = b"--" + match.group(1).encode()
    parts = []
    for chunk in body.split(delimiter)[1:]:
        if chunk.startswith(b"--"):
            break
        head, _, content = chunk[2:].partition(b"\r\n\r\n")
        if not content.endswith(b"\r\n"):
            raise ValueError("part without its line end")
        disposition = re.search(rb'name="([^"]*)"(?:; filename="([^"]*)")?', head)
        if not disposition:
            raise ValueError("part without a name")
        filename = disposition.group(2).decode() if disposition.group(2) is not None else None
        parts.append((disposition.group(1).decode(), filename, content[:-2]))
    return parts


def check(parts):
    names = [name for name, _, _ in parts]
    if names != FIELDS:
        return "fields %s" % ",".join(names)
    form = {name.lower(): value for name, _, value in parts}
    file_size = len(form["file"])
    text = {name: value.decode() for name, value in form.items() if name != "file"}
    amz_date = text["x-amz-date"]
    if not re.fullmatch(r"\d{8}T\d{6}Z", amz_date):
        return "date"
    expected_credential = "%s/%s/eu-central-1/s3/aws4_request" % (ACCESS_KEY_ID, amz_date[:8])
    if text["x-amz-credential"] != expected_credential:
        return "credential"
    if text["x-amz-algorithm"] != "AWS4-HMAC-SHA256":
        return "algorithm"
    if not hmac.compare_digest(signature(amz_date[:8], text["policy"]), text["x-amz-signature"]):
        return "signature"
    policy = json.loads(base64.b64decode(text["policy"], validate=True))
    request_time = calendar.timegm(time.strptime(amz_date, "%Y%m%dT%H%M%SZ"))
    expiration = calendar.timegm(time.strptime(policy["expiration"], "%Y-%m-%dT%H:%M:%S.000Z"))
    if not request_time < expiration <= request_time + 900:
        return "expiration"
    covered = {"policy", "x-amz-signature", "file"}
    size_range = None
    for condition in policy["conditions"]:
        if isinstance(condition, dict):
            ((name, value),) = condition.items()
            field = name.lower()
            actual = BUCKET if field == "bucket" else text.get(field)
            if actual != value:
                return "condition " + name
            covered.add(field)
        elif condition[0] == "starts-with":
            field = condition[1].lstrip("$").lower()
            if not text.get(field, "").startswith(condition[2]):
                return "condition " + field
            covered.add(field)
        elif condition[0] == "content-length-range":
            size_range = (condition[1], condition[2])
        else:
            return "condition kind " + condition[0]
    if set(form) - covered:
        return "uncovered " + ",".join(sorted(set(form) - covered))
    if size_range is None or not size_range[0] <= file_size <= size_range[1]:
        return "size"
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b""):
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def do_POST(self):
        current = mode()
        if current == "slow":
            open(os.path.join(DIRECTORY, "slow-started"), "w").close()
            time.sleep(600)
            return
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        try:
            parts = parse_form(self.headers.get("Content-Type"), body)
            reason = check(parts)
        except (ValueError, KeyError, TypeError, json.JSONDecodeError) as error:
            reason = "malformed " + type(error).__name__
        if reason is not None:
            record("rejected " + reason.replace(" ", "_"))
            self.answer(403, b"<Error><Code>AccessDenied</Code></Error>")
            return
        key = parts[0][2].decode()
        _, filename, content = parts[-1]
        record("accepted %s %d %s %s" % (key, len(content), hashlib.sha256(content).hexdigest(),
                                         filename))
        status = int(current) if current in ("200", "403") else 204
        self.answer(status, b"ok" if status == 200 else b"")


class Server(ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(os.path.join(DIRECTORY, "port.tmp"), "w") as port_file:
    port_file.write(str(server.server_address[1]))
os.rename(os.path.join(DIRECTORY, "port.tmp"), os.path.join(DIRECTORY, "port"))
server.serve_forever()

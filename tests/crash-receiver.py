#!/usr/bin/python3
"""A crash server on loopback, for the upload tests: it takes reports as the
Breakpad protocol defines them (a POST of multipart/form-data with the minidump in
the file part "upload_file_minidump", every other part a field, the body
optionally gzip-compressed) and keeps each one on disk. The multipart parsing is
Werkzeug's and the gzip decoding Python's own, so that what the library sends is
checked by code it did not write.

    crash-receiver.py STATE_DIR [CERTIFICATE KEY]

Listens on 127.0.0.1 on a free port and writes it to STATE_DIR/port; with a
certificate and its key (PEM files), over TLS (https). How it
answers each request is taken from the first line of STATE_DIR/plan (the line is
then dropped); with no plan, 200 and a new report id:
    200 [BODY]   accepted: the rest of the line is the answer's body (an id, a
               JSON object, an HTML page...), or bp-N
    200-empty  200 with an empty body
    500 | 400 | 429 | ... [retry-after=VALUE]   that status, no report (with a
               Retry-After header)
    slow S     200 and bp-N after S seconds
    drip       200, then its body one byte a second, never ending in time
    drip-headers  a status line, then its headers one byte every 2 s
    hang       reads the request, never answers
    drop       reads half the body, then closes the connection
    redirect URL   307 to URL
It also listens on a second port, written to STATE_DIR/dripport, where it
answers whatever a client sends (a TLS client's hello) with one byte a second
and nothing else, as a TLS handshake that never ends; those are no requests.
Each request goes to STATE_DIR/requests/N/: request.json (path, headers, whether
it was gzip-compressed, the fields, the file parts and any fault found) and the
minidump as upload_file_minidump.dmp (every other file part as NAME.part); N
counts from 1 again once a test has
removed STATE_DIR/requests.
"""

import email.parser
import email.policy
import email.utils
import gzip
import io
import json
import os
import re
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from werkzeug.formparser import parse_form_data

state = sys.argv[1]
lock = threading.Lock()


def next_plan():
    path = os.path.join(state, "plan")
    with lock:
        # Numbered from 1 again whenever a test has removed the requests.
        requests = os.path.join(state, "requests")
        number = len(os.listdir(requests)) + 1 if os.path.isdir(requests) else 1
        os.makedirs(os.path.join(requests, "%d" % number))
        try:
            with open(path) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            lines = []
        plan = lines[0].strip() if lines else ""
        if lines:
            with open(path + ".new", "w") as f:
                f.write("".join(line + "\n" for line in lines[1:]))
            os.replace(path + ".new", path)
    return number, plan


def email_fields(content_type, body):
    """The form's fields as Python's email package reads them: a second parser,
    which unquotes names as RFC 2045 and 2616 quote them (a backslash escapes the
    next character)."""
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
    fields = {}
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        if name is None or part.get_param("filename", header="content-disposition") is not None:
            continue
        fields[email.utils.collapse_rfc2231_value(name)] = part.get_payload(decode=True).decode("utf-8")
    return fields


class Receiver(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        number, plan = next_plan()
        folder = os.path.join(state, "requests", "%d" % number)
        length = int(self.headers.get("Content-Length", "0"))
        record = {"path": self.path, "headers": dict(self.headers.items()), "plan": plan, "faults": []}
        if plan == "drop":
            self.rfile.read(length // 2)
            record["faults"].append("dropped by plan")
            self.write_record(folder, record)
            self.close_connection = True
            self.connection.shutdown(2)
            return
        body = self.rfile.read(length)
        record["gzip"] = self.headers.get("Content-Encoding", "") == "gzip"
        try:
            if record["gzip"]:
                body = gzip.decompress(body)
            environ = {
                "REQUEST_METHOD": "POST",
                "CONTENT_TYPE": self.headers.get("Content-Type", ""),
                "CONTENT_LENGTH": str(len(body)),
                "wsgi.input": io.BytesIO(body),
            }
            _, form, files = parse_form_data(environ)
            first = re.search(rb'Content-Disposition: form-data; name="([^"]*)"', body)
            record["first_part"] = first.group(1).decode("latin-1") if first else None
            record["fields"] = {key: form[key] for key in form.keys()}
            record["email_fields"] = email_fields(self.headers.get("Content-Type", ""), body)
            record["files"] = {key: files[key].filename for key in files.keys()}
            if not self.headers.get("Content-Type", "").startswith("multipart/form-data"):
                record["faults"].append("not multipart/form-data")
            # Every other file part too, as PART_NAME.part (its name's unsafe
            # characters as "_").
            for key in files.keys():
                if key != "upload_file_minidump":
                    safe = re.sub(r"[^A-Za-z0-9_.-]", "_", key)
                    files[key].save(os.path.join(folder, safe + ".part"))
            if "upload_file_minidump" in files:
                files["upload_file_minidump"].save(os.path.join(folder, "upload_file_minidump.dmp"))
            else:
                record["faults"].append("no upload_file_minidump part")
        except Exception as error:  # a body that does not parse is a fault to report
            record["faults"].append("unreadable body: %r" % error)
        self.write_record(folder, record)
        if plan == "hang":
            time.sleep(3600)
            return
        if plan.startswith("redirect "):
            self.answer(307, b"", [("Location", plan.split(" ", 1)[1])])
            return
        if plan == "200-empty":
            self.answer(200, b"")
            return
        if plan == "drip-headers":
            self.wfile.write(b"HTTP/1.1 200 OK\r\n")
            self.wfile.flush()
            for _ in range(300):
                self.wfile.write(b"X")
                self.wfile.flush()
                time.sleep(2)
            return
        if plan == "drip":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", "600")
            self.end_headers()
            for _ in range(600):
                self.wfile.write(b"x")
                self.wfile.flush()
                time.sleep(1)
            return
        words = plan.split(" ", 1)
        if words[0] == "slow":
            time.sleep(float(words[1]))
            words = [""]
        status = int(words[0]) if words[0] else 200
        headers = []
        rest = words[1] if len(words) > 1 else ""
        if rest.startswith("retry-after="):
            headers.append(("Retry-After", rest.split("=", 1)[1]))
            rest = ""
        reply = (rest or "bp-%d" % number) if status == 200 else "refused"
        self.answer(status, (reply + "\n").encode(), headers)

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    @staticmethod
    def write_record(folder, record):
        with open(os.path.join(folder, "request.json.new"), "w") as f:
            json.dump(record, f)
        os.replace(os.path.join(folder, "request.json.new"), os.path.join(folder, "request.json"))


def drip_forever(connection):
    try:
        connection.recv(4096)
        for _ in range(600):
            connection.sendall(b"\x16")
            time.sleep(1)
    except OSError:
        pass
    finally:
        connection.close()


def serve_drips(listener):
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=drip_forever, args=(connection,), daemon=True).start()


dripper = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
dripper.bind(("127.0.0.1", 0))
dripper.listen(8)
threading.Thread(target=serve_drips, args=(dripper,), daemon=True).start()
with open(os.path.join(state, "dripport.new"), "w") as f:
    f.write("%d\n" % dripper.getsockname()[1])
os.replace(os.path.join(state, "dripport.new"), os.path.join(state, "dripport"))

server = ThreadingHTTPServer(("127.0.0.1", 0), Receiver)
server.daemon_threads = True
if len(sys.argv) > 3:
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = tls.wrap_socket(server.socket, server_side=True)
with open(os.path.join(state, "port.new"), "w") as f:
    f.write("%d\n" % server.server_address[1])
os.replace(os.path.join(state, "port.new"), os.path.join(state, "port"))
server.serve_forever()

"""Servers the S3 tests talk to, all on 127.0.0.1: moto's S3 with request
authentication on, and a small ranged-GET server whose faults the tests choose."""
import http.server
import json
import os
import socket
import subprocess
import sys
import threading
import time
import urllib.request

import boto3

BUCKET = "pixforge-test"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class MotoS3:
    """moto in server mode. The first three requests (create an IAM user, give
    it S3 rights, make its access key) pass unauthenticated; every later one,
    pixforge's included, must carry a valid signature of that key."""

    def __init__(self):
        self.port = free_port()
        self.endpoint = f"http://127.0.0.1:{self.port}"
        env = dict(os.environ, INITIAL_NO_AUTH_ACTION_COUNT="3")
        self.process = subprocess.Popen(
            [sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(self.port)],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while True:
            try:
                urllib.request.urlopen(self.endpoint + "/moto-api/", timeout=1)
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("moto server did not start")
                time.sleep(0.2)
        setup = dict(endpoint_url=self.endpoint, region_name="us-east-1",
                     aws_access_key_id="setup", aws_secret_access_key="setup")
        iam = boto3.client("iam", **setup)
        iam.create_user(UserName="pixforge")
        iam.put_user_policy(UserName="pixforge", PolicyName="s3", PolicyDocument=json.dumps(
            {"Version": "2012-10-17",
             "Statement": [{"Effect": "Allow", "Action": "s3:*", "Resource": "*"}]}))
        key = iam.create_access_key(UserName="pixforge")["AccessKey"]
        self.access_key_id = key["AccessKeyId"]
        self.secret_access_key = key["SecretAccessKey"]
        self.client = boto3.client("s3", endpoint_url=self.endpoint, region_name="us-east-1",
                                   aws_access_key_id=self.access_key_id,
                                   aws_secret_access_key=self.secret_access_key)
        self.client.create_bucket(Bucket=BUCKET)

    def environment(self):
        """The variables a user would set to reach this server."""
        return {"AWS_ENDPOINT_URL": self.endpoint, "AWS_DEFAULT_REGION": "us-east-1",
                "AWS_ACCESS_KEY_ID": self.access_key_id,
                "AWS_SECRET_ACCESS_KEY": self.secret_access_key}

    def upload(self, local_path, key):
        self.client.upload_file(str(local_path), BUCKET, key)
        return f"s3://{BUCKET}/{key}"

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class RangeServer:
    """Serves one object's bytes to ranged GETs and counts the requests. The
    `faults` list is consumed one entry per request: "503" answers 503, "drop"
    closes the connection without an answer, "whole" ignores the range and
    sends the whole object with 200; an empty list serves normally.
    `block_behaviour` misleads pixforge's own block reads (its User-Agent):
    "trickle" sends the range at 4 bytes a second, "endless500" answers 500
    with a body that never ends."""

    def __init__(self, payload):
        self.payload = payload
        self.requests = []  # the Range header of every request, in arrival order
        self.faults = []
        self.delay = 0.0  # seconds each answer waits, to see requests overlap
        self.refuse_blocks = None  # a status for every GET of pixforge's block reader
        self.garble_blocks = False  # flip the bits of every byte pixforge's block reader gets
        self.block_behaviour = None
        self.block_reads = 0  # GETs of pixforge's block reader
        self.all_requests = 0  # every request, HEAD and listings included
        self.in_flight = 0
        self.most_in_flight = 0
        self.lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_HEAD(self):
                with server.lock:
                    server.all_requests += 1
                self.send_response(200)
                self.send_header("Content-Length", str(len(server.payload)))
                self.end_headers()

            def do_GET(self):
                mine = self.headers.get("User-Agent") == "pixforge"
                with server.lock:
                    server.all_requests += 1
                    server.block_reads += mine
                if "?" in self.path:  # a bucket listing: this server holds one object
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if server.refuse_blocks and mine:
                    self.send_response(server.refuse_blocks)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                with server.lock:
                    server.requests.append(self.headers.get("Range"))
                    fault = server.faults.pop(0) if server.faults else None
                    server.in_flight += 1
                    server.most_in_flight = max(server.most_in_flight, server.in_flight)
                try:
                    time.sleep(server.delay)
                    self.answer(fault, mine)
                except OSError:  # the client gave up
                    self.close_connection = True
                finally:
                    with server.lock:
                        server.in_flight -= 1

            def answer(self, fault, mine):
                if mine and server.block_behaviour == "endless500":
                    self.send_response(500)
                    self.send_header("Connection", "close")
                    self.end_headers()
                    while True:
                        self.wfile.write(b"<Error>" * 10000)
                if fault == "drop":
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                if fault == "503":
                    self.send_response(503)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                body, status = server.payload, 200
                spec = self.headers.get("Range")
                if spec and fault != "whole":
                    first, last = spec.split("=")[1].split("-")
                    first, last = int(first), min(int(last), len(server.payload) - 1)
                    body, status = server.payload[first:last + 1], 206
                self.send_response(status)
                if status == 206:
                    self.send_header("Content-Range",
                                     f"bytes {first}-{last}/{len(server.payload)}")
                if server.garble_blocks and mine:
                    body = bytes(b ^ 0xFF for b in body)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if mine and server.block_behaviour == "trickle":
                    for i in range(0, len(body), 4):
                        self.wfile.write(body[i:i + 4])
                        self.wfile.flush()
                        time.sleep(1)
                self.wfile.write(body)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.endpoint = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()

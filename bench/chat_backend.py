#!/usr/bin/env python3
"""A trivial chat-completions backend for the bench scripts: a model list and a fixed answer,
given after DELAY_MS milliseconds (0 when left out).

    chat_backend.py PORT [DELAY_MS]
"""
import http.server
import json
import sys
import time


class Backend(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The head and the body leave in two writes; without this the body would wait for the
    # client's delayed acknowledgement (40 ms on Linux) on every kept-alive connection, which
    # no real model server makes its clients wait.
    disable_nagle_algorithm = True

    def answer(self, body):
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.answer({"data": [{"id": "bench-model"}]})

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        time.sleep(delay)
        self.answer({"choices": [{"message": {"role": "assistant", "content": "ok"}}],
                     "usage": {"prompt_tokens": 3, "completion_tokens": 1}})

    def log_message(self, *args):
        pass


delay = int(sys.argv[2]) / 1000 if len(sys.argv) > 2 else 0
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Backend).serve_forever()

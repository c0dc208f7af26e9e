"""What the bench scripts share: an outside service played by a Python HTTP server on 127.0.0.1,
small PNG pictures made without an image library, and a network namespace of their own."""
import http.server
import os
import struct
import subprocess
import sys
import threading
import zlib


def in_own_network(script, args):
    """Re-runs `script` with `args` in a network namespace of its own (loopback up) when one can be
    made, so the program's fixed port meets no other program; returns when it cannot (or already runs
    there)."""
    if os.environ.get("MORVAT_BENCH_NETNS") == "1":
        return
    probe = subprocess.run(["unshare", "-rn", "sh", "-c", "ip link set lo up"], capture_output=True)
    if probe.returncode != 0:
        return
    env = dict(os.environ, MORVAT_BENCH_NETNS="1")
    command = ["unshare", "-rn", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', sys.executable, script, *args]
    sys.exit(subprocess.run(command, env=env).returncode)


def end_process(process, grace):
    """SIGTERM, then SIGKILL when `process` has not ended within `grace` seconds."""
    process.terminate()
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def png(width, height, rows=None, level=6):
    """A `width` x `height` RGB PNG; `rows(y)` gives each row's bytes (default: one brown)."""
    row = rows or (lambda y: bytes((120, 90, 60)) * width)
    raw = b"".join(b"\0" + row(y) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, level)) + chunk(b"IEND", b""))


class Fake:
    """An HTTP server on 127.0.0.1 whose handler is `handle(method, path, body) -> (status, type, bytes)`.
    Large bodies go out a mebibyte at a time."""

    def __init__(self, handle):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                status, kind, data = handle(self.command, self.path, body)
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                view = memoryview(data)
                try:
                    for at in range(0, len(data), 1 << 20):
                        self.wfile.write(view[at:at + (1 << 20)])
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the program stopped reading: a bound it keeps, not a fault of the fake

            do_GET = do_POST = answer

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()

#!/usr/bin/env python3
"""bench/outside_answers_memory.py [program] [case ...]: the program's memory while it reads large
answers of outside services, replayed against the program (default build/release/morvat), headless
on port 3000, each case in a fresh program folder (under /dev/shm when there is one) with a Python
fake on 127.0.0.1 (its memory is its own process's, not counted). Prints, per case, the reply and the program's resident memory from
/proc/<pid>/status: idle before the call, peak (VmHWM) and resident (VmRSS) after it, and again a
few seconds later. Runs in a network namespace of its own when `unshare -rn` can make one, so port
3000 meets no other program; otherwise port 3000 must be free.

  image-b64        POST /api/online-image, one variant; the gateway answers 200 MB of JSON: one
                   b64_json string (a 1024x1024 PNG carried with 150 MB after its end)
  image-data-url   the same picture as one data URL under "url"
  image-four       the b64_json answer for a batch of four variants, the four at once
  models-fetch     POST /api/providers/fetch-models; the gateway lists 6 million models (102 MB)
  models-test      POST /api/providers/test-connection against the same list
  chat-event       POST /api/chat/stream; the model sends one data: line of 128 MB, then [DONE]
  models-at-bound  POST /api/providers/fetch-models; 50,000 models with descriptions, just under
                   16 MiB (the largest list the bounds let through)
  chat-at-bound    POST /api/chat/stream with one data: line of 8 MB (just under the bound)
  view-six         GET /api/view six at once; the ComfyUI server answers each with a picture of
                   190 MiB (target: peak under 300 MB)
  cloud-proxy      GET /api/commercial/me/usage (an allowed path); the cloud answers 200 MB
                   (under 300 MB)
  update-sources   GET /api/check-update; both release sources answer 50 MB for VERSION and every
                   other file (under 100 MB, each source ok:false with its reason, under 2 s)
  models-nothing   POST /api/providers/fetch-models; 15 MiB that list no model: an empty "data"
                   beside 7.8 million numbers (under 200 MB)
  models-nothing-four  the same, four at once (under 600 MB)
  image-long-url   POST /api/online-image; data[0].url is 200 MB long (a 502; under 500 MB)
  comfy-error      POST /api/generate; the ComfyUI history holds an error text of 100 MB (under
                   350 MB, the reply cut)
  comfy-history-values      POST /api/generate; the ComfyUI history is 60 MiB of 20 million empty
                   values (refused before it is parsed: under 250 MB, the run's reply names the bound)
  comfy-history-values-two  the same, two runs at once (under 400 MB)
  comfy-queue-values        POST /api/generate; the ComfyUI queue is 60 MiB of 20 million values (the
                   probe leaves the server out; under 250 MB)
  comfy-nodes-values        POST /api/generate; the node list (/object_info) is 60 MiB of 20 million
                   values (under 250 MB, the reply names the bound)
  comfy-history-at-bound    POST /api/generate; a history just under both bounds: 990,000 texts of 60
                   bytes (62 MB), read whole (under 400 MB)
  comfy-nodes-at-bound      POST /api/generate; a node list just under both bounds: 3.9 million
                   values in 60 MB, read through a view (under 300 MB)
  runninghub-values         GET /api/runninghub/query; RunningHub's outputs are 60 MiB of 20 million
                   values (under 250 MB, a 502 that names the bound)
  runninghub-echo           the same route; outputs of 60 MiB in one text (read; the reply's `raw`
                   keeps only the code and message: under 400 MB, the reply under 10,000 bytes)
  chat-values               POST /api/chat; the answer is 15 MiB of 5 million values (under 100 MB,
                   a 502; the route's reply is its generic failure, the trace names the bound)
  update-listing-values     POST /api/update-from-github; a signed manifest, then a release file list
                   of 15 MiB of 5 million values (under 100 MB, a 502 that names the listing's bound)

A case with a target prints its peak against the target and whether it met it (and its other
conditions), in a last column.
"""
import base64
import json
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

from bench_fakes import Fake, end_process, in_own_network, png

ROOT = pathlib.Path(__file__).resolve().parent.parent
ARGS = sys.argv[1:]
PROGRAM = pathlib.Path(ARGS.pop(0) if ARGS and "/" in ARGS[0] else ROOT / "build/release/morvat").resolve()
WANTED = ARGS


def big_picture_b64():
    """About 200 MB of base64: a 1024x1024 picture followed by bytes its decoders never read."""
    rng = random.Random(7)
    picture = png(1024, 1024, rows=lambda y: rng.randbytes(1024 * 3), level=1)
    tail = 150_000_000 - len(picture)
    return base64.b64encode(picture + bytes(tail)).decode()


def status_kib(pid, field):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return -1


def mib(kib):
    return f"{kib / 1024:.0f} MB"


class Program:
    def __init__(self, folder, env, providers):
        (folder / "static").mkdir(parents=True, exist_ok=True)
        (folder / "static" / "img2img-lite.html").write_text("<p>start</p>")
        (folder / "data").mkdir(parents=True, exist_ok=True)
        (folder / "data" / "api_providers.json").write_text(json.dumps(providers))
        environment = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        environment.update({"HOME": str(folder)})
        environment.update(env)
        self.out = open(folder / "out.txt", "ab")
        self.process = subprocess.Popen([str(PROGRAM)], cwd=folder, env=environment, stdout=self.out,
                                        stderr=subprocess.STDOUT)
        marker = folder / "data" / "runtime-state.json"
        until = time.time() + 60
        while not marker.exists():
            if self.process.poll() is not None or time.time() > until:
                raise RuntimeError("the program did not serve: " + (folder / "out.txt").read_text(errors="replace"))
            time.sleep(0.05)
        time.sleep(1)
        self.pid = self.process.pid

    def memory(self):
        return status_kib(self.pid, "VmHWM"), status_kib(self.pid, "VmRSS")

    def stop(self):
        end_process(self.process, 30)
        self.out.close()


ORIGIN = "http://127.0.0.1:3000"


def call(method, path, body=None, timeout=600, drain=False):
    """(status, text); `drain` reads a large body a mebibyte at a time and gives its size instead."""
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(ORIGIN + path, data=data, method=method)
    request.add_header("Content-Type", "application/json")
    request.add_header("Origin", ORIGIN)  # this server's own page (the cloud routes ask for it)
    try:
        with urllib.request.urlopen(request, timeout=timeout) as r:
            if not drain:
                return r.status, r.read().decode(errors="replace")
            size = 0
            while piece := r.read(1 << 20):
                size += len(piece)
            return r.status, f"{size} bytes"
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode(errors="replace")
    except Exception as e:  # a reply cut short
        return 0, f"{type(e).__name__}: {e}"


def short(text, n=100):
    text = " ".join(text.split())
    return text if len(text) <= n else text[:n] + "…"


WORK = None  # made by main(), in the namespace's run only


def run_case(name, answer, request, calls=1, env=None, files=None, drain=False, target=None, check=None):
    """One fresh program against a fake whose every answer is `answer` (or, when it is callable,
    what `answer(method, path, body)` gives); `request` is (method, path, body) sent `calls` times
    at once. `env(port)` adds to the program's environment, `files` are written into its folder.
    `target` (MB) is compared with the peak; `check(results, seconds)` gives (met, what) for the
    case's other conditions."""
    gateway = Fake(answer if callable(answer) else lambda method, path, body: answer)
    folder = WORK / name
    shutil.rmtree(folder, ignore_errors=True)
    for relative, text in (files or {}).items():
        (folder / relative).parent.mkdir(parents=True, exist_ok=True)
        (folder / relative).write_text(text)
    providers = [{"id": "gw", "name": "Gateway", "base_url": f"http://127.0.0.1:{gateway.port}/v1",
                  "protocol": "openai", "enabled": True, "image_models": ["flux"], "chat_models": ["chat-1"]}]
    program = Program(folder, {"API_PROVIDER_GW_KEY": "gw-key-0123456789", **(env(gateway.port) if env else {})},
                      providers)
    try:
        _, idle = program.memory()
        method, path, body = request
        if isinstance(body, dict) and "base_url" in body:
            body = dict(body, base_url=f"http://127.0.0.1:{gateway.port}/v1")
        results = [None] * calls
        began = time.time()

        def one(i):
            results[i] = call(method, path, body, drain=drain)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(calls)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.time() - began
        peak, after = program.memory()
        time.sleep(3)
        _, later = program.memory()
        time.sleep(5)
        _, latest = program.memory()
        replies = "; ".join(f"{status} {short(text)}" for status, text in results)
        verdict = ""
        if target is not None:
            met = peak / 1024 < target
            what = f"peak {mib(peak)} against under {target} MB"
            if check:
                also, said = check(results, took)
                met, what = met and also, f"{what}; {said}"
            verdict = f" | {what}: {'met' if met else 'NOT met'}"
        print(f"{name} | idle {mib(idle)}, peak {mib(peak)}, at the reply {mib(after)}, 3 s later {mib(later)}, "
              f"8 s later {mib(latest)} | {took:.1f} s | {replies}{verdict}", flush=True)
    finally:
        program.stop()
        gateway.close()
        shutil.rmtree(folder, ignore_errors=True)


def image_answer(member, value):
    return 200, "application/json", json.dumps({"created": 1, "data": [{member: value}]}).encode()


def models_answer():
    items = ",".join(f'{{"id":"m{i:06d}"}}' for i in range(6_000_000))
    return 200, "application/json", ('{"object":"list","data":[' + items + "]}").encode()


def models_at_bound_answer():
    """50,000 models with descriptions, just under 16 MiB: the largest list the bounds let through."""
    about = "x" * 265
    items = ",".join(f'{{"id":"vendor/model-{i:05d}","object":"model","description":"{about}"}}' for i in range(50_000))
    body = ('{"object":"list","data":[' + items + "]}").encode()
    assert len(body) < 16 << 20, len(body)
    return 200, "application/json", body


def chat_answer(size=128_000_000):
    text = "好" * (size // 3)
    line = "data: " + json.dumps({"choices": [{"delta": {"content": text}}]}, ensure_ascii=False) + "\n\n"
    return 200, "text/event-stream", (line + "data: [DONE]\n\n").encode()


def bytes_answer(size, kind="application/octet-stream"):
    return 200, kind, bytes(size)


def models_listing_nothing():
    """15 MiB of a model list that lists no model: an empty "data" beside 7.8 million numbers."""
    count = (15 << 20) // 2 - 64
    body = ('{"object":"list","data":[],"extra":[' + ",".join("0" * count) + "]}").encode()
    assert len(body) < 16 << 20, len(body)
    return 200, "application/json", body


def comfy_server(error_size=100_000_000):
    """A ComfyUI server whose only run ends with an error text of `error_size` bytes."""
    history = json.dumps({"p1": {"outputs": {}, "status": {"status_str": "error", "completed": False, "messages": [
        ["execution_error", {"node_id": "9", "node_type": "SaveImage", "exception_message": "e" * error_size}]]}}})
    return comfy_server_of(history=history.encode())


def empty_values(size, head, tail):
    """`head` + "{}" values separated by commas to `size` bytes in all + `tail`."""
    count = (size - len(head) - len(tail)) // 3
    return (head + ",".join(["{}"] * count) + tail).encode()


def comfy_server_of(queue=b"{}", nodes=b'{"KSampler": {}, "SaveImage": {}, "LoadImage": {}}', history=None):
    """A ComfyUI server with these answers; its one run's history is `history` (else an entry
    without outputs)."""
    history = history or json.dumps({"p1": {"outputs": {}, "status": {"completed": True}}}).encode()

    def handle(method, path, body):
        if path.startswith("/history/"):
            return 200, "application/json", history
        if path.startswith("/prompt"):
            return 200, "application/json", b'{"prompt_id": "p1"}'
        if path.startswith("/object_info"):
            return 200, "application/json", nodes
        if path.startswith("/queue"):
            return 200, "application/json", queue
        return 404, "text/plain", b""

    return handle


COMFY_RUN = ("POST", "/api/generate", {"prompt": "椅子", "workflow_json": "flow.json", "client_id": "c1"})
COMFY_FILES = {"workflows/flow.json": json.dumps({"22": {"class_type": "KSampler", "inputs": {"steps": 4}},
                                                  "9": {"class_type": "SaveImage", "inputs": {}}})}


def comfy_env(port):
    return {"COMFYUI_INSTANCES": f"127.0.0.1:{port}"}


def runninghub_env(port):
    return {"MORVAT_UPSTREAMS_ORIGIN": f"http://127.0.0.1:{port}", "RUNNINGHUB_API_KEY": "rh-key-0123456789"}


def release_with_listing(listing):
    """GitHub's side of a release 9.9.9 signed with a key of this run, whose tree listing is
    `listing`; (the program's environment for it, the fake's answer)."""
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives import serialization
    key = Ed25519PrivateKey.generate()
    public = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex()
    files = {"VERSION": b"9.9.9\n", "main": b"#!/bin/sh\n", "static/app.js": b"1;\n"}
    import hashlib
    manifest = json.dumps({"format": 1, "version": "9.9.9", "files": [
        {"path": p, "size": len(c), "sha256": hashlib.sha256(c).hexdigest()} for p, c in sorted(files.items())]},
        separators=(",", ":")).encode()
    signature = base64.b64encode(key.sign(manifest)) + b"\n"

    def handle(method, path, body):
        if path.startswith("/repos/") and "/git/trees/" in path:
            return 200, "application/json", listing
        if path.endswith("/release-manifest.json"):
            return 200, "application/octet-stream", manifest
        if path.endswith("/release-manifest.sig"):
            return 200, "application/octet-stream", signature
        for name, content in files.items():
            if path.endswith("/main/" + name):
                return 200, "application/octet-stream", content
        return 404, "text/plain", b""

    def env(port):
        return {"MORVAT_UPSTREAMS_ORIGIN": f"http://127.0.0.1:{port}", "MORVAT_UPDATE_TEST_PUBLIC_KEY": public}

    return env, handle


def replies_of(status, check=lambda text: True):
    """A check that every reply has `status` and passes `check(text)`."""
    def judge(results, took):
        ok = all(s == status and check(t) for s, t in results)
        return ok, f"every reply {status}" + ("" if ok else " (not so)")
    return judge


def update_sources_check(results, took):
    status, text = results[0]
    try:
        reply = json.loads(text)
        sources = [reply[name] for name in ("github", "modelscope")]
    except (ValueError, KeyError, TypeError):
        return False, f"no sources in the reply ({status})"
    refused = all(s.get("ok") is False and s.get("error") for s in sources)
    said = "; ".join(f"{name} ok:{json.dumps(s.get('ok'))} {short(str(s.get('error')), 60)}"
                     for name, s in zip(("github", "modelscope"), sources))
    return refused and took < 2, f"{took:.1f} s against under 2 s; {said}"


def comfy_error_check(results, took):
    status, text = results[0]
    return len(text) < 10_000, f"the reply {len(text)} bytes (cut when under 10,000)"


def main():
    global WORK
    in_own_network(__file__, [str(PROGRAM), *WANTED])
    # The program folders (each case stores pictures of 150 MB) in memory-backed storage when there
    # is some: they are no part of the program's own memory.
    shm = pathlib.Path("/dev/shm")
    WORK = pathlib.Path(tempfile.mkdtemp(prefix="morvat-answers.", dir=shm if shm.is_dir() else None))
    picture = None
    cases = {
        "image-b64": lambda: run_case("image-b64", image_answer("b64_json", picture),
                                      ("POST", "/api/online-image", {"prompt": "椅子", "provider_id": "gw",
                                                                     "model": "flux", "n": 1})),
        "image-data-url": lambda: run_case("image-data-url", image_answer("url", "data:image/png;base64," + picture),
                                           ("POST", "/api/online-image", {"prompt": "椅子", "provider_id": "gw",
                                                                          "model": "flux", "n": 1})),
        "image-four": lambda: run_case("image-four", image_answer("b64_json", picture),
                                       ("POST", "/api/online-image", {"prompt": "椅子", "provider_id": "gw",
                                                                      "model": "flux", "n": 4})),
        "models-fetch": lambda: run_case("models-fetch", models_answer(),
                                         ("POST", "/api/providers/fetch-models",
                                          {"base_url": "", "api_key": "gw-key-0123456789", "protocol": "openai"})),
        "models-test": lambda: run_case("models-test", models_answer(),
                                        ("POST", "/api/providers/test-connection",
                                         {"base_url": "", "api_key": "gw-key-0123456789", "protocol": "openai"})),
        "chat-event": lambda: run_case("chat-event", chat_answer(),
                                       ("POST", "/api/chat/stream", {"message": "你好", "provider": "gw",
                                                                     "model": "chat-1"})),
        "models-at-bound": lambda: run_case("models-at-bound", models_at_bound_answer(),
                                            ("POST", "/api/providers/fetch-models",
                                             {"base_url": "", "api_key": "gw-key-0123456789", "protocol": "openai"})),
        "chat-at-bound": lambda: run_case("chat-at-bound", chat_answer(8_000_000),
                                          ("POST", "/api/chat/stream", {"message": "你好", "provider": "gw",
                                                                        "model": "chat-1"})),
        "view-six": lambda: run_case("view-six", bytes_answer(190 << 20, "image/png"),
                                     ("GET", "/api/view?filename=big.png&type=output", None), calls=6,
                                     env=lambda port: {"COMFYUI_INSTANCES": f"127.0.0.1:{port}"}, drain=True,
                                     target=300, check=replies_of(200, lambda t: t == f"{190 << 20} bytes")),
        "cloud-proxy": lambda: run_case("cloud-proxy", bytes_answer(200_000_000, "application/json"),
                                        ("GET", "/api/commercial/me/usage", None),
                                        env=lambda port: {"VRTN_BASE_URL": f"http://127.0.0.1:{port}/api/v1"},
                                        drain=True, target=300,
                                        check=replies_of(200, lambda t: t == "200000000 bytes")),
        "update-sources": lambda: run_case("update-sources", bytes_answer(50_000_000, "text/plain"),
                                           ("GET", "/api/check-update", None),
                                           env=lambda port: {"MORVAT_UPSTREAMS_ORIGIN": f"http://127.0.0.1:{port}"},
                                           target=100, check=update_sources_check),
        "models-nothing": lambda: run_case("models-nothing", models_listing_nothing(),
                                           ("POST", "/api/providers/fetch-models",
                                            {"base_url": "", "api_key": "gw-key-0123456789", "protocol": "openai"}),
                                           target=200),
        "models-nothing-four": lambda: run_case("models-nothing-four", models_listing_nothing(),
                                                ("POST", "/api/providers/fetch-models",
                                                 {"base_url": "", "api_key": "gw-key-0123456789",
                                                  "protocol": "openai"}), calls=4, target=600),
        "image-long-url": lambda: run_case("image-long-url",
                                           image_answer("url", "http://127.0.0.1:1/" + "a" * 200_000_000),
                                           ("POST", "/api/online-image", {"prompt": "椅子", "provider_id": "gw",
                                                                          "model": "flux", "n": 1}),
                                           target=500, check=replies_of(502)),
        "comfy-error": lambda: run_case("comfy-error", comfy_server(),
                                        ("POST", "/api/generate", {"prompt": "椅子", "workflow_json": "flow.json",
                                                                   "client_id": "c1"}),
                                        env=lambda port: {"COMFYUI_INSTANCES": f"127.0.0.1:{port}"},
                                        files={"workflows/flow.json": json.dumps({
                                            "22": {"class_type": "KSampler", "inputs": {"steps": 4}},
                                            "9": {"class_type": "SaveImage", "inputs": {}}})},
                                        target=350, check=comfy_error_check),
    }
    sixty = 60 << 20
    fifteen = 15 << 20
    refused = lambda said: replies_of(502, lambda t: said in t)  # noqa: E731
    update_env, update_fake = (None, None)
    if not WANTED or "update-listing-values" in WANTED:
        update_env, update_fake = release_with_listing(
            empty_values(fifteen, '{"sha":"x","truncated":false,"tree":[', "]}"))
    history_values = empty_values(sixty, '{"p1": {"outputs": {}, "pad": [', "]}}")
    cases.update({
        "comfy-history-values": lambda: run_case(
            "comfy-history-values", comfy_server_of(history=history_values), COMFY_RUN, env=comfy_env,
            files=COMFY_FILES, target=250,
            check=lambda r, t: (all("个值" in text for _, text in r), "the reply names the bound")),
        "comfy-history-values-two": lambda: run_case(
            "comfy-history-values-two", comfy_server_of(history=history_values), COMFY_RUN, calls=2,
            env=comfy_env, files=COMFY_FILES, target=400,
            check=lambda r, t: (all("个值" in text for _, text in r), "every reply names the bound")),
        "comfy-queue-values": lambda: run_case(
            "comfy-queue-values", comfy_server_of(queue=empty_values(sixty, '{"queue_running": [], "queue_pending": [',
                                                                     "]}")),
            COMFY_RUN, env=comfy_env, files=COMFY_FILES, target=250),
        "comfy-nodes-values": lambda: run_case(
            "comfy-nodes-values", comfy_server_of(nodes=empty_values(sixty, '{"SaveImage": {}, "pad": [', "]}")),
            COMFY_RUN, env=comfy_env, files=COMFY_FILES, target=250,
            check=lambda r, t: (all("个值" in text for _, text in r), "the reply names the bound")),
        "comfy-history-at-bound": lambda: run_case(
            "comfy-history-at-bound", comfy_server_of(history=(
                '{"p1": {"outputs": {}, "pad": [' + ",".join(['"' + "t" * 60 + '"'] * 990_000) + "]}}").encode()),
            COMFY_RUN, env=comfy_env, files=COMFY_FILES, target=400),
        "comfy-nodes-at-bound": lambda: run_case(
            "comfy-nodes-at-bound", comfy_server_of(nodes=(
                '{"KSampler": {}, "SaveImage": {}, "LoadImage": {}, "pad": [' +
                ",".join(['"node-input-x"'] * 3_900_000) + "]}").encode()),
            COMFY_RUN, env=comfy_env, files=COMFY_FILES, target=300),
        "runninghub-values": lambda: run_case(
            "runninghub-values", (200, "application/json", empty_values(sixty, '{"code": 0, "msg": "ok", "data": [',
                                                                        "]}")),
            ("GET", "/api/runninghub/query?taskId=1", None), env=runninghub_env, target=250,
            check=refused("个值")),
        "runninghub-echo": lambda: run_case(
            "runninghub-echo", (200, "application/json", json.dumps(
                {"code": 805, "msg": "failed", "data": {"log": "l" * (sixty - 100)}}).encode()),
            ("GET", "/api/runninghub/query?taskId=1", None), env=runninghub_env, target=400,
            check=replies_of(200, lambda t: len(t) < 10_000)),
        "chat-values": lambda: run_case(
            "chat-values", (200, "application/json", empty_values(
                fifteen, '{"choices": [{"message": {"role": "assistant", "content": "好"}}], "pad": [', "]}")),
            ("POST", "/api/chat", {"message": "你好", "provider": "gw", "model": "chat-1"}), target=100,
            check=replies_of(502)),  # the route answers every failure with one generic text
        "update-listing-values": lambda: run_case(
            "update-listing-values", update_fake, ("POST", "/api/update-from-github", {"fallback": False}),
            env=update_env, target=100, check=refused("GitHub 更新列表过大")),
    })
    chosen = WANTED or list(cases)
    if any(name.startswith("image") for name in chosen):
        picture = big_picture_b64()
    print(f"program {PROGRAM}; load average {os.getloadavg()[0]:.1f}", flush=True)
    try:
        for name in chosen:
            cases[name]()
    finally:
        shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    main()

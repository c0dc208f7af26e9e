#!/usr/bin/env python3
"""bench/work_short_of_threads.py [program]: work during the stop and work short of threads,
replayed against the program (default build/release/morvat), headless on port 3000, each case in a
fresh program folder, with Python fakes on 127.0.0.1. Thread starts fail while a file exists
(the preload module built from tests/support/thread_starts.cpp); the fakes open and close that
window at the moment each case names. Prints one line a case. Port 3000 must be free.

  stop-3d      a 3D job asked for 0.4 s after SIGTERM while a Blender probe ignores SIGTERM;
               the job made before it, read at the next start
  stop-burst   40 3D job creations, SIGTERM 0.12 s in; what the next start reads of each
  update       GET /api/check-update while no thread can be started
  chat-stream  POST /api/chat/stream while no thread can be started for its producer
  login        a second Jimeng login start while no thread can be started
  lookup       an online image whose gateway is named by host name, no thread for the lookup
  comparison   a 3D job with the real Blender, thread starts failing for 2 s from its QA step
"""
import base64
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

from bench_fakes import Fake, png

ROOT = pathlib.Path(__file__).resolve().parent.parent
PROGRAM = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build/release/morvat").resolve()
WORK = pathlib.Path(tempfile.mkdtemp(prefix="morvat-work-threads."))
MODULE = WORK / "morvat-thread-failures.so"
subprocess.run(["g++", "-shared", "-fPIC", "-O2", "-std=c++20", str(ROOT / "tests/support/thread_starts.cpp"),
                "-o", str(MODULE), "-ldl"], check=True)


RUNNING = []  # every run started, so a case that failed half-way leaves no program behind


class Program:
    """One run of the program in `folder` (made when new)."""

    def __init__(self, folder, env=None):
        self.folder = folder
        (folder / "static").mkdir(parents=True, exist_ok=True)
        (folder / "static" / "img2img-lite.html").write_text("<p>start</p>")
        self.window = folder / "no-threads"
        self.signalled = False
        environment = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        environment.update({"LD_PRELOAD": str(MODULE), "MORVAT_FAIL_THREAD_WHILE": str(self.window),
                            "HOME": str(WORK)})
        environment.update(env or {})
        RUNNING.append(self)
        self.out = open(folder / "out.txt", "ab")
        self.process = subprocess.Popen([str(PROGRAM)], cwd=folder, env=environment, stdout=self.out,
                                        stderr=subprocess.STDOUT)
        marker = folder / "data" / "runtime-state.json"
        until = time.time() + 60
        while not marker.exists():
            if self.process.poll() is not None or time.time() > until:
                raise RuntimeError("the program did not serve: " + (folder / "out.txt").read_text(errors="replace"))
            time.sleep(0.05)

    def no_threads(self, on):
        if on:
            self.window.touch()
        elif self.window.exists():
            self.window.unlink()

    def signal_stop(self):
        if not self.signalled and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.signalled = True

    def stop(self):
        """SIGTERM (once: a second one ends the program at once) and its exit status."""
        if self.out.closed:
            return self.process.returncode
        self.no_threads(False)
        self.signal_stop()
        try:
            return self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return "none: SIGTERM did not end it in 30 s (killed)"
        finally:
            self.out.close()


def call(method, path, body=None, headers=None, timeout=120):
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request("http://127.0.0.1:3000" + path, data=data, method=method)
    request.add_header("Content-Type", "application/json")
    for k, v in (headers or {}).items():
        request.add_header(k, v)
    began = time.time()
    try:
        with urllib.request.urlopen(request, timeout=timeout) as r:
            status, text = r.status, r.read().decode(errors="replace")
    except urllib.error.HTTPError as e:
        status, text = e.code, e.read().decode(errors="replace")
    except Exception as e:  # a reply cut short, a connection the stop closed
        status, text = 0, f"{type(e).__name__}: {e}"
    return status, text, time.time() - began


def short(text, n=110):
    text = " ".join(text.split())
    return text if len(text) <= n else text[:n] + "…"


def fresh(name):
    folder = WORK / name
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    return folder


def put_reference(folder):
    (folder / "assets" / "input").mkdir(parents=True, exist_ok=True)
    (folder / "assets" / "input" / "a.png").write_bytes(png(64, 96))


def job_folders(folder):
    jobs = folder / "data" / "3d_jobs"
    return sorted(p.name for p in jobs.iterdir()) if jobs.exists() else []


def read_jobs(folder):
    """What the next start reads of every job: status and error."""
    program = Program(folder)
    seen = {}
    for task in job_folders(folder):
        status, text, _ = call("GET", "/api/3d-modeling/jobs/" + task)
        record = json.loads(text) if status == 200 else {}
        seen[task] = (record.get("status"), record.get("error"))
    program.stop()
    return seen


def stubborn_blender(folder):
    """A Blender whose --version probe ignores SIGTERM (the stop then waits its grace)."""
    tool = folder / "blender"
    tool.write_text("#!/bin/sh\nif [ \"$1\" = --version ]; then trap '' TERM; sleep 600; fi\n")
    tool.chmod(0o755)
    return {"BLENDER_EXECUTABLE": str(tool), "PATH": "/usr/bin:/bin"}


def case_stop_3d():
    folder = fresh("stop-3d")
    put_reference(folder)
    program = Program(folder, stubborn_blender(folder))
    before, text, _ = call("POST", "/api/3d-modeling/jobs", {"reference_image": "/assets/input/a.png"})
    first = json.loads(text)["task_id"]
    time.sleep(0.5)  # its run is probing Blender
    program.signal_stop()
    time.sleep(0.4)
    during, text, took = call("POST", "/api/3d-modeling/jobs", {"reference_image": "/assets/input/a.png"})
    code = program.stop()
    folders = job_folders(folder)
    read = read_jobs(folder)
    print(f"stop-3d | before SIGTERM {before}; 0.4 s after: {during} {short(text)} in {took:.2f} s; exit {code}; "
          f"job folders {len(folders)}; the first job at the next start: {read.get(first)}")


def case_stop_burst():
    folder = fresh("stop-burst")
    put_reference(folder)
    program = Program(folder, stubborn_blender(folder))
    answers = []
    lock = threading.Lock()

    def create():
        try:
            status, text, _ = call("POST", "/api/3d-modeling/jobs", {"reference_image": "/assets/input/a.png"}, timeout=30)
        except Exception as e:  # the server stopped under it
            status, text = 0, str(e)
        with lock:
            answers.append((status, text))

    threads = [threading.Thread(target=create) for _ in range(40)]
    began = time.time()
    for t in threads:
        t.start()
        time.sleep(0.006)
        if time.time() - began >= 0.12:
            program.signal_stop()
    for t in threads:
        t.join()
    program.stop()
    accepted = sum(1 for s, _ in answers if s == 200)
    stopping = sum(1 for s, t in answers if s == 503 and "服务正在关闭" in t)
    other = len(answers) - accepted - stopping
    read = read_jobs(folder)
    counts = {}
    for status_error in read.values():
        counts[status_error] = counts.get(status_error, 0) + 1
    print(f"stop-burst | 40 creations: {accepted} accepted, {stopping} 503 服务正在关闭, {other} other "
          f"(connection closed by the stop); {len(read)} folders; next start reads {counts}")


def case_update():
    folder = fresh("update")
    release = Fake(lambda m, p, b: (404, "text/plain", b"not found"))
    program = Program(folder, {"MORVAT_UPSTREAMS_ORIGIN": f"http://127.0.0.1:{release.port}"})
    warm, _, warm_took = call("GET", "/api/check-update")
    program.stop()
    program = Program(fresh("update-2"), {"MORVAT_UPSTREAMS_ORIGIN": f"http://127.0.0.1:{release.port}"})
    call("GET", "/api/jimeng/credit")  # one outside-call thread now waits idle, for the check itself
    program.no_threads(True)
    status, text, took = call("GET", "/api/check-update")
    program.no_threads(False)
    after, _, _ = call("GET", "/api/check-update")
    program.stop()
    release.close()
    print(f"update | with threads {warm} in {warm_took:.2f} s; the check on an idle thread, no thread for its "
          f"sources: {status} in {took:.2f} s {short(text)}; "
          f"after the window {after}")


def gateway_env(port, host="127.0.0.1"):
    return {"API_PROVIDER_GW_KEY": "gw-key-0123456789"}, [{
        "id": "gw", "name": "Gateway", "base_url": f"http://{host}:{port}/v1", "protocol": "openai",
        "enabled": True, "image_models": ["flux"], "chat_models": ["chat-1"]}]


def write_providers(folder, entries):
    (folder / "data").mkdir(parents=True, exist_ok=True)
    (folder / "data" / "api_providers.json").write_text(json.dumps(entries))


def case_chat_stream():
    folder = fresh("chat-stream")

    def chat(method, path, body):
        events = "".join(f"data: {json.dumps({'choices': [{'delta': {'content': w}}]})}\n\n" for w in ("你", "好"))
        return 200, "text/event-stream", (events + "data: [DONE]\n\n").encode()

    gateway = Fake(chat)
    env, entries = gateway_env(gateway.port)
    write_providers(folder, entries)
    program = Program(folder, env)
    call("GET", "/api/app-info")  # a pool worker now waits idle
    turn = {"message": "你好", "provider": "gw", "model": "chat-1"}
    user = {"x-user-id": "replay"}
    program.no_threads(True)
    status, text, took = call("POST", "/api/chat/stream", turn, user)
    program.no_threads(False)
    _, listing, _ = call("GET", "/api/conversations", headers=user)
    stored = len(json.loads(listing)["conversations"])
    ok, streamed, _ = call("POST", "/api/chat/stream", turn, user)
    program.stop()
    gateway.close()
    print(f"chat-stream | without a producer thread: {status} in {took:.2f} s {short(text)}; conversations "
          f"stored {stored}; with threads again: {ok}, {'done' if 'done' in streamed else short(streamed)}")


def case_login():
    folder = fresh("login")
    tool = folder / "dreamina"
    tool.write_text("#!/bin/sh\nif [ \"$1\" = login ]; then echo 'https://example.invalid/qr?code=1'; "
                    "exec sleep 600; fi\necho '{\"total_credit\": 1}'\n")
    tool.chmod(0o755)
    program = Program(folder, {"JIMENG_BIN": str(tool)})
    first, _, _ = call("POST", "/api/jimeng/login/start")
    program.no_threads(True)
    status, text, took = call("POST", "/api/jimeng/login/start")
    program.no_threads(False)
    _, state, _ = call("GET", "/api/jimeng/login/status")
    program.stop()
    print(f"login | first start {first}; second without a thread: {status} in {took:.2f} s {short(text)}; "
          f"then the status reads running={json.loads(state).get('running')}")


def case_lookup():
    folder = fresh("lookup")
    box = {}

    def images(method, path, body):
        box["program"].no_threads(False)  # the call arrived: the lookup is behind it
        return 200, "application/json", json.dumps({"data": [{"b64_json": base64.b64encode(png(64, 64)).decode()}]}).encode()

    gateway = Fake(images)
    env, entries = gateway_env(gateway.port, host=socket.gethostname())
    write_providers(folder, entries)
    program = box["program"] = Program(folder, env)
    call("GET", "/api/check-update")  # an outside-call thread now waits idle (no lookup of the gateway)
    program.no_threads(True)
    status, text, took = call("POST", "/api/online-image", {"prompt": "椅子", "provider_id": "gw", "model": "flux"})
    program.stop()
    gateway.close()
    print(f"lookup | gateway http://{socket.gethostname()}:…, no thread for the lookup: {status} in {took:.2f} s "
          f"{short(text)}")


PLAN = {"product_category": "chair", "overall_bbox": {"width": 0.5, "depth": 0.5, "height": 0.9},
        "overall_width_ratio": 0.56, "overall_height_ratio": 1.0, "overall_depth_ratio": 0.56,
        "silhouette": {"front": "upright"},
        "components": [
            {"name": "seat", "geometry_type": "rounded_box", "dimensions": {"width_m": 0.5, "depth_m": 0.5, "height_m": 0.05}, "position": [0, 0, 0.45]},
            {"name": "backrest", "geometry_type": "rounded_box", "dimensions": {"width_m": 0.5, "depth_m": 0.04, "height_m": 0.44}, "position": [0, 0.23, 0.68]},
            {"name": "front_leg_left", "geometry_type": "rounded_box", "dimensions": {"width_m": 0.04, "depth_m": 0.04, "height_m": 0.43}, "position": [-0.22, -0.22, 0.215]},
            {"name": "front_leg_right", "geometry_type": "rounded_box", "dimensions": {"width_m": 0.04, "depth_m": 0.04, "height_m": 0.43}, "position": [0.22, -0.22, 0.215]},
            {"name": "rear_leg_left", "geometry_type": "rounded_box", "dimensions": {"width_m": 0.04, "depth_m": 0.04, "height_m": 0.43}, "position": [-0.22, 0.22, 0.215]},
            {"name": "rear_leg_right", "geometry_type": "rounded_box", "dimensions": {"width_m": 0.04, "depth_m": 0.04, "height_m": 0.43}, "position": [0.22, 0.22, 0.215]}],
        "structural_centerline_graph": {"nodes": []}}
BASIC = {"product_category": "chair", "dimensions": {"w": 1}, "parts": ["seat"], "steps": ["a"], "blender_script": "import bpy"}


def case_comparison(runs=3):
    for run in range(runs):
        folder = fresh(f"comparison-{run}")
        put_reference(folder)
        (folder / "blender").mkdir()
        shutil.copy(ROOT / "blender" / "furniture_blender_build.py", folder / "blender")
        answers = iter([PLAN] + [BASIC] * 10)

        def chat(method, path, body):
            content = json.dumps(next(answers))
            return 200, "application/json", json.dumps(
                {"choices": [{"message": {"role": "assistant", "content": content}}]}).encode()

        model = Fake(chat)
        # The system's search path: Blender's Python finds its numpy (the glTF export) only there.
        program = Program(folder, {"GRSAI_BASE_URL": f"http://127.0.0.1:{model.port}", "GRSAI_API_KEY": "sk-test-0123456789",
                                   "GRSAI_MODEL": "gpt-g", "PATH": "/usr/bin:/bin"})
        _, text, _ = call("POST", "/api/3d-modeling/jobs", {"reference_image": "/assets/input/a.png", "quality": "fast"})
        task = json.loads(text)["task_id"]
        opened = None
        record = {}
        until = time.time() + 600
        while time.time() < until:
            _, text, _ = call("GET", "/api/3d-modeling/jobs/" + task)
            record = json.loads(text)
            if opened is None and record.get("status") == "QA":
                program.no_threads(True)
                opened = time.time()
            if opened is not None and time.time() - opened >= 2:
                program.no_threads(False)
            if record.get("status") in ("COMPLETED", "COMPLETED_WITH_FALLBACK", "FAILED", "CANCELLED"):
                break
            time.sleep(0.05)
        program.stop()
        model.close()
        result = record.get("result") or {}
        print(f"comparison {run + 1} | window {'opened at QA' if opened else 'never opened'}; job {record.get('status')} "
              f"{record.get('error') or ''} {record.get('fallback_reason') or ''}; glb {'kept' if result.get('glb_url') else 'none'}; comparison picture "
              f"{'made' if result.get('before_after_comparison_url') else 'not made'}")


CASES = {"stop-3d": case_stop_3d, "stop-burst": case_stop_burst, "update": case_update,
         "chat-stream": case_chat_stream, "login": case_login, "lookup": case_lookup, "comparison": case_comparison}

if __name__ == "__main__":
    try:
        for name in (os.environ.get("CASES") or " ".join(CASES)).split():
            try:
                CASES[name]()
            except Exception as e:  # one case's failure is its line, the others still run
                print(f"{name} | replay failed: {e}")
            for program in RUNNING:
                program.stop()
            RUNNING.clear()
    finally:
        if not os.environ.get("KEEP"):
            shutil.rmtree(WORK, ignore_errors=True)

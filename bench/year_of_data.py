#!/usr/bin/env python3
"""bench/year_of_data.py [program] [--scale 1,10,100] [--rows a,b,...] [--data DIR] [--runs N]

The program on a year of a heavy user's data (100x; 1x is a hundredth of it, 10x a tenth), written
in the formats the program itself writes: 5,000 canvases (one of 10,000 nodes), 50,000 asset-library
items in 200 categories, 100,000 generated pictures in assets/output with a 100,000-record
history.json, 20,000 prompts in 50 libraries, 2,000 conversations of 500 messages, 10,000 files in a
shared folder and in the upload tree, 500 RunningHub workflows, 1,000 favourites.

Each store is first seeded through the program's own routes (a canvas saved, a category and an item
added, a prompt library and prompt, a favourite, the shared folder registered, a conversation and
every workflow created), then the seeds are replicated at the scale with fresh ids, in the layout
the program wrote them; at the end the program folds the pictures into the asset library itself.
The library file without the fold's items is kept beside the data: the older data, as an earlier
version left it before its fold, on which a first start folds the pictures itself. The data is kept under
DIR/<scale>x (default /tmp/year-of-data) and reused by later runs; each run works on a copy
(documents copied, media hard-linked).

The Release program (default build/release/morvat) runs headless on port 3000 in a network
namespace of its own when `unshare -rn` can make one. Each row is timed RUNS times (default 3) and
the median printed, with the first request after the start apart where it differs, the bytes the
program wrote to storage per change (/proc/<pid>/io write_bytes) and its resident memory. Targets
hold for the 100x data on a quiet machine.

Rows: start, idle-rss, conversations-first, asset-get, asset-add, asset-rename, asset-move,
asset-delete, asset-batch, asset-reconcile, asset-reader, asset-new-picture, asset-writers,
asset-unused-change, asset-second-start, asset-older-data, writers-peak, first-asset,
first-canvas-assets, first-pictures, first-history, six-panels, panels-rss, canvas-assets,
canvas-assets-changed, img2img-assets, history-read, history-delete.
"""
import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

from bench_fakes import end_process, in_own_network, png

ROOT = pathlib.Path(__file__).resolve().parent.parent
PORT = 3000
BASE = f"http://127.0.0.1:{PORT}"
YEAR_MS = 365 * 24 * 3600 * 1000
USER = "ip-127.0.0.1"  # the conversation folder of a local request without x-user-id

MEMORY_ROWS = ("idle-rss", "panels-rss", "writers-peak")
ROWS = {
    # row: (figure, target in seconds or bytes, kind)
    "start": ("start to the first answer", 1.0),
    "idle-rss": ("idle RSS after the start", 300 << 20),
    "conversations-first": ("GET /api/conversations, first after a start", 1.0),
    "asset-get": ("GET /api/asset-library", 1.0),
    "asset-add": ("POST /api/asset-library/items (one), right after another change", 0.4),
    "asset-rename": ("PATCH /api/asset-library/items/{id} (rename)", 0.4),
    "asset-move": ("POST /api/asset-library/items/move (one)", 1.0),
    "asset-delete": ("POST /api/asset-library/items/delete (one)", 0.4),
    "asset-batch": ("POST /api/asset-library/items/batch (10)", 1.0),
    "asset-reconcile": ("POST /api/asset-library/reconcile, nothing new", 0.3),
    "asset-reader": ("GET /api/asset-library during an add: wait beyond a plain GET", None),
    "asset-new-picture": ("GET /api/asset-library after one new picture: bytes written", 8e6),
    "asset-writers": ("POST /api/asset-library/items among 4 writers and 3 readers (median)", 0.8),
    "asset-unused-change": ("the first change after 35 s unused (an add; a rename): the slower median", 0.5),
    "asset-second-start": ("GET /api/asset-library at the first answer of a second start", 0.5),
    "asset-older-data": ("GET /api/asset-library 1 s after the first answer of a first start on older data", 1.0),
    "writers-peak": ("the program's peak through a first start and the writers", 700 << 20),
    "first-asset": ("GET /api/asset-library, first after a first start", 1.0),
    "first-canvas-assets": ("GET /api/canvas-assets, first after a first start", 0.4),
    "first-pictures": ("GET /api/img2img-assets, first after a first start", 0.5),
    "first-history": ("GET /api/history, first after a first start", 0.25),
    "six-panels": ("six panels read at once after a second start", 1.5),
    "panels-rss": ("RSS after every panel was read once", 450 << 20),
    "canvas-assets": ("GET /api/canvas-assets", 0.3),
    "canvas-assets-changed": ("GET /api/canvas-assets after one canvas saved", 0.3),
    "img2img-assets": ("GET /api/img2img-assets (warm)", 0.5),
    "history-read": ("GET /api/history, first after a change", 0.2),
    "history-delete": ("POST /api/history/delete (one)", 0.3),
}


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("program", nargs="?", default=str(ROOT / "build/release/morvat"))
    parser.add_argument("--scale", default="1,10,100")
    parser.add_argument("--rows", default=",".join(ROWS))
    parser.add_argument("--data", default="/tmp/year-of-data")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    args.program = str(pathlib.Path(args.program).resolve())
    args.scales = [int(s) for s in args.scale.split(",") if s]
    args.rows = [r for r in args.rows.split(",") if r]
    unknown = [r for r in args.rows if r not in ROWS]
    if unknown:
        parser.error("unknown rows: " + ", ".join(unknown))
    return args


# ---- the program -------------------------------------------------------------------------------

def call(method, path, body=None, timeout=900):
    data = json.dumps(body, ensure_ascii=False).encode() if body is not None else None
    request = urllib.request.Request(BASE + path, data=data, method=method)
    request.add_header("Content-Type", "application/json")
    request.add_header("Origin", BASE)  # the routes that change files ask for the page's own origin
    try:
        with urllib.request.urlopen(request, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def ok(method, path, body=None):
    status, data = call(method, path, body)
    if status != 200:
        raise RuntimeError(f"{method} {path}: {status} {data[:300]!r}")
    return json.loads(data) if data else None


def timed(method, path, body=None):
    began = time.perf_counter()
    status, data = call(method, path, body)
    took = time.perf_counter() - began
    if status != 200:
        raise RuntimeError(f"{method} {path}: {status} {data[:300]!r}")
    return took, data


def proc_field(pid, name, field):
    for line in pathlib.Path(f"/proc/{pid}/{name}").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return -1


class Program:
    """The program in `folder` (program and data folder in one, as a development build keeps them)."""

    def __init__(self, program, folder):
        self.folder = folder
        environment = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        environment.update(HOME=str(folder / "home"), LOCALAPPDATA=str(folder / "appdata"))
        self.out = open(folder / "out.txt", "ab")
        began = time.perf_counter()
        self.process = subprocess.Popen([program], cwd=folder, env=environment, stdout=self.out,
                                        stderr=subprocess.STDOUT)
        self.pid = self.process.pid
        until = time.time() + 600
        while True:
            try:
                status, _ = call("GET", "/api/app-info", timeout=600)
                if status == 200:
                    break
            except OSError:
                pass
            if self.process.poll() is not None or time.time() > until:
                raise RuntimeError("the program did not serve: " + (folder / "out.txt").read_text(errors="replace"))
            time.sleep(0.002)
        self.start_seconds = time.perf_counter() - began

    def settle(self, quiet=1.0, deadline=300):
        """Waits until the process has used no CPU for `quiet` seconds; returns VmRSS in bytes."""
        until = time.time() + deadline
        last, since = self.cpu(), time.time()
        while time.time() < until:
            time.sleep(0.1)
            now = self.cpu()
            if now != last:
                last, since = now, time.time()
            elif time.time() - since >= quiet:
                break
        return proc_field(self.pid, "status", "VmRSS") * 1024

    def cpu(self):
        fields = pathlib.Path(f"/proc/{self.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    def written(self):
        return proc_field(self.pid, "io", "write_bytes")

    def memory(self):
        return proc_field(self.pid, "status", "VmHWM") * 1024, proc_field(self.pid, "status", "VmRSS") * 1024

    def stop(self):
        end_process(self.process, 60)
        self.out.close()


# ---- the data ------------------------------------------------------------------------------------

class Sizes:
    def __init__(self, scale):
        def of(year, least=1):
            return max(least, year * scale // 100)
        self.canvases = of(5000)
        self.big_nodes = of(10000, 20)
        self.asset_items = of(50000)
        self.asset_categories = of(200)
        self.pictures = of(100000)
        self.prompts = of(20000)
        self.prompt_libraries = of(50)
        self.conversations = of(2000)
        self.messages = 500
        self.shared_files = of(10000)
        self.uploads = of(10000)
        self.workflows = of(500)
        self.favourites = of(1000)
        self.inputs = of(1000)


def dump(doc, indent=2):
    return json.dumps(doc, indent=indent, ensure_ascii=False)


def picture(i):
    colour = bytes((i & 255, (i >> 8) & 255, (i >> 16) & 255))
    return png(8, 8, rows=lambda y: colour * 8)


def write_pictures(folder, prefix, count, now_ms):
    folder.mkdir(parents=True, exist_ok=True)
    names = []
    for i in range(count):
        name = f"{prefix}_{i:06d}.png"
        path = folder / name
        path.write_bytes(picture(i))
        t = (now_ms - YEAR_MS + (i + 1) * YEAR_MS // (count + 1)) / 1000
        os.utime(path, (t, t))
        names.append((name, t))
    return names


def make_data(program, target, scale):
    """Writes the data of `scale` into target/app (seeded through the program, then replicated)."""
    sizes = Sizes(scale)
    app = target / "app"
    shutil.rmtree(target, ignore_errors=True)
    (app / "static").mkdir(parents=True)
    (app / "static" / "img2img-lite.html").write_text("<p>start</p>")
    now_ms = int(time.time() * 1000)
    print(f"  {scale}x: pictures", flush=True)
    outputs = write_pictures(app / "assets/output", "gen", sizes.pictures, now_ms)
    write_pictures(app / "assets/input", "upload", sizes.inputs, now_ms)
    for i in range(sizes.uploads):
        folder = app / "assets/uploads" / f"p{i % 10}" / f"g{i // 10 % 10}"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"up_{i:06d}.png").write_bytes(picture(i))
    for i in range(sizes.shared_files):
        folder = app / "shared" / f"d{i % 100:02d}"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"shared_{i:06d}.png").write_bytes(picture(i))

    print(f"  {scale}x: seeds through the program", flush=True)
    running = Program(program, app)
    try:
        seed = seed_through_routes(sizes, outputs)
    finally:
        running.stop()

    print(f"  {scale}x: documents", flush=True)
    data = app / "data"
    write_canvases(data / "canvases", seed["canvas"], sizes, outputs, now_ms)
    write_asset_library(app, seed, sizes, outputs, now_ms)
    write_prompts(data / "prompt_libraries.json", sizes, now_ms)
    write_conversations(data / "conversations" / USER, seed["conversation"], sizes, now_ms)
    write_favourites(data / "img2img_assets_favorites.json", seed["favourite"], sizes, outputs)
    write_history(app / "history.json", sizes, outputs)

    print(f"  {scale}x: the program folds the pictures into the asset library", flush=True)
    running = Program(program, app)
    try:
        ok("POST", "/api/asset-library/reconcile", {})
    finally:
        running.stop()
    before_fold(app)
    shutil.rmtree(app / "appdata", ignore_errors=True)
    shutil.rmtree(app / "home", ignore_errors=True)
    (app / "out.txt").unlink(missing_ok=True)
    (target / "complete").write_text(json.dumps({"scale": scale, "made_at": now_ms, "folder": str(app)}))


def seed_through_routes(sizes, outputs):
    seed = {}
    canvas = ok("POST", "/api/canvases", {"title": "seed", "kind": "classic"})["canvas"]
    nodes = [canvas_node(i, outputs[i % len(outputs)][0], 1700000000000 + i) for i in range(4)]
    ok("PUT", f"/api/canvases/{canvas['id']}", {"title": "seed", "nodes": nodes, "connections": [],
                                               "viewport": {"x": 0, "y": 0, "scale": 1}})
    seed["canvas"] = canvas["id"]
    library = ok("POST", "/api/asset-library/categories", {"name": "种子", "type": "image"})["library"]
    category = next(c for c in library["libraries"][0]["categories"] if c["name"] == "种子")
    seed["asset_category"] = category["id"]
    seed["asset_item"] = ok("POST", "/api/asset-library/items", {"category_id": category["id"],
                                                                  "url": "/assets/output/" + outputs[0][0],
                                                                  "name": "种子"})["item"]
    ok("POST", "/api/prompt-libraries", {"name": "种子库"})
    seed["favourite"] = ok("POST", "/api/img2img-assets/favorite",
                           {"url": "/assets/output/" + outputs[0][0], "name": outputs[0][0],
                            "source": "output"})["tabs"]["favorite"][0]
    ok("POST", "/api/shared-folders", {"path": "shared", "name": "共享素材"})
    seed["conversation"] = ok("POST", "/api/conversations", {"title": "种子"})["conversation"]["id"]
    for i in range(sizes.workflows):
        wid = str(1900000000000 + i)
        ok("PUT", f"/api/runninghub/workflows/{wid}", {
            "workflowId": wid, "title": f"工作流 {i}", "description": "家具渲染",
            "fields": [{"nodeId": "6", "fieldName": "text", "fieldValue": "一把椅子"},
                       {"nodeId": "10", "fieldName": "image", "fieldValue": "chair.png"}],
            "workflowJson": {"6": {"class_type": "CLIPTextEncode", "inputs": {"text": "一把椅子"}},
                             "10": {"class_type": "LoadImage", "inputs": {"image": "chair.png"}}}})
    return seed


def canvas_node(i, picture_name, created_at):
    if i % 2 == 1:
        return {"id": f"n{i}", "type": "text", "title": f"说明 {i}", "x": i * 40, "y": 200, "width": 320,
                "height": 160, "text": "实木餐椅，胡桃色，弧形靠背", "created_at": created_at}
    return {"id": f"n{i}", "type": "image", "title": f"图 {i}", "x": i * 40, "y": 0, "width": 300, "height": 300,
            "url": f"/assets/output/{picture_name}", "natural_w": 1024, "natural_h": 1024,
            "created_at": created_at}


def write_canvases(folder, seed_id, sizes, outputs, now_ms):
    seed_doc = json.loads((folder / f"{seed_id}.json").read_text())
    (folder / f"{seed_id}.json").unlink()
    picture_at = 0
    for c in range(sizes.canvases):
        count = sizes.big_nodes if c == 0 else 22
        doc = dict(seed_doc)
        doc["id"] = f"{c:08x}{'0' * 24}"
        doc["title"] = f"画布 {c}"
        doc["kind"] = "smart" if c % 5 == 0 else "classic"
        doc["created_at"] = now_ms - YEAR_MS + c * (YEAR_MS // (sizes.canvases + 1))
        doc["updated_at"] = doc["created_at"] + 60000
        nodes = []
        for i in range(count):
            nodes.append(canvas_node(i, outputs[picture_at % len(outputs)][0], doc["created_at"] + i))
            picture_at += i % 2 == 0
        doc["nodes"] = nodes
        (folder / f"{doc['id']}.json").write_text(dump(doc))


def write_asset_library(app, seed, sizes, outputs, now_ms):
    path = app / "data" / "asset_library.json"
    doc = json.loads(path.read_text())
    library = doc["libraries"][0]
    seed_category = next(c for c in library["categories"] if c["id"] == seed["asset_category"])
    library["categories"].remove(seed_category)
    seed_item = seed["asset_item"]
    seed_copy = app / urllib.request.url2pathname(seed_item["url"].lstrip("/"))
    per_category = max(1, sizes.asset_items // sizes.asset_categories)
    made = 0
    for c in range(sizes.asset_categories):
        name = f"类别{c:03d}"
        folder = app / "assets" / "library" / name
        folder.mkdir(parents=True, exist_ok=True)
        category = dict(seed_category)
        category["id"] = made_category_id(c)
        category["name"] = name
        category["dir"] = name
        items = []
        for i in range(per_category):
            filename = f"lib_{made:012x}_素材{made}.png"
            (folder / filename).write_bytes(picture(10_000_000 + made))
            item = dict(seed_item)
            item["id"] = f"asset_{made:012x}"
            item["name"] = f"素材{made}"
            item["url"] = "/assets/library/" + urllib.request.pathname2url(f"{name}/{filename}")
            item["created_at"] = now_ms - made * 1000
            items.append(item)
            made += 1
        category["items"] = items
        library["categories"].append(category)
    seed_copy.unlink()
    doc["categories"] = library["categories"]
    path.write_text(dump(doc))


def made_category_id(c):
    return f"cat_{c:012x}"


def write_prompts(path, sizes, now_ms):
    doc = json.loads(path.read_text())
    seed_library = next(l for l in doc["libraries"] if not l.get("system"))
    doc["libraries"].remove(seed_library)
    per_library = max(1, sizes.prompts // sizes.prompt_libraries)
    for l in range(sizes.prompt_libraries):
        library = dict(seed_library)
        library["id"] = f"lib_{l:012x}"
        library["name"] = f"提示词库 {l}"
        library["items"] = [{"id": f"tpl_{l:06x}{i:06x}", "name": f"提示词 {i}", "category": "custom",
                             "scene": "客厅", "positive": f"一把胡桃木餐椅，弧形靠背，柔和的晨光，第 {i} 版",
                             "negative": "模糊，变形", "params": {}, "created_at": now_ms - i * 1000,
                             "updated_at": now_ms - i * 1000} for i in range(per_library)]
        doc["libraries"].append(library)
    doc["active_library_id"] = doc["libraries"][-1]["id"]
    path.write_text(dump(doc))


def write_conversations(folder, seed_id, sizes, now_ms):
    seed_doc = json.loads((folder / f"{seed_id}.json").read_text())
    (folder / f"{seed_id}.json").unlink()
    messages = []
    for m in range(sizes.messages):
        t = 1700000000000 + m * 1000
        if m % 2 == 0:
            messages.append({"id": f"{m:032x}", "role": "user", "content": f"这把椅子的靠背能再矮一点吗？第 {m} 问",
                             "created_at": t, "attachments": [], "mode": "chat"})
        else:
            messages.append({"id": f"{m:032x}", "role": "assistant",
                             "content": f"可以，把靠背降低五厘米，并保持弧度。第 {m} 答", "created_at": t,
                             "model": "chat-1", "raw_usage": None})
    template = dict(seed_doc)
    template["id"] = "CONVERSATION-ID"
    template["title"] = "CONVERSATION-TITLE"
    template["created_at"] = 1111111111111
    template["updated_at"] = 2222222222222
    template["messages"] = messages
    text = dump(template)
    for c in range(sizes.conversations):
        cid = f"{c:08x}{'c' * 24}"
        updated = now_ms - (sizes.conversations - c) * 60000
        (folder / f"{cid}.json").write_text(
            text.replace("CONVERSATION-ID", cid).replace("CONVERSATION-TITLE", f"椅子设计 {c}")
            .replace("1111111111111", str(updated - YEAR_MS // 2)).replace("2222222222222", str(updated)))


def write_favourites(path, seed, sizes, outputs):
    items = []
    for i in range(sizes.favourites):
        name = outputs[(i * 7) % len(outputs)][0]
        item = dict(seed)
        item.update(name=name, url="/assets/output/" + name, fingerprint="output:" + name,
                    created_at=seed["created_at"] - i * 1000, modified_at=seed["created_at"] - i * 1000)
        items.append(item)
    path.write_text(dump({"items": items}))


def write_history(path, sizes, outputs):
    records = []
    for name, t in reversed(outputs):  # newest first
        records.append({"prompt": "一把胡桃木餐椅，弧形靠背，柔和的晨光", "images": ["/assets/output/" + name],
                        "timestamp": t, "type": "online", "model": "flux", "provider_id": "gw",
                        "provider_name": "Gateway", "task_id": None, "request_id": None})
    path.write_text(dump(records, indent=4))


BEFORE_FOLD = "asset_library.before-fold.json"  # beside the made app folder, so runs do not copy it


def before_fold(made):
    """The asset library file of `made` as an earlier version left it before its fold of the results
    folder: the made file without the fold's items (the seeding start folded the pictures already, so
    the file written before the last fold holds them too). Made once, with the data or at its first use."""
    path = made.parent / BEFORE_FOLD
    if not path.exists():
        doc = json.loads((made / "data/asset_library.json").read_text())
        for categories in [doc.get("categories") or []] + [l.get("categories") or [] for l in doc["libraries"]]:
            for category in categories:
                category["items"] = [item for item in category.get("items") or []
                                     if item.get("source") != "legacy_output_scan"]
        written = path.with_suffix(".tmp")
        written.write_text(dump(doc))
        written.replace(path)
    return path


def copy_for_run(made, run, older=False):
    """A working copy: documents copied, media hard-linked; absolute paths moved to the copy. `older`:
    the data as an earlier version left it, the pictures not yet folded into the asset library."""
    shutil.rmtree(run, ignore_errors=True)
    run.mkdir(parents=True)
    for entry in made.iterdir():
        if entry.name in ("assets", "shared"):
            subprocess.run(["cp", "-al", str(entry), str(run / entry.name)], check=True)
        elif entry.is_dir():
            shutil.copytree(entry, run / entry.name, symlinks=True)
        else:
            shutil.copy2(entry, run / entry.name)
    if older:
        shutil.copy2(before_fold(made), run / "data/asset_library.json")
    for path in (run / "data").glob("*.json"):
        text = path.read_text()
        if str(made) in text:
            path.write_text(text.replace(str(made), str(run)))
    # The copy's own writeback (some 400 MB at 100x) would otherwise compete with the program's
    # saves for the disk during the first half minute; a user's data is on the disk already.
    os.sync()


# ---- the rows ------------------------------------------------------------------------------------

class Results:
    def __init__(self):
        self.rows = {}

    def put(self, row, median, first=None, written=None, note=""):
        self.rows[row] = {"median": median, "first": first, "written": written, "note": note}


def median_of(samples):
    return statistics.median(samples) if samples else None


FIRST_READS = {"first-asset": "/api/asset-library", "first-canvas-assets": "/api/canvas-assets",
               "first-pictures": "/api/img2img-assets", "first-history": "/api/history"}
SIX_PANELS = ["/api/asset-library", "/api/canvas-assets", "/api/img2img-assets", "/api/history",
              "/api/conversations", "/api/canvases"]


def measure_starts(args, made, run, results):
    starts, idle, firsts, panels_rss, six, second_reads, older_reads = [], [], [], [], [], [], []
    first_reads = {row: [] for row in FIRST_READS}
    wants_first = set(args.rows) & set(FIRST_READS)
    for _ in range(args.runs):
        copy_for_run(made, run)
        program = Program(args.program, run)
        try:
            starts.append(program.start_seconds)
            idle.append(program.settle(quiet=2.0))
            if "conversations-first" in args.rows:
                took, _ = timed("GET", "/api/conversations")
                firsts.append(took)
        finally:
            program.stop()
        if "asset-second-start" in args.rows:
            # A second start on the same data: the library asked the moment the program first answers.
            program = Program(args.program, run)
            try:
                second_reads.append(timed("GET", "/api/asset-library")[0])
            finally:
                program.stop()
        if wants_first or "panels-rss" in args.rows:
            # A user's first look at each panel, a second after the first answer of a first start.
            copy_for_run(made, run)
            program = Program(args.program, run)
            try:
                time.sleep(1.0)
                for row, path in FIRST_READS.items():
                    first_reads[row].append(timed("GET", path)[0])
                panels_rss.append(program.settle(quiet=2.0))
            finally:
                program.stop()
        if "six-panels" in args.rows:
            # A second start on the same data: six panels asked at once, 1 s after the first answer.
            program = Program(args.program, run)
            try:
                time.sleep(1.0)
                threads = [threading.Thread(target=timed, args=("GET", path)) for path in SIX_PANELS]
                began = time.perf_counter()
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                six.append(time.perf_counter() - began)
            finally:
                program.stop()
        if "asset-older-data" in args.rows:
            # A first start on older data, whose tidy-up folds the pictures: the library asked 1 s after
            # the first answer.
            copy_for_run(made, run, older=True)
            program = Program(args.program, run)
            try:
                time.sleep(1.0)
                older_reads.append(timed("GET", "/api/asset-library")[0])
            finally:
                program.stop()
    results.put("start", median_of(starts))
    if idle:
        results.put("idle-rss", median_of(idle), note="once no CPU was used for 2 s")
    if firsts:
        results.put("conversations-first", median_of(firsts))
    for row, samples in first_reads.items():
        if samples:
            results.put(row, median_of(samples))
    if panels_rss:
        results.put("panels-rss", median_of(panels_rss))
    if six:
        results.put("six-panels", median_of(six))
    if second_reads:
        results.put("asset-second-start", median_of(second_reads))
    if older_reads:
        results.put("asset-older-data", median_of(older_reads))


def measure_writers_peak(args, made, run, results):
    """The program's peak through a first start and the writers at once, sent at its first answer:
    on the made data and on the older data, whose start folds the pictures as well."""
    peaks, adds = {False: [], True: []}, {False: [], True: []}
    for _ in range(args.runs):
        for older in (False, True):
            copy_for_run(made, run, older)
            program = Program(args.program, run)
            try:
                adds[older].append(median_of(writers_at_once(run)[0]))
                program.settle()
                peaks[older].append(program.memory()[0])
            finally:
                program.stop()
    made_peak, older_peak = median_of(peaks[False]), median_of(peaks[True])
    results.put("writers-peak", max(made_peak, older_peak),
                note=f"the larger of the made data's {made_peak / 2**20:.0f} MB (the writers' median add "
                     f"{median_of(adds[False]) * 1000:.0f} ms) and the older data's {older_peak / 2**20:.0f} MB "
                     f"({median_of(adds[True]) * 1000:.0f} ms)")


def measure_session(args, made, run, results):
    copy_for_run(made, run)
    program = Program(args.program, run)
    wanted = set(args.rows)
    runs = args.runs
    try:
        program.settle()

        def series(method, path, body_of=lambda i: None, warm=False):
            first = timed(method, path, body_of(-1))[0] if warm else None
            samples, written, replies = [], [], []
            for i in range(runs):
                before = program.written()
                took, data = timed(method, path, body_of(i))
                written.append(program.written() - before)
                samples.append(took)
                replies.append(data)
            return first, samples, median_of(written), replies

        if wanted & {"asset-get", "asset-add", "asset-rename", "asset-move", "asset-delete", "asset-batch",
                     "asset-reconcile", "asset-reader"}:
            first, samples, _, replies = series("GET", "/api/asset-library")
            results.put("asset-get", median_of(samples), first=samples[0],
                        note=f"reply {len(replies[0]) / 1e6:.1f} MB")
            ours = made_categories(json.loads(replies[-1]))
            home, away = ours[0], ours[-1]
            pictures = sorted(os.listdir(run / "assets/output"))

            def add_body(i):
                return new_item(home, pictures, i, f"新素材 {i}")

            # The first add is the first change after the start; the timed ones each follow another.
            first, samples, written, replies = series("POST", "/api/asset-library/items", add_body, warm=True)
            added = [json.loads(r)["item"]["id"] for r in replies]
            results.put("asset-add", median_of(samples), first=first, written=written,
                        note="'first' is the first change after the start")
            _, samples, written, _ = series("PATCH", "/api/asset-library/items/" + added[0],
                                            lambda i: {"name": f"改名 {i}"})
            results.put("asset-rename", median_of(samples), written=written)
            _, samples, written, _ = series("POST", "/api/asset-library/items/move",
                                            lambda i: {"ids": [added[i % len(added)]], "target_category_id": away})
            results.put("asset-move", median_of(samples), written=written)
            _, samples, written, _ = series("POST", "/api/asset-library/items/delete",
                                            lambda i: {"ids": [added[i % len(added)]]})
            results.put("asset-delete", median_of(samples), written=written)
            _, samples, written, _ = series("POST", "/api/asset-library/items/batch", lambda i: {
                "category_id": home, "items": [{"url": "/assets/output/" + pictures[(i * 10 + k) % len(pictures)],
                                                "name": f"批量 {i}-{k}"} for k in range(10)]})
            results.put("asset-batch", median_of(samples), written=written)
            _, samples, written, _ = series("POST", "/api/asset-library/reconcile", lambda i: {})
            results.put("asset-reconcile", median_of(samples), written=written)
            if "asset-reader" in wanted:
                # One reader during each add, started at another moment of it each time; the longest
                # wait beyond a plain GET against what the save alone costs: writing and syncing a file
                # of the library's size.
                plain = results.rows["asset-get"]["median"]
                add = results.rows["asset-add"]["median"]
                save = save_alone(run / "data", (run / "data/asset_library.json").stat().st_size)
                waits = []
                for i in range(runs):
                    adder = threading.Thread(target=lambda i=i: timed("POST", "/api/asset-library/items",
                                                                      add_body(100 + i)))
                    reader = Reader(add * (i + 0.5) / runs)
                    adder.start()
                    reader.start()
                    adder.join()
                    reader.join()
                    waits.append(reader.took - plain)
                results.put("asset-reader", max(waits), first=save,
                            note=f"the longest of {len(waits)} readers; 'first' is the save alone "
                                 f"(write and sync of {(run / 'data/asset_library.json').stat().st_size / 1e6:.1f} MB); "
                                 f"the add {add * 1000:.0f} ms")

        if "asset-unused-change" in wanted:
            # The first change after the library was not used for 35 s (its document is let go after
            # 30 s without a session): an add, and a rename of it, each after 35 s without a request.
            home = made_category_id(0)
            pictures = sorted(os.listdir(run / "assets/output"))
            adds, renames = [], []
            for i in range(runs):
                time.sleep(35)
                took, data = timed("POST", "/api/asset-library/items", new_item(home, pictures, 200 + i, f"久置 {i}"))
                adds.append(took)
                time.sleep(35)
                renames.append(timed("PATCH", "/api/asset-library/items/" + json.loads(data)["item"]["id"],
                                     {"name": f"久置改名 {i}"})[0])
            after_start = results.rows.get("asset-add", {}).get("first")
            results.put("asset-unused-change", max(median_of(adds), median_of(renames)), first=after_start,
                        note=f"add {median_of(adds) * 1000:.0f} ms, rename {median_of(renames) * 1000:.0f} ms; "
                             "'first' is the first change after the start (asset-add's)")

        if "asset-new-picture" in wanted:
            written = []
            for i in range(runs):
                (run / f"assets/output/bench-new-{i}.png").write_bytes(png(8, 8))
                before = program.written()
                timed("GET", "/api/asset-library")
                written.append(program.written() - before)
            results.put("asset-new-picture", None, written=median_of(written))

        if "asset-writers" in wanted:
            adds, reads = writers_at_once(run)
            peak, _ = program.memory()
            results.put("asset-writers", median_of(adds),
                        note=f"readers' longest {max(reads) * 1000:.0f} ms, median {median_of(reads) * 1000:.0f} ms; "
                             f"program's peak so far {peak / 2**20:.0f} MB")

        if wanted & {"canvas-assets", "canvas-assets-changed"}:
            first, samples, _, replies = series("GET", "/api/canvas-assets", warm=True)
            results.put("canvas-assets", median_of(samples), first=first,
                        note=f"reply {len(replies[0]) / 1e6:.1f} MB")
            canvases = sorted((run / "data/canvases").iterdir())
            changed = []
            for i in range(runs):
                cid = canvases[(i + 1) * 7 % len(canvases)].stem
                doc = ok("GET", f"/api/canvases/{cid}")["canvas"]
                ok("PUT", f"/api/canvases/{cid}", {"title": doc["title"] + " 改", "nodes": doc["nodes"],
                                                   "connections": doc["connections"], "viewport": doc["viewport"],
                                                   "base_updated_at": doc["updated_at"]})
                changed.append(timed("GET", "/api/canvas-assets")[0])
            results.put("canvas-assets-changed", median_of(changed))

        if "img2img-assets" in wanted:
            first, samples, _, replies = series("GET", "/api/img2img-assets", warm=True)
            results.put("img2img-assets", median_of(samples), first=first,
                        note=f"reply {len(replies[0]) / 1e6:.1f} MB")

        if wanted & {"history-read", "history-delete"}:
            records = json.loads(timed("GET", "/api/history")[1])
            deletes, reads, written = [], [], []
            for i in range(runs):
                stamp = records[(i + 1) * 11 % len(records)]["timestamp"]
                before = program.written()
                took, data = timed("POST", "/api/history/delete", {"timestamp": stamp})
                if not json.loads(data).get("success"):
                    raise RuntimeError(f"history delete: {data[:200]!r}")
                written.append(program.written() - before)
                deletes.append(took)
                reads.append(timed("GET", "/api/history")[0])
            results.put("history-delete", median_of(deletes), written=median_of(written))
            results.put("history-read", median_of(reads))
        peak, resident = program.memory()
        results.put("memory", None, note=f"peak {peak / 2**20:.0f} MB, resident at the end {resident / 2**20:.0f} MB")
    finally:
        program.stop()


def made_categories(reply):
    """The ids of the made categories of the active library in a GET /api/asset-library reply."""
    doc = reply["library"]
    library = next(l for l in doc["libraries"] if l["id"] == doc["active_library_id"])
    return [c["id"] for c in library["categories"] if c["id"].startswith("cat_")]


def new_item(category, pictures, i, name):
    """The body of an add of the i-th of the results folder's `pictures` to `category`."""
    return {"category_id": category, "url": "/assets/output/" + pictures[i % len(pictures)], "name": name}


def writers_at_once(run):
    """Four writers of five adds each beside three readers: the adds' and the reads' seconds."""
    home = made_category_id(0)
    pictures = sorted(os.listdir(run / "assets/output"))
    adds, reads, stop = [], [], threading.Event()
    lock = threading.Lock()

    def writer(w):
        for k in range(5):
            took, _ = timed("POST", "/api/asset-library/items", new_item(home, pictures, w * 5 + k, f"并发 {w}-{k}"))
            with lock:
                adds.append(took)

    def reader():
        while not stop.is_set():
            took, _ = timed("GET", "/api/asset-library")
            with lock:
                reads.append(took)

    writers = [threading.Thread(target=writer, args=(w,)) for w in range(4)]
    readers = [threading.Thread(target=reader) for _ in range(3)]
    for t in readers + writers:
        t.start()
    for t in writers:
        t.join()
    stop.set()
    for t in readers:
        t.join()
    return adds, reads


class Reader(threading.Thread):
    """GET /api/asset-library sent `after` seconds from its start."""

    def __init__(self, after):
        super().__init__()
        self.after, self.took = after, None

    def run(self):
        time.sleep(self.after)
        self.took = timed("GET", "/api/asset-library")[0]


def save_alone(folder, size):
    """Seconds to write `size` bytes to a new file, sync it, rename it into place and sync the folder."""
    samples = []
    block = os.urandom(1 << 20)
    for _ in range(3):
        path, final = folder / ".bench-save.tmp", folder / ".bench-save"
        began = time.perf_counter()
        with open(path, "wb") as f:
            left = size
            while left > 0:
                left -= f.write(block[:min(left, len(block))])
            f.flush()
            os.fsync(f.fileno())
        os.rename(path, final)
        fd = os.open(folder, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
        samples.append(time.perf_counter() - began)
        final.unlink()
    return statistics.median(samples)


def shown(row, value):
    if value is None:
        return "-"
    if row in MEMORY_ROWS:
        return f"{value / 2**20:.0f} MB"
    return f"{value * 1000:.0f} ms" if value >= 0.0095 or value <= -0.0095 else f"{value * 1000:.1f} ms"


def met(row, value, results):
    target = ROWS[row][1]
    if row == "asset-new-picture":
        value = results.rows[row]["written"]
    if value is None:
        return ""
    if row == "asset-reader":
        save = results.rows["asset-reader"]["first"]
        return "met" if value <= save + 0.02 else "not met"
    if row == "asset-unused-change" and results.rows[row]["first"] is not None:
        value = max(value, results.rows[row]["first"])
    return "met" if value < target else "not met"


def target_text(row):
    target = ROWS[row][1]
    if row in MEMORY_ROWS:
        return f"< {target >> 20} MB"
    if row == "asset-unused-change":
        return f"< {target * 1000:.0f} ms, the first after the start too"
    if row == "asset-new-picture":
        return f"< {target / 1e6:.0f} MB"
    if row == "asset-reader":
        return "<= the save alone (+20 ms)"
    return f"< {target * 1000:.0f} ms"


def report(scale, results, rows):
    print(f"\n{scale}x | figure | target | median | first | written per change | met | note", flush=True)
    for row in rows:
        found = results.rows.get(row)
        if not found:
            continue
        written = found["written"]
        print(f"{scale}x | {ROWS[row][0]} | {target_text(row)} | {shown(row, found['median'])} | "
              f"{shown(row, found['first'])} | {'-' if written is None else f'{written / 1e6:.1f} MB'} | "
              f"{met(row, found['median'], results)} | {found['note']}", flush=True)
    if "memory" in results.rows:
        print(f"{scale}x | memory | | | | | | {results.rows['memory']['note']}", flush=True)


def main():
    args = parse_args()
    in_own_network(__file__, sys.argv[1:])
    data = pathlib.Path(args.data)
    print(f"program {args.program}; data {data}; load average {os.getloadavg()[0]:.1f}", flush=True)
    for scale in args.scales:
        target = data / f"{scale}x"
        if not (target / "complete").exists():
            print(f"making the {scale}x data in {target}", flush=True)
            began = time.time()
            make_data(args.program, target, scale)
            print(f"  made in {time.time() - began:.0f} s", flush=True)
        made = target / "app"
        run = data / f"{scale}x-run"
        results = Results()
        try:
            if set(args.rows) & ({"start", "idle-rss", "conversations-first", "six-panels", "panels-rss",
                                  "asset-second-start", "asset-older-data"} | set(FIRST_READS)):
                measure_starts(args, made, run, results)
            if "writers-peak" in args.rows:
                measure_writers_peak(args, made, run, results)
            measure_session(args, made, run, results)
        finally:
            shutil.rmtree(run, ignore_errors=True)
        report(scale, results, args.rows)


if __name__ == "__main__":
    main()

"""The Python peer of bench/compare_json.sh: the same canvas and upload routes on FastAPI and
uvicorn, reading and writing with Python's json module. Run: python3 compare_json_peer.py PORT DIR"""
import json
import os
import sys
import time

import uvicorn
from fastapi import FastAPI, HTTPException, Request
from fastapi.responses import JSONResponse
from pydantic import BaseModel

port, root = int(sys.argv[1]), sys.argv[2]
canvases = os.path.join(root, "canvases")
os.makedirs(canvases, exist_ok=True)
app = FastAPI()


def path_of(canvas_id):
    return os.path.join(canvases, canvas_id + ".json")


def write(doc):
    tmp = path_of(doc["id"]) + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False, indent=2)
    os.replace(tmp, path_of(doc["id"]))


@app.post("/api/canvases")
async def create(request: Request):
    body = json.loads(await request.body())
    now = int(time.time() * 1000)
    doc = {"id": "c%d" % time.monotonic_ns(), "title": body.get("title", ""), "icon": "layers", "kind": "classic",
           "created_at": now, "updated_at": now, "nodes": [], "connections": [], "viewport": {"x": 0, "y": 0, "scale": 1},
           "logs": [], "settings": {}}
    write(doc)
    return JSONResponse({"canvas": doc})


@app.get("/api/canvases")
async def list_canvases():
    out = []
    for name in sorted(os.listdir(canvases)):
        if name.endswith(".json"):
            with open(os.path.join(canvases, name), encoding="utf-8") as f:
                doc = json.load(f)
            out.append({"id": doc["id"], "title": doc["title"], "icon": doc["icon"], "kind": doc["kind"],
                        "updated_at": doc["updated_at"], "node_count": len(doc["nodes"])})
    out.sort(key=lambda c: c["updated_at"], reverse=True)
    return JSONResponse({"canvases": out})


@app.get("/api/canvases/{canvas_id}")
async def get_canvas(canvas_id: str):
    try:
        with open(path_of(canvas_id), encoding="utf-8") as f:
            return JSONResponse({"canvas": json.load(f)})
    except FileNotFoundError:
        raise HTTPException(404, "画布不存在")


@app.put("/api/canvases/{canvas_id}")
async def save_canvas(canvas_id: str, request: Request):
    body = json.loads(await request.body())
    with open(path_of(canvas_id), encoding="utf-8") as f:
        doc = json.load(f)
    if body.get("base_updated_at", 0) and body["base_updated_at"] < doc["updated_at"]:
        raise HTTPException(409, "stale")
    for key in ("title", "icon", "nodes", "connections", "viewport", "logs", "settings"):
        if key in body:
            doc[key] = body[key]
    doc["updated_at"] = int(time.time() * 1000)
    write(doc)
    return JSONResponse({"canvas": doc})


class Base64Upload(BaseModel):
    data: str = ""
    name: str = ""
    content_type: str = ""


@app.post("/api/ai/upload-base64")
async def upload_base64(body: Base64Upload):
    return {"ok": True, "size": len(body.data)}


uvicorn.run(app, host="127.0.0.1", port=port, log_level="warning")

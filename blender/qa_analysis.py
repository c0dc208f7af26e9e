"""Geometry check of a finished furniture model.

Run as: blender --background <model.blend> --python qa_analysis.py
It measures the opened scene on world-space bounding boxes of whole objects (X width, Y depth,
Z height, metres), compares them with the plan's expected measurements and writes one JSON report
to OUT_PATH. It reads the scene only and never saves the .blend. Prints QA_PLATFORMS_EXCLUDED
<names> when render-assist platforms were left out, then QA_ANALYSIS_OK.
The expected measurements arrive as base64 of their UTF-8 JSON, so plan texts stay data.
"""
import base64
import json

import bpy
from mathutils import Vector

EXPECTED = json.loads(base64.b64decode("__EXPECTED_JSON__").decode("utf-8"))
OUT_PATH = r"__ANALYSIS_OUTPUT_PATH__"

GAP_THRESHOLD = 0.06
GEOMETRIC_TYPES = {"MESH", "CURVE", "SURFACE", "META"}
PLATFORM_WORDS = ("ground", "floor", "backdrop", "stage")
PLATFORM_MAX_HEIGHT = 0.12
PLATFORM_AREA_FACTOR = 2.0
MIN_LIFT = 0.08
LIFT_SHARE = 0.12
SUPPORT_OVERLAP = 0.001
SUPPORT_REACH = 0.005
PROPORTION_PASS_PCT = 8.0
SILHOUETTE_PASS_PCT = 5.0
MAX_OBJECT_NAMES = 60
MAX_MATERIAL_NAMES = 40


def _say(line):
    print(line, flush=True)


def _number(value):
    """A JSON number as float; None for anything else (booleans included)."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    return float(value)


def _world_box(obj):
    corners = [obj.matrix_world @ Vector(corner) for corner in obj.bound_box]
    return (
        min(c.x for c in corners), min(c.y for c in corners), min(c.z for c in corners),
        max(c.x for c in corners), max(c.y for c in corners), max(c.z for c in corners),
    )


def _union(boxes):
    if not boxes:
        return None
    return (
        min(b[0] for b in boxes), min(b[1] for b in boxes), min(b[2] for b in boxes),
        max(b[3] for b in boxes), max(b[4] for b in boxes), max(b[5] for b in boxes),
    )


def _extents(box):
    if box is None:
        return 0.0, 0.0, 0.0
    return box[3] - box[0], box[4] - box[1], box[5] - box[2]


def _size_record(box):
    w, d, h = _extents(box)
    return {"width": round(w, 4), "depth": round(d, 4), "height": round(h, 4)}


def _is_platform(index, candidates, boxes):
    if len(candidates) < 2:
        return False
    box = boxes[index]
    if box[5] - box[2] > PLATFORM_MAX_HEIGHT:
        return False
    others = [b for i, b in enumerate(boxes) if i != index]
    others_area = max(
        (max(b[3] for b in others) - min(b[0] for b in others)) * (max(b[4] for b in others) - min(b[1] for b in others)),
        1e-6,
    )
    own_area = (box[3] - box[0]) * (box[4] - box[1])
    name = candidates[index].name.lower()
    return any(word in name for word in PLATFORM_WORDS) or own_area >= PLATFORM_AREA_FACTOR * others_area


def _has_material(obj):
    slots = obj.material_slots
    return len(slots) > 0 and any(slot.material is not None for slot in slots)


def _errors(actual, targets, lower_bound):
    errors = {}
    for key, target in targets.items():
        value = actual.get(key)
        target = _number(target) or 0.0
        if value is not None and target > lower_bound:
            errors[key] = round(abs(value - target) / target * 100.0, 1)
    return errors


def _touch(a, b):
    for axis in range(3):
        gap = max(a[axis] - b[axis + 3], b[axis] - a[axis + 3])
        if gap > GAP_THRESHOLD:
            return False
    return True


def _matching(objects, component):
    name = component.lower()
    found = [obj for obj in objects if obj.name.lower() == name]
    if not found and name.endswith("_legs"):
        part = name.split("_")[0]
        found = [obj for obj in objects if part in obj.name.lower() and "leg" in obj.name.lower()]
    return found


def _present(objects, required):
    wanted = required.replace("_", " ").lower()
    names = [obj.name.replace("_", " ").lower() for obj in objects]
    if any(wanted in name for name in names):
        return True
    if required.lower().endswith("_legs"):
        part = required.lower().split("_")[0]
        return any(part in name and "leg" in name for name in names)
    return False


def main():
    scene = bpy.context.scene
    candidates = [obj for obj in scene.objects if obj.type in GEOMETRIC_TYPES and obj.bound_box]
    boxes = [_world_box(obj) for obj in candidates]
    platform = [_is_platform(i, candidates, boxes) for i in range(len(candidates))]
    excluded = sorted(obj.name for obj, is_platform in zip(candidates, platform) if is_platform)
    if excluded:
        _say("QA_PLATFORMS_EXCLUDED " + ",".join(excluded))
    kept = [(obj, box) for obj, box, is_platform in zip(candidates, boxes, platform) if not is_platform]
    objects = [obj for obj, _ in kept]
    kept_boxes = [box for _, box in kept]
    meshes = [obj for obj in objects if obj.type == "MESH"]

    width, depth, height = _extents(_union(kept_boxes))

    faces = sum(len(obj.data.polygons) for obj in meshes)
    if faces > 0:
        ratio = sum(len(obj.data.polygons) for obj in meshes if _has_material(obj)) / faces
    elif objects:
        ratio = sum(1 for obj in objects if _has_material(obj)) / len(objects)
    else:
        ratio = 0.0
    materials = sorted({slot.material.name for obj in objects for slot in obj.material_slots if slot.material})

    actual_sizes = {"overall_width": round(width, 4), "overall_depth": round(depth, 4), "overall_height": round(height, 4)}
    proportion_errors = {}
    for key, expected in EXPECTED.items():
        if key not in actual_sizes:
            continue
        expected = _number(expected)
        if actual_sizes[key] != 0 and expected is not None and expected > 1e-4:
            proportion_errors[key] = round(abs(actual_sizes[key] - expected) / expected * 100.0, 1)

    disconnected = []
    if len(kept_boxes) >= 2:
        for i, box in enumerate(kept_boxes):
            if not any(_touch(box, other) for j, other in enumerate(kept_boxes) if j != i):
                disconnected.append(objects[i].name)

    floating = []
    if kept_boxes:
        base = min(b[2] for b in kept_boxes)
        top = max(b[5] for b in kept_boxes)
        lift = max(MIN_LIFT, (top - base) * LIFT_SHARE)
        for i, box in enumerate(kept_boxes):
            if box[2] - base <= lift:
                continue
            supported = False
            for j, other in enumerate(kept_boxes):
                if j == i:
                    continue
                overlap_x = min(box[3], other[3]) - max(box[0], other[0])
                overlap_y = min(box[4], other[4]) - max(box[1], other[1])
                if (overlap_x > SUPPORT_OVERLAP and overlap_y > SUPPORT_OVERLAP
                        and other[5] >= box[2] - SUPPORT_REACH and other[2] < box[2]):
                    supported = True
                    break
            if not supported:
                floating.append(objects[i].name)

    actual_ratios = {}
    if width > 0 and height > 0:
        actual_ratios["overall_width_height"] = round(width / height, 4)
    if depth > 0 and height > 0:
        actual_ratios["overall_depth_height"] = round(depth / height, 4)
    if width > 0 and depth > 0:
        actual_ratios["overall_width_depth"] = round(width / depth, 4)
    ratio_targets = EXPECTED.get("ratio_targets") or {}
    silhouette_targets = EXPECTED.get("silhouette_targets") or {}
    ratio_errors = _errors(actual_ratios, ratio_targets, 1e-6)
    silhouette_errors = _errors(actual_ratios, silhouette_targets, 1e-6)

    component_boxes = {}
    for component in EXPECTED.get("component_names") or []:
        component = str(component)
        found = _matching(objects, component)
        if found:
            component_boxes[component] = {
                "object_names": [obj.name for obj in found],
                "bbox_m": _size_record(_union([_world_box(obj) for obj in found])),
            }

    missing = [str(r) for r in EXPECTED.get("required_components") or [] if not _present(objects, str(r))]

    proportion_ok = all(v <= PROPORTION_PASS_PCT for v in list(proportion_errors.values()) + list(ratio_errors.values()))
    if not silhouette_targets:
        silhouette_status = "UNVERIFIED"
    elif all(v <= SILHOUETTE_PASS_PCT for v in silhouette_errors.values()):
        silhouette_status = "PASS"
    else:
        silhouette_status = "FAIL"

    report = {
        "object_count": len(scene.objects),
        "geometry_count": len(objects),
        "mesh_count": len(meshes),
        "curve_count": sum(1 for obj in objects if obj.type == "CURVE"),
        "mesh_names": [obj.name for obj in objects][:MAX_OBJECT_NAMES],
        "materials": materials[:MAX_MATERIAL_NAMES],
        "material_faces_ratio": round(ratio, 3),
        "objects_without_material": sum(1 for obj in meshes if not _has_material(obj)),
        "bbox_m": {"width": round(width, 4), "depth": round(depth, 4), "height": round(height, 4)},
        "expected_m": EXPECTED,
        "proportion_error_pct": proportion_errors,
        "actual_ratios": actual_ratios,
        "ratio_error_pct": ratio_errors,
        "silhouette_error_pct": silhouette_errors,
        "component_bboxes": component_boxes,
        "geometry_proportion_status": "PASS" if proportion_ok else "FAIL",
        "silhouette_status": silhouette_status,
        "missing_required_components": missing,
        "disconnected_parts": disconnected,
        "floating_objects": floating,
    }
    with open(OUT_PATH, "w", encoding="utf-8") as out:
        json.dump(report, out, indent=2, ensure_ascii=False)
    _say("QA_ANALYSIS_OK")


main()

"""Studio preview of a finished furniture model.

Run as: blender --background <model.blend> --python render_preview.py
It renders one still picture of the opened model with a fixed studio setup (seamless light
backdrop with a caught ground shadow, three soft area lights, a three-quarter view framed on the
model) and writes it to OUTPUT_PATH. It changes only Blender's copy in memory and never saves
the .blend. In white-model mode every material is replaced by one neutral grey.
Prints PREVIEW_PLATFORM_REMOVED <name> per removed platform slab, then PREVIEW_RENDER_OK, or
PREVIEW_RENDER_SKIPPED when there is nothing to frame.
"""
import math

import bmesh
import bpy
from mathutils import Vector

SAMPLES = __SAMPLES__
RESOLUTION = __RESOLUTION__
WHITE_MODEL = __WHITE_MODEL__
OUTPUT_PATH = r"__OUTPUT_PATH__"

GEOMETRIC_TYPES = {"MESH", "CURVE", "SURFACE", "META"}
PLATFORM_WORDS = ("ground", "floor", "backdrop", "stage")
PLATFORM_MAX_HEIGHT = 0.12
PLATFORM_AREA_FACTOR = 2.0
WHITE_MATERIAL_NAME = "__MORVAT_WHITE_MODEL__"
WHITE = (0.78, 0.78, 0.78, 1.0)


def _say(line):
    print(line, flush=True)


def _world_box(obj):
    corners = [obj.matrix_world @ Vector(corner) for corner in obj.bound_box]
    return (
        min(c.x for c in corners), min(c.y for c in corners), min(c.z for c in corners),
        max(c.x for c in corners), max(c.y for c in corners), max(c.z for c in corners),
    )


def _scene_bbox(objects):
    """The world-space box (min x, y, z, max x, y, z) over the objects, or None."""
    boxes = [_world_box(obj) for obj in objects if obj.bound_box]
    if not boxes:
        return None
    return (
        min(b[0] for b in boxes), min(b[1] for b in boxes), min(b[2] for b in boxes),
        max(b[3] for b in boxes), max(b[4] for b in boxes), max(b[5] for b in boxes),
    )


def _platform_names(scene):
    boxes = {obj.name: _world_box(obj) for obj in scene.objects if obj.type == "MESH" and obj.bound_box}
    platforms = set()
    for name, box in boxes.items():
        others = [b for other, b in boxes.items() if other != name]
        if not others:
            continue
        hinted = any(word in name.lower() for word in PLATFORM_WORDS)
        thin = box[5] - box[2] <= PLATFORM_MAX_HEIGHT
        others_area = max(
            (max(b[3] for b in others) - min(b[0] for b in others))
            * (max(b[4] for b in others) - min(b[1] for b in others)),
            1e-6,
        )
        own_area = (box[3] - box[0]) * (box[4] - box[1])
        if thin and (hinted or own_area >= PLATFORM_AREA_FACTOR * others_area):
            platforms.add(name)
    return platforms


def _white_material():
    material = bpy.data.materials.get(WHITE_MATERIAL_NAME) or bpy.data.materials.new(WHITE_MATERIAL_NAME)
    material.diffuse_color = WHITE
    material.use_nodes = True
    if material.node_tree is not None:
        for node in material.node_tree.nodes:
            if node.type == "BSDF_PRINCIPLED":
                node.inputs["Base Color"].default_value = WHITE
                node.inputs["Roughness"].default_value = 0.78
                break
    return material


def _add_area_light(scene, name, location, size, power, rotation_degrees):
    light = bpy.data.lights.new(name, type="AREA")
    light.energy = power
    light.size = size
    obj = bpy.data.objects.new(name, light)
    scene.collection.objects.link(obj)
    obj.location = location
    obj.rotation_euler = tuple(math.radians(a) for a in rotation_degrees)
    return obj


def _set_world(scene):
    world = scene.world
    if world is None:
        world = bpy.data.worlds.new("PreviewWorld")
        scene.world = world
    try:
        world.use_nodes = True
    except (AttributeError, TypeError):
        pass
    if world.node_tree is None:
        return
    nodes = world.node_tree.nodes
    background = next((n for n in nodes if n.type == "BACKGROUND"), None)
    if background is None:
        background = nodes.new("ShaderNodeBackground")
        output = next((n for n in nodes if n.type == "OUTPUT_WORLD"), None) or nodes.new("ShaderNodeOutputWorld")
        world.node_tree.links.new(background.outputs[0], output.inputs[0])
    background.inputs["Color"].default_value = (0.972, 0.976, 0.980, 1.0)
    background.inputs["Strength"].default_value = 1.0


def main():
    scene = bpy.context.scene

    platforms = _platform_names(scene)
    for obj in list(scene.objects):
        if obj.type == "MESH" and obj.name in platforms:
            _say("PREVIEW_PLATFORM_REMOVED " + obj.name)
            bpy.data.objects.remove(obj, do_unlink=True)

    if WHITE_MODEL:
        material = _white_material()
        for obj in scene.objects:
            if obj.type in GEOMETRIC_TYPES and obj.data is not None and hasattr(obj.data, "materials"):
                obj.data.materials.clear()
                obj.data.materials.append(material)

    box = _scene_bbox([obj for obj in scene.objects if obj.type in GEOMETRIC_TYPES])
    if box is None:
        _say("PREVIEW_RENDER_SKIPPED: no measurable mesh geometry")
        return
    center = Vector(((box[0] + box[3]) / 2, (box[1] + box[4]) / 2, (box[2] + box[5]) / 2))
    size = (box[3] - box[0], box[4] - box[1], box[5] - box[2])
    max_dim = max(size) or 1.0
    target = Vector((center.x, center.y, box[2] + 0.45 * size[2]))

    for obj in list(scene.objects):
        if obj.type in {"CAMERA", "LIGHT"}:
            bpy.data.objects.remove(obj, do_unlink=True)

    if hasattr(scene, "compositing_node_group"):
        scene.compositing_node_group = None
    else:
        scene.use_nodes = False
    scene.render.film_transparent = False
    _set_world(scene)

    mesh = bpy.data.meshes.new("PreviewBackdrop")
    grid = bmesh.new()
    bmesh.ops.create_grid(grid, x_segments=1, y_segments=1, size=max(6.0 * max_dim, 6.0))
    grid.to_mesh(mesh)
    grid.free()
    backdrop = bpy.data.objects.new("PreviewBackdrop", mesh)
    scene.collection.objects.link(backdrop)
    backdrop.location = (center.x, center.y, box[2] - 0.002)
    backdrop.is_shadow_catcher = True

    azimuth, elevation = math.radians(32.0), math.radians(16.0)
    distance = max(2.15 * max_dim, max_dim + 1.1)
    direction = Vector((
        math.sin(azimuth) * math.cos(elevation),
        -math.cos(azimuth) * math.cos(elevation),
        math.sin(elevation),
    ))
    camera_data = bpy.data.cameras.new("PreviewCamera")
    camera_data.lens = 50.0
    camera_data.clip_end = max(100.0, 10.0 * distance)
    camera = bpy.data.objects.new("PreviewCamera", camera_data)
    scene.collection.objects.link(camera)
    camera.location = target + direction * distance
    camera.rotation_euler = (target - camera.location).to_track_quat("-Z", "Y").to_euler()
    scene.camera = camera

    s = max(max_dim, 0.6)
    power = max(180.0, 320.0 * s)
    key_size = 1.6 * s
    _add_area_light(scene, "StudioKey", target + Vector((1.35 * s, -1.9 * s, 1.55 * s)), key_size, power, (38, 0, -35))
    _add_area_light(scene, "StudioFill", target + Vector((-1.9 * s, -1.15 * s, 0.9 * s)), 1.35 * key_size,
                    0.32 * power, (64, 0, 55))
    _add_area_light(scene, "StudioRim", target + Vector((-0.7 * s, 2.05 * s, 1.5 * s)), 0.9 * key_size,
                    0.5 * power, (140, 0, 10))

    scene.render.engine = "CYCLES"
    scene.cycles.device = "CPU"
    scene.cycles.use_denoising = False
    scene.cycles.samples = SAMPLES
    scene.render.resolution_x = RESOLUTION
    scene.render.resolution_y = RESOLUTION
    scene.render.resolution_percentage = 100
    scene.render.image_settings.file_format = "PNG"
    scene.render.image_settings.color_mode = "RGB"
    scene.view_settings.view_transform = "Standard"

    scene.render.filepath = OUTPUT_PATH
    bpy.ops.render.render(write_still=True)
    _say("PREVIEW_RENDER_OK")


main()

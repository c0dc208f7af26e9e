"""Mesh builders for the furniture build scripts (Blender 3.4+, Python 3.10+).

Every generated build script imports this module from its own folder and calls its functions by
name with numbers taken from a furniture geometry plan:

- Units are metres; the axes are the plan's: x left to right, y front to back, z up, floor z = 0.
- `position` is the centre of the part's box; `rotation` is an XYZ Euler rotation in degrees
  (the planning request gives metres and names no angle unit: a tilt such as 10 read as radians
  would spin the part, while a radian value read as degrees stays near upright). Both are set on
  the object, never baked into the mesh.
- Box-like builders keep the planned extents: bevels cut inside the box, nothing shrinks it; a
  cushion is domed inside its box; a sculpted backrest curves within its depth.
- The tapered leg is a frustum from its start point to its end point; rails and armrests sweep
  their section along the points as a mesh.
- Every builder returns a MESH object named by the id it is given (Blender cuts names to 63 bytes
  and adds ".001" to a duplicate).
- `mirror_component` reflects a copy across x = 0 with the scale applied and normals recomputed.
- `export_glb` writes binary glTF, +Y up, modifiers applied, Draco compression off.
"""

import math

import bmesh
import bpy
from mathutils import Matrix, Vector

_MIN_SIZE = 1e-4          # no part collapses to a flat or empty mesh
_BEVEL_SEGMENTS = 3       # bounded: many parts, small bevels
_SECTION_SEGMENTS = 12    # round sections and frustums
_ROUND_SHAPES = {"ROUND", "CIRCULAR", "OVAL", "ELLIPTICAL", "ELLIPSE"}


def _number(value, default=0.0):
    try:
        number = float(value)
    except (TypeError, ValueError):
        return default
    return number if math.isfinite(number) else default


def _triple(values, default=0.0):
    try:
        values = [] if isinstance(values, (str, bytes, dict)) else list(values)
    except TypeError:
        values = []
    values = (values + [default, default, default])[:3]
    return [_number(v, default) for v in values]


def _extent(value):
    return max(abs(_number(value, 0.1)), _MIN_SIZE)


def _new_object(name, bm):
    mesh = bpy.data.meshes.new(str(name))
    bm.normal_update()
    bm.to_mesh(mesh)
    bm.free()
    mesh.update()
    obj = bpy.data.objects.new(str(name), mesh)
    bpy.context.scene.collection.objects.link(obj)
    return obj


def _place(obj, position, rotation=None):
    obj.location = Vector(_triple(position))
    obj.rotation_mode = 'XYZ'
    if rotation is not None:
        obj.rotation_euler = [math.radians(v) for v in _triple(rotation)]
    return obj


def _box_bmesh(size, bevel_fraction):
    width, depth, height = (_extent(v) for v in size)
    bm = bmesh.new()
    bmesh.ops.create_cube(bm, size=1.0)
    bmesh.ops.scale(bm, vec=Vector((width, depth, height)), verts=bm.verts)
    offset = min(width, depth, height) * bevel_fraction
    if offset > 0:
        bmesh.ops.bevel(bm, geom=list(bm.edges), offset=offset, offset_type='OFFSET',
                        segments=_BEVEL_SEGMENTS, profile=0.5, affect='EDGES', clamp_overlap=True)
    return bm


def create_rounded_box(name, size, position, rotation):
    """A box of the planned size with softly rounded edges, centred on `position`."""
    return _place(_new_object(name, _box_bmesh(size, 0.12)), position, rotation)


def create_panel(name, size, position, rotation):
    """A flat panel (table top, side, back board) with a small edge round."""
    return _place(_new_object(name, _box_bmesh(size, 0.2 if min(_extent(v) for v in size) < 0.03 else 0.08)),
                  position, rotation)


def create_cushion(name, size, position):
    """An upholstered block whose top is domed inside its planned box."""
    width, depth, height = (_extent(v) for v in size)
    bm = bmesh.new()
    bmesh.ops.create_cube(bm, size=1.0)
    bmesh.ops.subdivide_edges(bm, edges=list(bm.edges), cuts=6, use_grid_fill=True)
    dome = 0.18  # share of the height given to the dome
    for vert in bm.verts:
        x, y, z = vert.co
        if z > 0:
            u, v = min(abs(x) * 2, 1.0), min(abs(y) * 2, 1.0)
            crown = (1 - u * u) * (1 - v * v)
            z = z * ((1 - dome) + dome * crown)
        vert.co = Vector((x * width, y * depth, z * height))
    offset = min(width, depth, height) * 0.08
    bmesh.ops.bevel(bm, geom=[e for e in bm.edges if e.is_boundary is False and abs(e.calc_face_angle(0.0)) > 1.2],
                    offset=offset, offset_type='OFFSET', segments=2, profile=0.5, affect='EDGES',
                    clamp_overlap=True)
    return _place(_new_object(name, bm), position, (0, 0, 0))


def create_sculpted_backrest(name, size, position, rotation):
    """A backrest shell curved across its width; the curve stays within the planned depth."""
    width, depth, height = (_extent(v) for v in size)
    thickness = max(depth * 0.45, _MIN_SIZE)
    sag = depth - thickness
    columns = 16
    bm = bmesh.new()
    rings = []
    for i in range(columns + 1):
        t = i / columns
        x = (t - 0.5) * width
        centre_y = -depth / 2 + thickness / 2 + sag * (1 - (2 * t - 1) ** 2)
        front, back = centre_y - thickness / 2, centre_y + thickness / 2
        rings.append([bm.verts.new((x, front, -height / 2)), bm.verts.new((x, front, height / 2)),
                      bm.verts.new((x, back, height / 2)), bm.verts.new((x, back, -height / 2))])
    for a, b in zip(rings, rings[1:]):
        for k in range(4):
            bm.faces.new((a[k], b[k], b[(k + 1) % 4], a[(k + 1) % 4]))
    bm.faces.new(tuple(reversed(rings[0])))
    bm.faces.new(tuple(rings[-1]))
    bmesh.ops.recalc_face_normals(bm, faces=bm.faces)
    return _place(_new_object(name, bm), position, rotation)


def _frame(direction):
    """Two unit vectors perpendicular to `direction` and to each other."""
    helper = Vector((0, 0, 1)) if abs(direction.z) < 0.9 else Vector((1, 0, 0))
    side = direction.cross(helper).normalized()
    up = side.cross(direction).normalized()
    return side, up


def _section_ring(shape, width, depth):
    """The section's outline in its own plane as (a, b) offsets, counter-clockwise."""
    if str(shape or "").upper() in _ROUND_SHAPES:
        return [(math.cos(2 * math.pi * k / _SECTION_SEGMENTS) * width / 2,
                 math.sin(2 * math.pi * k / _SECTION_SEGMENTS) * depth / 2) for k in range(_SECTION_SEGMENTS)]
    return [(-width / 2, -depth / 2), (width / 2, -depth / 2), (width / 2, depth / 2), (-width / 2, depth / 2)]


def _loft(rings_world, origin):
    """A closed mesh through rings of equal length (end caps included), relative to `origin`."""
    bm = bmesh.new()
    rings = [[bm.verts.new(p - origin) for p in ring] for ring in rings_world]
    count = len(rings[0])
    for a, b in zip(rings, rings[1:]):
        for k in range(count):
            bm.faces.new((a[k], a[(k + 1) % count], b[(k + 1) % count], b[k]))
    bm.faces.new(tuple(reversed(rings[0])))
    bm.faces.new(tuple(rings[-1]))
    bmesh.ops.recalc_face_normals(bm, faces=bm.faces)
    return bm


def create_tapered_leg(name, start, end, section_start, section_end):
    """A leg tapering from the start section at `start` to the end section at `end`."""
    a, b = Vector(_triple(start)), Vector(_triple(end))
    axis = b - a
    if axis.length < _MIN_SIZE:
        axis = Vector((0, 0, _MIN_SIZE))
        b = a + axis
    direction = axis.normalized()
    side, up = _frame(direction)
    rings = []
    for point, section in ((a, section_start), (b, section_end)):
        section = list(section) if isinstance(section, (list, tuple)) else []
        w = _extent(section[0] if len(section) > 0 else 0.04)
        d = _extent(section[1] if len(section) > 1 else w)
        rings.append([point + side * x + up * y for x, y in _section_ring("ROUND", w, d)])
    centre = (a + b) / 2
    return _place(_new_object(name, _loft(rings, centre)), centre)


def _sweep(name, points, section, shape):
    path = []
    for p in points:
        v = Vector(_triple(p))
        if not path or (v - path[-1]).length > 1e-9:
            path.append(v)
    section = list(section) if isinstance(section, (list, tuple)) else []
    w = _extent(section[0] if len(section) > 0 else 0.04)
    d = _extent(section[1] if len(section) > 1 else w)
    if len(path) < 2:
        return create_rounded_box(name, (w, d, w), path[0] if path else (0, 0, 0), (0, 0, 0))
    outline = _section_ring(shape, w, d)
    # Frames carried along the path (parallel transport) so the section does not twist.
    tangents = []
    for i in range(len(path)):
        before = path[i] - path[i - 1] if i > 0 else path[1] - path[0]
        after = path[i + 1] - path[i] if i + 1 < len(path) else path[-1] - path[-2]
        tangent = before.normalized() + after.normalized()
        tangents.append(tangent.normalized() if tangent.length > 1e-9 else after.normalized())
    side, up = _frame(tangents[0])
    rings = []
    for i, point in enumerate(path):
        if i > 0:
            rotation = tangents[i - 1].rotation_difference(tangents[i])
            side, up = rotation @ side, rotation @ up
        rings.append([point + side * x + up * y for x, y in outline])
    centre = sum(path, Vector((0, 0, 0))) / len(path)
    return _place(_new_object(name, _loft(rings, centre)), centre)


def create_curve_rail(name, points, section, shape):
    """A rail whose section follows the points."""
    return _sweep(name, points, section, shape)


def create_swept_armrest(name, points, section, shape):
    """An armrest whose section follows the points."""
    return _sweep(name, points, section, shape)


def mirror_component(obj, axis='X'):
    """A copy of `obj` reflected across x = 0, with the object's transform applied to the mesh
    (so the copy has positive scale) and its normals facing outwards again."""
    if str(axis).upper() != 'X':
        raise ValueError("only mirroring across x = 0 is supported")
    bpy.context.view_layer.update()
    world = obj.matrix_world.copy()
    location = world.to_translation()
    mirrored_location = Vector((-location.x, location.y, location.z))
    reflect = Matrix.Scale(-1, 4, Vector((1, 0, 0)))
    bm = bmesh.new()
    bm.from_mesh(obj.data)
    bmesh.ops.transform(bm, matrix=Matrix.Translation(-mirrored_location) @ reflect @ world, verts=bm.verts)
    bmesh.ops.reverse_faces(bm, faces=bm.faces)
    bmesh.ops.recalc_face_normals(bm, faces=bm.faces)
    copy = _new_object(obj.name + "_mirror", bm)
    copy.location = mirrored_location
    return copy


def export_glb(path):
    """The whole scene as binary glTF at `path` (+Y up, modifiers applied, no Draco)."""
    bpy.ops.export_scene.gltf(filepath=str(path), export_format='GLB', use_selection=False,
                              export_yup=True, export_apply=True,
                              export_draco_mesh_compression_enable=False)

#!/usr/bin/env python3
"""Writes the stand-ins of the downloadable embedding model, with fixed
pseudo-random weights, for the tests and the benchmark (the shipped feature
model is a trained network: convert_feature_model.py).

  dinov2       input [1, 3, H, W] -> [1, T, 384] tokens, written the way the
               downloadable DINOv2-small file is exported (opset 17,
               LayerNormalization, GELU through Erf, a position embedding
               resized from the input's shape at run time); `--blocks` sets
               the depth, `--width` the token width (small ones seed the
               reader's fuzz target). The program rewrites it per input size.
  dinov2-fixtures  the dinov2 stand-in with, beside it, inputs and the
               tokens numpy computes for them, for the tests.

Usage: make_models.py dinov2 OUT.onnx [--blocks N] [--width N]
       | dinov2-fixtures OUT.onnx [--blocks N]
"""
import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


class Graph:
    def __init__(self, seed):
        self.rng = np.random.RandomState(seed)
        self.nodes, self.inits, self.count = [], [], 0

    def name(self, base):
        self.count += 1
        return f"{base}_{self.count}"

    def const(self, array, base="w"):
        n = self.name(base)
        self.inits.append(numpy_helper.from_array(np.asarray(array), n))
        return n

    def op(self, kind, inputs, **attrs):
        out = self.name(kind.lower())
        self.nodes.append(helper.make_node(kind, inputs, [out], **attrs))
        return out


# ---- the downloadable model's export form ----
#
# The DINOv2-small file is a plain export of the trained network: opset 17,
# LayerNormalization, GELU through Erf, biases on every projection, a layer
# scale, and the position embedding (a 37 x 37 grid for 518-pixel inputs)
# resized bicubically to the patch grid through shape arithmetic on the input,
# so one file serves every size. `dinov2` writes that form with fixed weights;
# `dinov2_reference` computes its tokens directly with numpy.

GRID = 37


class Export(Graph):
    # Small values come as Constant nodes, as the exporter writes them.
    def constant(self, array):
        out = self.name("constant")
        self.nodes.append(helper.make_node("Constant", [], [out], value=numpy_helper.from_array(array, out)))
        return out

    def i64(self, values):
        return self.constant(np.array(values, np.int64))

    def f32(self, values):
        return self.constant(np.array(values, np.float32))

    def shape_of(self, x):
        return self.op("Shape", [x])

    def dim(self, x, axis):
        return self.op("Gather", [self.shape_of(x), self.i64(axis)], axis=0)

    def unsqueeze(self, x):
        return self.op("Unsqueeze", [x, self.i64([0])])

    def floor_divide(self, x, d):
        # The exporter's integer `//`: a truncating Div mended for operands
        # of opposite signs.
        zero, step = self.i64(0), self.i64(d)
        out = self.op("Div", [x, step])
        negative = self.op("Xor", [self.op("Less", [x, zero]), self.op("Less", [step, zero])])
        rest = self.op("Sub", [x, self.op("Mul", [out, step])])
        fix = self.op("And", [negative, self.op("Not", [self.op("Equal", [rest, zero])])])
        return self.op("Where", [fix, self.op("Sub", [out, self.i64(1)]), out])

    def linear(self, x, w, b):
        return self.op("Add", [self.op("MatMul", [x, self.const(w)]), self.const(b)])

    def layer_norm(self, x, gamma, beta):
        return self.op("LayerNormalization", [x, self.const(gamma), self.const(beta)], axis=-1, epsilon=1e-6)


def dinov2_weights(blocks, width=384, seed=20261218):
    rng = np.random.RandomState(seed)

    def n(shape, s):
        return rng.normal(0.0, s, size=shape).astype(np.float32)

    w = {"patch_w": n((width, 3, 14, 14), 1.0 / np.sqrt(3 * 14 * 14)), "patch_b": n((width,), 0.02),
         "cls": n((1, 1, width), 0.5), "pos": n((1, 1 + GRID * GRID, width), 0.5), "blocks": [],
         "norm_g": 1.0 + n((width,), 0.1), "norm_b": n((width,), 0.05)}
    # A smooth position grid, as trained ones are, so that the resize matters.
    yy, xx = np.meshgrid(np.arange(GRID), np.arange(GRID), indexing="ij")
    freq = rng.uniform(0.05, 0.4, size=(width, 2)).astype(np.float32)
    phase = rng.uniform(0, 6.28, size=width).astype(np.float32)
    grid = np.sin(yy[None] * freq[:, 0, None, None] + xx[None] * freq[:, 1, None, None] + phase[:, None, None])
    w["pos"][0, 1:] = grid.reshape(width, -1).T.astype(np.float32)
    for _ in range(blocks):
        b = {}
        for k in ("n1", "n2"):
            b[k + "_g"], b[k + "_b"] = 1.0 + n((width,), 0.1), n((width,), 0.05)
        for k in ("q", "k", "v", "o"):
            b[k + "_w"], b[k + "_b"] = n((width, width), 1.0 / np.sqrt(width)), n((width,), 0.02)
        b["fc1_w"], b["fc1_b"] = n((width, 4 * width), 1.0 / np.sqrt(width)), n((4 * width,), 0.02)
        b["fc2_w"], b["fc2_b"] = n((4 * width, width), 1.0 / np.sqrt(4 * width)), n((width,), 0.02)
        b["ls1"], b["ls2"] = np.full(width, 0.5, np.float32) + n((width,), 0.05), np.full(width, 0.5, np.float32)
        w["blocks"].append(b)
    return w


def dinov2(blocks, width=384):
    w = dinov2_weights(blocks, width)
    g = Export(0)
    heads = 6 if width % 6 == 0 and width >= 96 else 2
    head = width // heads
    x = g.op("Conv", ["input", g.const(w["patch_w"]), g.const(w["patch_b"])], kernel_shape=[14, 14],
             strides=[14, 14])
    # flatten(2).transpose(1, 2)
    flat = g.op("Concat", [g.op("Slice", [g.shape_of(x), g.i64([0]), g.i64([2]), g.i64([0])]), g.i64([-1])], axis=0)
    x = g.op("Transpose", [g.op("Reshape", [x, flat])], perm=[0, 2, 1])
    # cls_token.expand(batch, -1, -1)
    target = g.op("Concat", [g.unsqueeze(g.dim("input", 0)), g.i64([-1]), g.i64([-1])], axis=0)
    ones = g.op("ConstantOfShape", [g.i64([3])], value=helper.make_tensor("v", TensorProto.INT64, [1], [1]))
    target = g.op("Where", [g.op("Equal", [target, g.i64(-1)]), ones, target])
    cls = g.op("Expand", [g.const(w["cls"]), target])
    x = g.op("Concat", [cls, x], axis=1)
    # Position embedding resized to the patch grid: scale = (side // 14 + 0.1) / 37.
    scales = [g.f32([1.0, 1.0])]
    for axis in (2, 3):
        side = g.floor_divide(g.dim("input", axis), 14)
        side = g.op("Add", [g.op("Cast", [side], to=TensorProto.FLOAT), g.f32(0.1)])
        scales.append(g.unsqueeze(g.op("Div", [side, g.f32(float(GRID))])))
    grid = w["pos"][:, 1:].reshape(1, GRID, GRID, width).transpose(0, 3, 1, 2).copy()
    resized = g.op("Resize", [g.const(grid), "", g.op("Concat", scales, axis=0)], mode="cubic",
                   coordinate_transformation_mode="half_pixel", cubic_coeff_a=-0.75, nearest_mode="floor")
    back = g.op("Concat", [g.i64([1, -1]), g.unsqueeze(g.dim(x, 2))], axis=0)
    patch_pos = g.op("Reshape", [g.op("Transpose", [resized], perm=[0, 2, 3, 1]), back])
    pos = g.op("Concat", [g.const(w["pos"][:, :1].copy()), patch_pos], axis=1)
    x = g.op("Add", [x, pos])
    for b in w["blocks"]:
        h = g.layer_norm(x, b["n1_g"], b["n1_b"])
        lead = g.op("Slice", [g.shape_of(h), g.i64([0]), g.i64([2]), g.i64([0])])
        split = g.op("Concat", [lead, g.i64([heads, head])], axis=0)

        def heads_of(t):
            return g.op("Transpose", [g.op("Reshape", [t, split])], perm=[0, 2, 1, 3])

        q, k, v = (heads_of(g.linear(h, b[n + "_w"], b[n + "_b"])) for n in "qkv")
        a = g.op("Div", [g.op("MatMul", [q, g.op("Transpose", [k], perm=[0, 1, 3, 2])]), g.f32(math.sqrt(head))])
        a = g.op("Transpose", [g.op("MatMul", [g.op("Softmax", [a], axis=-1), v])], perm=[0, 2, 1, 3])
        merge = g.op("Concat", [g.op("Slice", [g.shape_of(a), g.i64([0]), g.i64([2]), g.i64([0])]), g.i64([width])],
                     axis=0)
        a = g.linear(g.op("Reshape", [a, merge]), b["o_w"], b["o_b"])
        x = g.op("Add", [g.op("Mul", [a, g.const(b["ls1"])]), x])
        h = g.linear(g.layer_norm(x, b["n2_g"], b["n2_b"]), b["fc1_w"], b["fc1_b"])
        erf = g.op("Erf", [g.op("Div", [h, g.f32(1.4142135381698608)])])
        h = g.op("Mul", [g.op("Mul", [h, g.op("Add", [erf, g.f32(1.0)])]), g.f32(0.5)])
        h = g.linear(h, b["fc2_w"], b["fc2_b"])
        x = g.op("Add", [g.op("Mul", [h, g.const(b["ls2"])]), x])
    x = g.layer_norm(x, w["norm_g"], w["norm_b"])
    pooled = g.op("Gather", [x, g.i64(0)], axis=1)
    inp = helper.make_tensor_value_info("input", TensorProto.FLOAT, ["batch", 3, "height", "width"])
    outs = [helper.make_tensor_value_info(x, TensorProto.FLOAT, ["batch", "tokens", width]),
            helper.make_tensor_value_info(pooled, TensorProto.FLOAT, ["batch", width])]
    graph = helper.make_graph(g.nodes, "dinov2_export", [inp], outs, g.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="tarvilo-standin")
    onnx.checker.check_model(model)
    return model


def cubic_matrix(size_in, size_out, scale, a=-0.75):
    """Rows of bicubic weights (half-pixel centres, edge samples repeated)."""
    m = np.zeros((size_out, size_in))
    for x in range(size_out):
        src = (x + 0.5) / scale - 0.5
        base = np.floor(src)
        f = src - base
        for k, d in enumerate((1 + f, f, 1 - f, 2 - f)):
            w = ((a + 2) * d - (a + 3)) * d * d + 1 if d <= 1 else ((a * d - 5 * a) * d + 8 * a) * d - 4 * a
            m[x, int(min(max(base - 1 + k, 0), size_in - 1))] += w
    return m


def dinov2_reference(blocks, pixels):
    """The export's output 0 for `pixels` [1, 3, H, W], computed with numpy."""
    w = dinov2_weights(blocks)
    _, _, height, width = pixels.shape
    gh, gw = height // 14, width // 14
    patches = pixels[0, :, :gh * 14, :gw * 14].reshape(3, gh, 14, gw, 14).transpose(1, 3, 0, 2, 4)
    x = patches.reshape(gh * gw, -1).astype(np.float64) @ w["patch_w"].reshape(384, -1).T.astype(np.float64)
    x = np.concatenate([w["cls"][0], x + w["patch_b"]], axis=0)
    grid = w["pos"][0, 1:].reshape(GRID, GRID, 384).astype(np.float64)
    sy = np.float32(np.float32(gh) + np.float32(0.1)) / np.float32(GRID)
    sx = np.float32(np.float32(gw) + np.float32(0.1)) / np.float32(GRID)
    my, mx = cubic_matrix(GRID, int(np.floor(GRID * np.float64(sy))), np.float64(sy)), \
        cubic_matrix(GRID, int(np.floor(GRID * np.float64(sx))), np.float64(sx))
    grid = np.einsum("yi,xj,ijc->yxc", my, mx, grid).reshape(-1, 384)
    x = x + np.concatenate([w["pos"][0, :1], grid], axis=0)

    def norm(t, g, b):
        mu = t.mean(-1, keepdims=True)
        return (t - mu) / np.sqrt(((t - mu) ** 2).mean(-1, keepdims=True) + 1e-6) * g + b

    erf = np.vectorize(math.erf)
    for b in w["blocks"]:
        h = norm(x, b["n1_g"], b["n1_b"])
        q, k, v = ((h @ b[n + "_w"] + b[n + "_b"]).reshape(-1, 6, 64).transpose(1, 0, 2) for n in "qkv")
        a = q @ k.transpose(0, 2, 1) / 8.0
        a = np.exp(a - a.max(-1, keepdims=True))
        a = (a / a.sum(-1, keepdims=True)) @ v
        x = x + (a.transpose(1, 0, 2).reshape(-1, 384) @ b["o_w"] + b["o_b"]) * b["ls1"]
        h = norm(x, b["n2_g"], b["n2_b"]) @ b["fc1_w"] + b["fc1_b"]
        h = h * 0.5 * (1.0 + erf(h / math.sqrt(2.0)))
        x = x + (h @ b["fc2_w"] + b["fc2_b"]) * b["ls2"]
    return norm(x, w["norm_g"], w["norm_b"])[None].astype(np.float32)


def dinov2_fixtures(path, blocks, sizes):
    """The export at `path` with, beside it, per (width, height) an input and
    its reference tokens as raw little-endian floats: input_WxH.f32 and
    tokens_WxH.f32."""
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    onnx.save(dinov2(blocks), path)
    rng = np.random.RandomState(7)
    for width, height in sizes:
        pixels = rng.normal(0, 1, size=(1, 3, height, width)).astype(np.float32)
        pixels.tofile(os.path.join(folder, f"input_{width}x{height}.f32"))
        dinov2_reference(blocks, pixels).tofile(os.path.join(folder, f"tokens_{width}x{height}.f32"))


def main(argv):
    if len(argv) < 3 or argv[1] not in ("dinov2", "dinov2-fixtures"):
        sys.exit(__doc__)
    blocks = int(argv[argv.index("--blocks") + 1]) if "--blocks" in argv else 2
    width = int(argv[argv.index("--width") + 1]) if "--width" in argv else 384
    if argv[1] == "dinov2-fixtures":
        dinov2_fixtures(argv[2], blocks, [(224, 224), (448, 224), (224, 322), (266, 224)])
        return
    onnx.save(dinov2(blocks, width), argv[2])


if __name__ == "__main__":
    main(sys.argv)

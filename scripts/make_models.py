#!/usr/bin/env python3
"""Writes the stand-in embedding models with fixed pseudo-random weights.

The trained weights of the shipped feature model cannot be fetched when this
tree is built, so the build writes a network of the same form instead:

  mobilenetv3  input [1, 3, H, W] -> 576 features (MobileNetV3-small layout:
               hard-swish stem, depthwise blocks, 576-channel head, global
               average pool).
  vit          input [1, 3, H, W] -> [1, T, 384] tokens (DINOv2-small form:
               14-pixel patches, a class token, pre-norm transformer blocks
               of width 384 with 6 heads); `--blocks` sets the depth.

Only the operators OpenCV's ONNX importer (4.6) runs are used: layer norm and
GELU are spelled out, and positions come from a depthwise convolution over the
patch grid, so one file serves every input size.

Usage: make_models.py mobilenetv3 OUT.onnx | vit OUT.onnx [--blocks N]
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13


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

    def weight(self, shape, fan_in, gain=1.0):
        return self.rng.normal(0.0, gain / np.sqrt(fan_in), size=shape).astype(np.float32)

    def conv(self, x, cin, cout, k, stride=1, groups=1, bias=True, pad=None):
        w = self.const(self.weight((cout, cin // groups, k, k), cin // groups * k * k, np.sqrt(2.0)))
        inputs = [x, w]
        if bias:
            inputs.append(self.const(self.rng.normal(0, 0.05, cout).astype(np.float32), "b"))
        return self.op("Conv", inputs, kernel_shape=[k, k], strides=[stride, stride], pads=[k // 2 if pad is None else pad] * 4,
                       group=groups)

    def hswish(self, x):
        return self.op("Mul", [x, self.op("HardSigmoid", [x], alpha=1.0 / 6, beta=0.5)])

    def finish(self, name, out, out_shape):
        inp = helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, "height", "width"])
        outp = helper.make_tensor_value_info(out, TensorProto.FLOAT, out_shape)
        graph = helper.make_graph(self.nodes, name, [inp], [outp], self.inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                                  producer_name="tarvilo-standin")
        onnx.checker.check_model(model)
        return model


def mobilenetv3():
    g = Graph(20260317)
    x = g.hswish(g.conv("input", 3, 16, 3, 2))
    # (expansion, out, kernel, stride, hard-swish) of MobileNetV3-small
    blocks = [(16, 16, 3, 2, False), (72, 24, 3, 2, False), (88, 24, 3, 1, False), (96, 40, 5, 2, True),
              (240, 40, 5, 1, True), (120, 48, 5, 1, True), (288, 96, 5, 2, True), (576, 96, 5, 1, True)]
    cin = 16
    for exp, cout, k, s, hs in blocks:
        act = g.hswish if hs else (lambda t: g.op("Relu", [t]))
        y = act(g.conv(x, cin, exp, 1)) if exp != cin else x
        y = act(g.conv(y, exp, exp, k, s, groups=exp))
        y = g.conv(y, exp, cout, 1)
        x = g.op("Add", [x, y]) if (s == 1 and cin == cout) else y
        cin = cout
    x = g.hswish(g.conv(x, cin, 576, 1))
    x = g.op("GlobalAveragePool", [x])
    # The head's activations are all positive, so every photo would share one
    # large common part; removing the mean over the channels (a fixed 1x1
    # convolution) spreads unrelated photos apart the way trained features do.
    centre = (np.eye(576, dtype=np.float32) - np.float32(1.0 / 576)).reshape(576, 576, 1, 1)
    x = g.op("Conv", [x, g.const(centre, "centre")], kernel_shape=[1, 1])
    x = g.op("Flatten", [x], axis=1)
    return g.finish("mobilenetv3_features", x, [1, 576])


def layer_norm(g, x, width):
    mean = g.op("ReduceMean", [x], axes=[-1], keepdims=1)
    d = g.op("Sub", [x, mean])
    var = g.op("ReduceMean", [g.op("Mul", [d, d])], axes=[-1], keepdims=1)
    std = g.op("Sqrt", [g.op("Add", [var, g.const(np.array([1e-6], np.float32), "eps")])])
    # The stand-in's scale and shift are the identity, so they are left out.
    return g.op("Div", [d, std])


def linear(g, x, cin, cout, gain=1.0):
    # No bias: OpenCV 4.6 cannot broadcast a constant over three dimensions.
    return g.op("MatMul", [x, g.const(g.weight((cin, cout), cin, gain))])


def vit(blocks):
    g = Graph(20260318)
    width, heads, head = 384, 6, 64
    x = g.conv("input", 3, width, 14, 14, pad=0)
    x = g.op("Add", [x, g.conv(x, width, width, 3, groups=width)])
    x = g.op("Reshape", [x, g.const(np.array([1, width, -1], np.int64), "shape")])
    x = g.op("Transpose", [x], perm=[0, 2, 1])
    cls = g.const(g.rng.normal(0, 0.02, (1, 1, width)).astype(np.float32), "cls")
    x = g.op("Concat", [cls, x], axis=1)
    split = g.const(np.array([1, -1, heads, head], np.int64), "shape")
    merge = g.const(np.array([1, -1, width], np.int64), "shape")
    for _ in range(blocks):
        h = layer_norm(g, x, width)
        q, k, v = (g.op("Transpose", [g.op("Reshape", [linear(g, h, width, width), split])], perm=perm)
                   for perm in ([0, 2, 1, 3], [0, 2, 3, 1], [0, 2, 1, 3]))
        a = g.op("Mul", [g.op("MatMul", [q, k]), g.const(np.array([head ** -0.5], np.float32), "scale")])
        a = g.op("MatMul", [g.op("Softmax", [a], axis=-1), v])
        a = g.op("Reshape", [g.op("Transpose", [a], perm=[0, 2, 1, 3]), merge])
        x = g.op("Add", [x, linear(g, a, width, width, 0.5)])
        h = linear(g, layer_norm(g, x, width), width, 4 * width)
        h = g.op("Mul", [h, g.op("Sigmoid", [g.op("Mul", [h, g.const(np.array([1.702], np.float32), "k")])])])
        x = g.op("Add", [x, linear(g, h, 4 * width, width, 0.5)])
    x = layer_norm(g, x, width)
    return g.finish("dinov2_standin", x, [1, "tokens", width])


def main(argv):
    if len(argv) < 3 or argv[1] not in ("mobilenetv3", "vit"):
        sys.exit(__doc__)
    blocks = int(argv[argv.index("--blocks") + 1]) if "--blocks" in argv else 2
    model = mobilenetv3() if argv[1] == "mobilenetv3" else vit(blocks)
    onnx.save(model, argv[2])


if __name__ == "__main__":
    main(sys.argv)

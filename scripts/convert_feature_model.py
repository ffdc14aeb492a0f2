#!/usr/bin/env python3
"""Converts the trained MobileNetV2 of the npm package nsfwjs into the feature
model the "precise" similarity mode runs (mobilenetv3_features.onnx).

nsfwjs (MIT) carries a Keras MobileNetV2 at 224 x 224 as two JavaScript files:
the topology with its weight manifest (dist/models/mobilenet_v2/model.min.js)
and the weights, uint8-quantised, as one base64 string
(group1-shard1of1.min.js). Its backbone up to block 10 is the ImageNet-trained
one, frozen; the later blocks were fine-tuned with the package's classifier
head, which is left out here.

The written graph:
  input 0   float32 [1, 3, H, W], planar RGB, (sample / 255 - mean) / std with
            the ImageNet statistics, for any H and W that are multiples of 32;
            a 1x1 convolution turns that back into the network's own input
            scale, so the program prepares every model the same way;
  backbone  the Keras layers up to the feature layer, batch normalisation
            folded into the convolutions, ReLU6 as Clip, the explicit zero
            padding of the strided layers as asymmetric convolution pads;
  output 0  float32 [1, 576]: the global average of the feature layer less
            each channel's expected value (below).

The feature layer is the expansion of block 13 (576 channels after ReLU6, at
1/16 of the input size). Measured on bursts made from real photographs it
keeps the frames of a burst together and unrelated photographs apart better
than the final 1280 channels, which the package fine-tuned towards its five
classes and which therefore draw unrelated landscapes together. ReLU6 output
is never negative, so every photo's average shares one large common part
that would bring any two photos near cosine 1: each channel's expected value
is taken away. That value comes from the network itself, not from a set of
photos: the batch normalisation before the ReLU6 makes the channel's input
about normal with mean beta and deviation |gamma| over the training data, and
E[clip(X, 0, 6)] of such an X has a closed form.

Only operators OpenCV 4.6's ONNX importer runs are used (Conv, Clip, Add,
GlobalAveragePool, Flatten); the subtraction is a 1x1 convolution's bias.

Usage: convert_feature_model.py NSFWJS_DIR OUT.onnx [--layer NAME] [--scale unit|signed]
       convert_feature_model.py NSFWJS_DIR --fixture FOLDER
The second form writes, for the test that compares the converted graph with
the network as Keras defines it, one input tensor of 352 x 224
(features_input_352x224.f32) and the features a plain numpy computation of
the Keras layers (batch normalisation kept apart, channels last) gives for it
(features_352x224.f32), as raw little-endian floats.
"""
import base64
import json
import math
import os
import re
import sys

import numpy as np

FEATURE_LAYER = "block_13_expand_relu"  # 576 channels, stride 16
INPUT_SCALE = "unit"                     # the package feeds samples / 255
MEAN = np.array([0.485, 0.456, 0.406], np.float32)
STD = np.array([0.229, 0.224, 0.225], np.float32)
OPSET = 10  # OpenCV 4.6 reads Clip with its limits as attributes only (before opset 11)


# ---- reading the package's JavaScript files ----

def js_literal_to_json(text):
    """The object literal of a minified module as JSON text: bare keys quoted,
    !0 / !1 as true / false, numbers such as .5 given their leading zero."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c == '"':
            j = i + 1
            while text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif c == "!" and i + 1 < n and text[i + 1] in "01":
            out.append("true" if text[i + 1] == "0" else "false")
            i += 2
        elif c.isalpha() or c in "_$":
            m = re.match(r"[A-Za-z_$][\w$]*", text[i:])
            word = m.group(0)
            after = text[i + len(word):i + len(word) + 1]
            out.append(f'"{word}"' if after == ":" else word)
            i += len(word)
        elif c == "." and i + 1 < n and text[i + 1].isdigit() and not text[i - 1].isdigit():
            out.append("0.")
            i += 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def balanced_object(text, start):
    """The {...} that begins at `start`, skipping strings."""
    depth, i = 0, start
    while True:
        c = text[i]
        if c == '"':
            i += 1
            while text[i] != '"':
                i += 2 if text[i] == "\\" else 1
        elif c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
            if depth == 0:
                return text[start:i + 1]
        i += 1


def read_package(folder):
    model_dir = os.path.join(folder, "dist", "models", "mobilenet_v2")
    with open(os.path.join(model_dir, "model.min.js"), encoding="utf-8") as f:
        text = f.read()
    start = text.index("{modelTopology:")
    model = json.loads(js_literal_to_json(balanced_object(text, start)))
    blobs = []
    for group in model["weightsManifest"]:
        for shard in group["paths"]:
            with open(os.path.join(model_dir, shard + ".min.js"), encoding="utf-8") as f:
                blobs.append(base64.b64decode(max(re.findall(r'"([A-Za-z0-9+/=]{64,})"', f.read()), key=len)))
    data = b"".join(blobs)
    weights, offset = {}, 0
    for group in model["weightsManifest"]:
        for w in group["weights"]:
            count = int(np.prod(w["shape"])) if w["shape"] else 1
            q = w.get("quantization")
            if q:
                kind = {"uint8": np.uint8, "uint16": np.uint16}[q["dtype"]]
                raw = np.frombuffer(data, kind, count, offset)
                offset += count * raw.itemsize
                value = raw.astype(np.float32) * np.float32(q["scale"]) + np.float32(q["min"])
            else:
                value = np.frombuffer(data, np.float32, count, offset).copy()
                offset += count * 4
            weights[w["name"]] = value.reshape(w["shape"])
    if offset != len(data):
        raise ValueError(f"weights take {offset} bytes, the shards hold {len(data)}")
    return model["modelTopology"]["model_config"]["config"]["layers"], weights


def backbone(layers, last):
    """The layers up to and with `last`, each with its single input's name."""
    kept = []
    for layer in layers:
        inputs = [i[0] for node in layer["inbound_nodes"] for i in node]
        kept.append((layer["class_name"], layer["config"], layer["name"], inputs))
        if layer["name"] == last:
            return kept
    raise ValueError("no layer " + last)


def expected_activation(layers, weights, layer):
    """Per channel, E[clip(X, 0, max)] for X ~ N(beta, gamma^2) of the batch
    normalisation that feeds the ReLU6 `layer`."""
    by_name = {entry["name"]: entry for entry in layers}
    relu = by_name[layer]
    bn = relu["inbound_nodes"][0][0][0]
    if relu["class_name"] != "ReLU" or by_name[bn]["class_name"] != "BatchNormalization":
        raise ValueError(layer + " is not a ReLU after a batch normalisation")
    high = float(relu["config"]["max_value"])

    def positive_part(mu, sigma):  # E[max(X, 0)]
        z = mu / sigma
        return mu * 0.5 * (1 + math.erf(z / math.sqrt(2))) + sigma * math.exp(-z * z / 2) / math.sqrt(2 * math.pi)

    return np.array([positive_part(float(m), abs(float(g))) - positive_part(float(m) - high, abs(float(g)))
                     for m, g in zip(weights[bn + "/beta"], weights[bn + "/gamma"])], np.float32)


def same_pads(kernel, stride):
    # Keras "same" with stride 1 and odd kernels: k // 2 on every side.
    if stride != 1 or kernel % 2 != 1:
        raise ValueError("'same' padding is only taken for stride 1 and odd kernels")
    return [kernel // 2] * 4


# ---- the ONNX graph ----

def input_affine(scale):
    """Per channel a, b with a * t + b = the network's input, where
    t = (s / 255 - mean) / std: s / 255 ("unit") or s / 127.5 - 1 ("signed")."""
    a, b = STD.copy(), MEAN.copy()
    if scale == "signed":
        a, b = 2 * a, 2 * b - 1
    return a, b


def convert(folder, layer=FEATURE_LAYER, scale=INPUT_SCALE):
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    layers, weights = read_package(folder)
    nodes, inits = [], []

    def const(name, array):
        inits.append(numpy_helper.from_array(np.ascontiguousarray(array, np.float32), name))
        return name

    a, b = input_affine(scale)
    nodes.append(helper.make_node("Conv", ["input", const("input_scale", np.diag(a).reshape(3, 3, 1, 1)),
                                            const("input_shift", b)], ["scaled"], kernel_shape=[1, 1]))
    names = {}
    pending_pad = {}  # the zero padding layer's output -> (its input, pads)
    convs = {}        # conv output -> [weight, bias] arrays, until its batch normalisation is folded in
    order = []
    for kind, cfg, name, inputs in backbone(layers, layer):
        src = inputs[0] if inputs else None
        if kind == "InputLayer":
            names[name] = "scaled"
        elif kind == "ZeroPadding2D":
            (top, bottom), (left, right) = cfg["padding"]
            pending_pad[name] = (names[src], [top, left, bottom, right])
        elif kind in ("Conv2D", "DepthwiseConv2D"):
            kernel = weights[name + ("/depthwise_kernel" if kind == "DepthwiseConv2D" else "/kernel")]
            kh, kw, cin, cout = kernel.shape
            stride = cfg["strides"][0]
            if src in pending_pad:
                x, pads = pending_pad[src]
                if cfg["padding"] != "valid":
                    raise ValueError(name + ": padding after explicit padding")
            else:
                x, pads = names[src], (same_pads(kh, stride) if cfg["padding"] == "same" else [0] * 4)
            if kind == "DepthwiseConv2D":
                w, group = kernel.transpose(2, 3, 0, 1).reshape(cin * cout, 1, kh, kw), cin
            else:
                w, group = kernel.transpose(3, 2, 0, 1), 1
            bias = weights.get(name + "/bias", np.zeros(w.shape[0], np.float32))
            convs[name] = [w, bias]
            order.append((name, x, pads, stride, group))
            names[name] = name
        elif kind == "BatchNormalization":
            if src not in convs:
                raise ValueError(name + " does not follow a convolution")
            gamma, beta = weights[name + "/gamma"], weights[name + "/beta"]
            mean, var = weights[name + "/moving_mean"], weights[name + "/moving_variance"]
            k = gamma / np.sqrt(var + np.float32(cfg["epsilon"]))
            w, bias = convs[src]
            convs[src] = [w * k[:, None, None, None], (bias - mean) * k + beta]
            names[name] = names[src]
        elif kind == "ReLU":
            order.append((name, names[src], float(cfg["max_value"])))
            names[name] = name
        elif kind == "Add":
            order.append((name, names[inputs[0]], names[inputs[1]]))
            names[name] = name
        else:
            raise ValueError(f"{name}: no conversion for {kind}")
    for step in order:
        name = step[0]
        if name in convs:
            _, x, pads, stride, group = step
            w, bias = convs[name]
            nodes.append(helper.make_node("Conv", [x, const(name + "_w", w), const(name + "_b", bias)], [name],
                                          kernel_shape=list(w.shape[2:]), strides=[stride, stride], pads=pads,
                                          group=group))
        elif isinstance(step[2], float):
            nodes.append(helper.make_node("Clip", [step[1]], [name], min=0.0, max=step[2]))
        else:
            nodes.append(helper.make_node("Add", list(step[1:]), [name]))
    nodes.append(helper.make_node("GlobalAveragePool", [names[layer]], ["pooled"]))
    centre = expected_activation(layers, weights, layer)
    width = len(centre)
    nodes.append(helper.make_node("Conv", ["pooled", const("identity", np.eye(width).reshape(width, width, 1, 1)),
                                           const("centre", -centre)], ["centred"], kernel_shape=[1, 1]))
    nodes.append(helper.make_node("Flatten", ["centred"], ["features"], axis=1))
    inp = helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, "height", "width"])
    out = helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, width])
    graph = helper.make_graph(nodes, "mobilenet_v2_features", [inp], [out], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="tarvilo-feature-model")
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model


# ---- a plain numpy computation of the Keras network, for the tests ----

def keras_reference(folder, tensor, layer=FEATURE_LAYER, scale=INPUT_SCALE):
    """The feature vector for one input tensor [1, 3, H, W], computed from the
    Keras layers as written (channels last, batch normalisation apart)."""
    layers, weights = read_package(folder)
    a, b = input_affine(scale)
    x = tensor[0].transpose(1, 2, 0).astype(np.float64) * a + b
    values = {}
    for kind, cfg, name, inputs in backbone(layers, layer):
        src = values.get(inputs[0]) if inputs else None
        if kind == "InputLayer":
            y = x
        elif kind == "ZeroPadding2D":
            (top, bottom), (left, right) = cfg["padding"]
            y = np.pad(src, ((top, bottom), (left, right), (0, 0)))
        elif kind in ("Conv2D", "DepthwiseConv2D"):
            depthwise = kind == "DepthwiseConv2D"
            kernel = weights[name + ("/depthwise_kernel" if depthwise else "/kernel")].astype(np.float64)
            kh, kw = kernel.shape[:2]
            s = cfg["strides"][0]
            if cfg["padding"] == "same":
                src = np.pad(src, ((kh // 2, kh // 2), (kw // 2, kw // 2), (0, 0)))
            oh, ow = (src.shape[0] - kh) // s + 1, (src.shape[1] - kw) // s + 1
            y = 0
            for i in range(kh):
                for j in range(kw):
                    patch = src[i:i + s * oh:s, j:j + s * ow:s]
                    y = y + (patch * kernel[i, j, :, 0] if depthwise else patch @ kernel[i, j])
            if name + "/bias" in weights:
                y = y + weights[name + "/bias"]
        elif kind == "BatchNormalization":
            g, be = weights[name + "/gamma"], weights[name + "/beta"]
            m, v = weights[name + "/moving_mean"], weights[name + "/moving_variance"]
            y = (src - m) / np.sqrt(v.astype(np.float64) + cfg["epsilon"]) * g + be
        elif kind == "ReLU":
            y = np.clip(src, 0, cfg["max_value"])
        elif kind == "Add":
            y = values[inputs[0]] + values[inputs[1]]
        values[name] = y
    return (values[layer].mean(axis=(0, 1)) - expected_activation(layers, weights, layer)).astype(np.float32)


def main(argv):
    if len(argv) == 4 and argv[2] == "--fixture":
        os.makedirs(argv[3], exist_ok=True)
        tensor = np.random.RandomState(7).normal(0, 1, size=(1, 3, 224, 352)).astype(np.float32)
        tensor.tofile(os.path.join(argv[3], "features_input_352x224.f32"))
        keras_reference(argv[1], tensor).tofile(os.path.join(argv[3], "features_352x224.f32"))
        return
    if len(argv) < 3:
        sys.exit(__doc__)
    layer = argv[argv.index("--layer") + 1] if "--layer" in argv else FEATURE_LAYER
    scale = argv[argv.index("--scale") + 1] if "--scale" in argv else INPUT_SCALE
    import onnx
    onnx.save(convert(argv[1], layer, scale), argv[2])


if __name__ == "__main__":
    main(sys.argv)

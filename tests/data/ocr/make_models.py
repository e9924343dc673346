#!/usr/bin/python3
"""Tiny ONNX models for the OCR engine tests (Debian's python3-onnx).

make_models.py OUT_DIR writes one model folder per case:
  dark/      det.onnx: text probability = 1 - R/255 of the detector input
  det2/      det.onnx with a [1, 2, H, W] output
  fixed/     rec.onnx with a constant [1, 6, 5] output, keys a b c
  rank2/     rec.onnx with a constant [6, 5] output
  onewidth/  rec.onnx that accepts only a 48 x 320 input (other widths throw)
  ink/       rec.onnx: one step per 8 columns, class 1 ('a') where the R
             plane holds ink (between black padding and white paper)
  v5ink/     rec_en_v5.onnx, the ink model with three classes, dictionary 'a'
  v5bad/     rec_en_v5.onnx whose class count misses its dictionary
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 13)]


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(array), name + "_v"))


def save(folder, file_name, nodes, inputs, outputs, files=None):
    os.makedirs(folder, exist_ok=True)
    graph = helper.make_graph(nodes, "g", inputs, outputs)
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="zvk-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(folder, file_name))
    for name, text in (files or {}).items():
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write(text)


def image_input(height="H", width="W"):
    return helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, height, width])


def red_plane(nodes):
    nodes += [const("s0", np.array([0], np.int64)), const("s1", np.array([1], np.int64)),
              helper.make_node("Slice", ["x", "s0", "s1", "s1"], ["red"])]
    return "red"


def darkness_detector(folder, planes):
    nodes = []
    red = red_plane(nodes)
    nodes += [const("k", np.array(-0.229, np.float32)), const("b", np.array(0.515, np.float32)),
              helper.make_node("Mul", [red, "k"], ["scaled"]),
              helper.make_node("Add", ["scaled", "b"], ["prob1"])]
    if planes == 2:
        nodes.append(helper.make_node("Concat", ["prob1", "prob1"], ["prob"], axis=1))
    else:
        nodes.append(helper.make_node("Identity", ["prob1"], ["prob"]))
    out = helper.make_tensor_value_info("prob", TensorProto.FLOAT, [1, planes, "H", "W"])
    save(folder, "det.onnx", nodes, [image_input()], [out])


def constant_recognizer(folder, file_name, table, files, input_shape=None):
    """Output = table + 0 x mean(x): constant, but the input is still used."""
    table = np.asarray(table, np.float32)
    nodes = [const("table", table),
             helper.make_node("ReduceMean", ["x"], ["mean"], keepdims=0),
             const("zero", np.array(0.0, np.float32)),
             helper.make_node("Mul", ["mean", "zero"], ["nothing"]),
             helper.make_node("Add", ["table", "nothing"], ["probs"])]
    out = helper.make_tensor_value_info("probs", TensorProto.FLOAT, list(table.shape))
    shape = input_shape or [1, 3, 48, "W"]
    inp = helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)
    save(folder, file_name, nodes, [inp], [out], files)


def ink_recognizer(folder, file_name, classes, files):
    nodes = []
    red = red_plane(nodes)
    nodes += [const("hi", np.array(0.5, np.float32)), const("lo", np.array(-0.9, np.float32)),
              helper.make_node("Less", [red, "hi"], ["below"]),
              helper.make_node("Greater", [red, "lo"], ["above"]),
              helper.make_node("And", ["below", "above"], ["inkb"]),
              helper.make_node("Cast", ["inkb"], ["ink"], to=TensorProto.FLOAT),
              helper.make_node("MaxPool", ["ink"], ["step"], kernel_shape=[48, 8], strides=[48, 8]),
              const("one", np.array(1.0, np.float32)),
              helper.make_node("Sub", ["one", "step"], ["blank"])]
    parts = ["blank", "step"]
    if classes == 3:
        nodes += [const("nil", np.array(0.0, np.float32)), helper.make_node("Mul", ["step", "nil"], ["none"])]
        parts.append("none")
    nodes += [helper.make_node("Concat", parts, ["cat"], axis=1),
              const("ax", np.array([2], np.int64)),
              helper.make_node("Squeeze", ["cat", "ax"], ["sq"]),
              helper.make_node("Transpose", ["sq"], ["probs"], perm=[0, 2, 1])]
    out = helper.make_tensor_value_info("probs", TensorProto.FLOAT, [1, "T", classes])
    save(folder, file_name, nodes, [image_input(48)], [out], files)


def main():
    out = sys.argv[1]
    darkness_detector(os.path.join(out, "dark"), 1)
    darkness_detector(os.path.join(out, "det2"), 2)
    keys = {"ppocr_keys_v1.txt": "a\nb\r\n\nc\n"}
    # Rows: a 0.9, a 0.8, blank, a 0.7, b 0.6, class 4 (beyond the keys) 0.95.
    rows = [[0.05, 0.9, 0.05, 0, 0], [0.1, 0.8, 0.1, 0, 0], [0.9, 0.1, 0, 0, 0],
            [0.1, 0.7, 0.2, 0, 0], [0.2, 0.1, 0.6, 0.1, 0], [0, 0, 0, 0.05, 0.95]]
    constant_recognizer(os.path.join(out, "fixed"), "rec.onnx", [rows], keys)
    constant_recognizer(os.path.join(out, "rank2"), "rec.onnx", rows, keys)
    constant_recognizer(os.path.join(out, "onewidth"), "rec.onnx", [rows], keys, [1, 3, 48, 320])
    ink_recognizer(os.path.join(out, "ink"), "rec.onnx", 2, {"ppocr_keys_v1.txt": "a\n"})
    ink_recognizer(os.path.join(out, "v5ink"), "rec_en_v5.onnx", 3, {"en_v5_dict.txt": "a\n"})
    ink_recognizer(os.path.join(out, "v5bad"), "rec_en_v5.onnx", 3, {"en_v5_dict.txt": "a\nb\n"})


if __name__ == "__main__":
    main()

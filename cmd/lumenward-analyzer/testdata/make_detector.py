#!/usr/bin/python3
"""Writes a tiny YOLO-shaped ONNX detector for the analyzer's tests.

    make_detector.py OUT.onnx SCALE [WORK [LAYOUT]]

The graph takes one 1x3xSCALExSCALE RGB picture (values 0..1) and gives a
1x7x14 output in YOLOv8's layout (LAYOUT "rows": 1x14x7, one row per box):
for each of 14 candidate boxes four
box values (centre x, centre y, width, height, in input pixels) and one
score per class for the three classes "red", "green" and "blue".

The picture is cut into seven vertical columns (those of a colour-bar test
pattern). Each column has two candidate boxes covering rows 10%..60% of the
picture; the second lies 2% lower with 0.9 times the scores, so overlap
suppression must drop it. A column's class scores are its mean colour:
red = R - G - B, green = G - R - B, blue = B - R - G. On
colour bars only the pure red, green and blue bars score above 0.5, on a
black picture nothing does.

WORK adds that many identity MatMul layers of SCALExSCALE before the pooling:
they leave the result as it is and only cost time (for benchmarks).

Only MatMul, Add, Reshape and Transpose at opset 12 are used: OpenCV 4.6
reads those reliably (it mishandles Gemm with a bias).
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

COLS = 7
CLASSES = 3
TOP, BOTTOM = 0.10, 0.60
SHIFT = 0.02
DUP = 0.9


def main():
    out, s = sys.argv[1], int(sys.argv[2])
    work = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    rows = len(sys.argv) > 4 and sys.argv[4] == "rows"
    inits, nodes = [], []

    def const(name, arr):
        inits.append(numpy_helper.from_array(np.asarray(arr), name))
        return name

    def node(op, ins, out_name, **attrs):
        nodes.append(helper.make_node(op, ins, [out_name], **attrs))
        return out_name

    # Column pooling: [3S, S] @ [S, 7] -> per row, the mean of each column.
    px = np.zeros((s, COLS), np.float32)
    for i in range(COLS):
        a, b = round(i * s / COLS), round((i + 1) * s / COLS)
        px[a:b, i] = 1.0 / (b - a)
    # Row pooling: [21, S] @ [S, 1] -> the mean over rows TOP..BOTTOM.
    py = np.zeros((s, 1), np.float32)
    a, b = round(TOP * s), round(BOTTOM * s)
    py[a:b, 0] = 1.0 / (b - a)
    # Each column feeds two candidates, the second with 0.9 times the scores.
    dup = np.zeros((COLS, 2 * COLS), np.float32)
    for i in range(COLS):
        dup[i, 2 * i] = 1.0
        dup[i, 2 * i + 1] = DUP
    # Colour means -> output rows (4 box values, 3 class scores).
    mix = np.zeros((3, 4 + CLASSES), np.float32)
    for c in range(CLASSES):
        mix[:, 4 + c] = -1.0
        mix[c, 4 + c] = 1.0
    # The fixed box values of the candidates.
    bias = np.zeros((2 * COLS, 4 + CLASSES), np.float32)
    for k in range(2 * COLS):
        i, shift = k // 2, (SHIFT if k % 2 else 0.0)
        bias[k, 0] = (i + 0.5) * s / COLS
        bias[k, 1] = (TOP + BOTTOM) / 2 * s + shift * s
        bias[k, 2] = s / COLS
        bias[k, 3] = (BOTTOM - TOP) * s

    t = node("Reshape", ["images", const("shape_rows", np.array([3 * s, s], np.int64))], "rows")
    for w in range(work):
        t = node("MatMul", [t, const(f"eye{w}", np.eye(s, dtype=np.float32))], f"work{w}")
    t = node("MatMul", [t, const("px", px)], "colmeans")              # [3S, 7]
    t = node("Reshape", [t, const("shape_csi", np.array([3, s, COLS], np.int64))], "csi")
    t = node("Transpose", [t], "cis", perm=[0, 2, 1])                 # [3, 7, S]
    t = node("Reshape", [t, const("shape_ci_s", np.array([3 * COLS, s], np.int64))], "ci_s")
    t = node("MatMul", [t, const("py", py)], "means")                 # [21, 1]
    t = node("Reshape", [t, const("shape_ci", np.array([3, COLS], np.int64))], "ci")
    t = node("MatMul", [t, const("dup", dup)], "cand")                # [3, 14]
    t = node("Transpose", [t], "cand_t", perm=[1, 0])                 # [14, 3]
    t = node("MatMul", [t, const("mix", mix)], "scores")              # [14, 7]
    t = node("Add", [t, const("bias", bias)], "rows_out")
    if rows:
        shape = [1, 2 * COLS, 4 + CLASSES]
    else:
        t = node("Transpose", [t], "rows_t", perm=[1, 0])             # [7, 14]
        shape = [1, 4 + CLASSES, 2 * COLS]
    node("Reshape", [t, const("shape_out", np.array(shape, np.int64))], "output0")

    graph = helper.make_graph(
        nodes, "lumenward-test-detector",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, s, s])],
        [helper.make_tensor_value_info("output0", TensorProto.FLOAT, shape)],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, out)


if __name__ == "__main__":
    main()

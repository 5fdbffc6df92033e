#!/usr/bin/python3
"""Writes tiny diarization models whose answers are known, for the tests and benchmarks.

spk_seg.onnx   pyannote-style segmentation: per 20 ms frame, silence when the frame's energy is
               low, local speaker 0 for a dark sound and speaker 1 for a bright one (the ratio of
               the energy of the first difference to the energy itself tells them apart).
spk_emb.onnx   speaker embedding: the mean log-mel spectrum over time, less its mean over bins,
               averaged over groups of neighbouring bins (a fixed projection of band energies).
spk_emb_2.onnx a second embedding with a different grouping, for the two-model ensemble.

Usage: make_models.py OUT_DIR
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

RATE = 16000
HOP = 320  # one output frame per 20 ms
WINDOW = 5 * RATE
FRAMES = WINDOW // HOP
OPSET = [helper.make_opsetid("", 17)]


def const(name, value):
    return numpy_helper.from_array(np.asarray(value, dtype=np.float32), name)


def ints(name, value):
    return numpy_helper.from_array(np.asarray(value, dtype=np.int64), name)


def set_meta(model, meta):
    for key, value in meta.items():
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = str(value)


def segmentation_model(path):
    nodes = [
        helper.make_node("Reshape", ["x", "frame_shape"], ["frames"]),  # [N, F, HOP]
        helper.make_node("Mul", ["frames", "frames"], ["sq"]),
        helper.make_node("ReduceMean", ["sq"], ["energy"], axes=[2], keepdims=0),  # [N, F]
        helper.make_node("Slice", ["frames", "one", "hop", "two"], ["later"]),
        helper.make_node("Slice", ["frames", "zero", "hop_less", "two"], ["earlier"]),
        helper.make_node("Sub", ["later", "earlier"], ["diff"]),
        helper.make_node("Mul", ["diff", "diff"], ["diff_sq"]),
        helper.make_node("ReduceMean", ["diff_sq"], ["diff_energy"], axes=[2], keepdims=0),
        # activity: log energy against a floor of rms 0.01, clipped to [-1, 1]
        helper.make_node("Add", ["energy", "tiny"], ["energy_safe"]),
        helper.make_node("Log", ["energy_safe"], ["log_energy"]),
        helper.make_node("Sub", ["log_energy", "log_floor"], ["over_floor"]),
        helper.make_node("Mul", ["over_floor", "steep"], ["act_raw"]),
        helper.make_node("Clip", ["act_raw", "minus_one", "plus_one"], ["act"]),
        # brightness: difference energy over energy, against 0.05 (about 1.1 kHz)
        helper.make_node("Div", ["diff_energy", "energy_safe"], ["ratio"]),
        helper.make_node("Sub", ["ratio", "bright_at"], ["over_bright"]),
        helper.make_node("Mul", ["over_bright", "steep"], ["hi_raw"]),
        helper.make_node("Clip", ["hi_raw", "minus_one", "plus_one"], ["hi"]),
        # class scores: silence, speaker 0, speaker 1, then the four others far below
        helper.make_node("Mul", ["act", "minus_two"], ["silence"]),
        helper.make_node("Sub", ["act", "hi"], ["dark"]),
        helper.make_node("Add", ["act", "hi"], ["bright"]),
        helper.make_node("Mul", ["act", "zero_f"], ["zeros"]),
        helper.make_node("Add", ["zeros", "far_below"], ["other"]),
        helper.make_node("Unsqueeze", ["silence", "axis2"], ["c0"]),
        helper.make_node("Unsqueeze", ["dark", "axis2"], ["c1"]),
        helper.make_node("Unsqueeze", ["bright", "axis2"], ["c2"]),
        helper.make_node("Unsqueeze", ["other", "axis2"], ["c3"]),
        helper.make_node("Concat", ["c0", "c1", "c2", "c3", "c3", "c3", "c3"], ["scores"], axis=2),
        helper.make_node("LogSoftmax", ["scores"], ["y"], axis=2),
    ]
    inits = [
        ints("frame_shape", [-1, FRAMES, HOP]),
        ints("zero", [0]), ints("one", [1]), ints("two", [2]),
        ints("hop", [HOP]), ints("hop_less", [HOP - 1]), ints("axis2", [2]),
        const("tiny", 1e-10), const("log_floor", np.log(1e-4)), const("steep", 20.0),
        const("minus_one", -1.0), const("plus_one", 1.0), const("bright_at", 0.05),
        const("minus_two", -2.0), const("zero_f", 0.0), const("far_below", -10.0),
    ]
    graph = helper.make_graph(
        nodes, "segmentation",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 1, WINDOW])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", FRAMES, 7])],
        inits)
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="corvane-tests")
    set_meta(model, {
        "model_type": "pyannote-segmentation-3.0", "version": 1,
        "sample_rate": RATE, "window_size": WINDOW, "receptive_field_size": 2 * HOP,
        "receptive_field_shift": HOP, "num_speakers": 3, "powerset_max_classes": 2, "num_classes": 7,
    })
    onnx.checker.check_model(model)
    onnx.save(model, path)


def embedding_model(path, group_sizes):
    bins = 80
    projection = np.zeros((bins, len(group_sizes)), dtype=np.float32)
    start = 0
    for column, size in enumerate(group_sizes):
        projection[start:start + size, column] = 1.0 / size
        start += size
    assert start == bins
    nodes = [
        helper.make_node("ReduceMean", ["x"], ["spectrum"], axes=[1], keepdims=0),  # [N, 80]
        helper.make_node("ReduceMean", ["spectrum"], ["level"], axes=[1], keepdims=1),
        helper.make_node("Sub", ["spectrum", "level"], ["shape"]),
        helper.make_node("MatMul", ["shape", "projection"], ["embedding"]),
    ]
    graph = helper.make_graph(
        nodes, "embedding",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", "T", bins])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, ["N", len(group_sizes)])],
        [numpy_helper.from_array(projection, "projection")])
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="corvane-tests")
    set_meta(model, {
        "framework": "wespeaker", "output_dim": len(group_sizes), "sample_rate": RATE,
        "normalize_samples": 1, "language": "English",
    })
    onnx.checker.check_model(model)
    onnx.save(model, path)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    segmentation_model(os.path.join(out, "spk_seg.onnx"))
    embedding_model(os.path.join(out, "spk_emb.onnx"), [10] * 8)
    embedding_model(os.path.join(out, "spk_emb_2.onnx"), [5, 5, 10, 10, 10, 20, 20])


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes stand-in speaker models for tests: a segmentation model and embedding models with the
inputs, outputs and metadata the separation library reads. They tell synthetic voices apart by
pitch (zero crossings) and level, not people.

usage: make_diarization_models.py OUT_DIR

OUT_DIR/segmentation.onnx   input x [N, 1, T] samples; output y [N, frames, 7] log-probabilities
                            of the powerset classes: silence, a low voice (local speaker 0) or a
                            high voice (local speaker 1), one frame per 270 samples.
OUT_DIR/embedding.onnx      input x [N, T, 80] filter-bank frames; output [N, 80]: the mean
                            spectral shape (each frame minus its own mean), so that a voice's
                            pitch decides its direction.
OUT_DIR/embedding-wrong-kind.onnx  the same graph declaring a framework the library rejects
                            (it ends the process while loading).
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

WINDOW = 160000
FIELD = 991
SHIFT = 270
POWER_ON = 0.002      # mean power above which a frame holds a voice
CROSSINGS_HIGH = 0.05  # zero crossings per sample above which the voice is high


def const(name, array):
    return numpy_helper.from_array(np.asarray(array, dtype=np.float32), name)


def segmentation():
    nodes = [
        # power per frame: mean of x^2 over the receptive field
        helper.make_node("Mul", ["x", "x"], ["x2"]),
        helper.make_node("Conv", ["x2", "field_mean"], ["power"], strides=[SHIFT]),
        # zero crossings per frame: mean of |sign(x[t+1]) - sign(x[t])| / 2
        helper.make_node("Sign", ["x"], ["s"]),
        helper.make_node("Conv", ["s", "diff"], ["ds"]),
        helper.make_node("Abs", ["ds"], ["ads"]),
        helper.make_node("Conv", ["ads", "field_half_mean"], ["zcr"], strides=[SHIFT]),
        # on in -40..40, pitch in -10..10
        helper.make_node("Sub", ["power", "power_on"], ["p0"]),
        helper.make_node("Mul", ["p0", "power_gain"], ["p1"]),
        helper.make_node("Clip", ["p1", "lo40", "hi40"], ["on"]),
        helper.make_node("Sub", ["zcr", "crossings"], ["z0"]),
        helper.make_node("Mul", ["z0", "zcr_gain"], ["z1"]),
        helper.make_node("Clip", ["z1", "lo10", "hi10"], ["high"]),
        helper.make_node("Sub", ["on", "high"], ["low_voice"]),
        helper.make_node("Add", ["on", "high"], ["high_voice"]),
        helper.make_node("Mul", ["on", "zero"], ["silence"]),
        helper.make_node("Add", ["silence", "minus50"], ["never"]),
        helper.make_node(
            "Concat", ["silence", "low_voice", "high_voice", "never", "never", "never", "never"], ["logits"], axis=1
        ),
        helper.make_node("Transpose", ["logits"], ["logits_t"], perm=[0, 2, 1]),
        helper.make_node("LogSoftmax", ["logits_t"], ["y"], axis=2),
    ]
    inits = [
        const("field_mean", np.full((1, 1, FIELD), 1.0 / FIELD)),
        const("field_half_mean", np.full((1, 1, FIELD - 1), 0.5 / (FIELD - 1))),
        const("diff", np.array([[[-1.0, 1.0]]])),
        const("power_on", [POWER_ON]),
        const("power_gain", [1.0e5]),
        const("lo40", -40.0),
        const("hi40", 40.0),
        const("crossings", [CROSSINGS_HIGH]),
        const("zcr_gain", [1.0e3]),
        const("lo10", -10.0),
        const("hi10", 10.0),
        const("zero", [0.0]),
        const("minus50", [-50.0]),
    ]
    graph = helper.make_graph(
        nodes,
        "segmentation",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 1, "T"])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", "F", 7])],
        inits,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    meta = {
        "num_speakers": "3",
        "powerset_max_classes": "2",
        "num_classes": "7",
        "sample_rate": "16000",
        "window_size": str(WINDOW),
        "receptive_field_size": str(FIELD),
        "receptive_field_shift": str(SHIFT),
        "model_type": "pyannote-segmentation-3.0",
        "version": "1",
    }
    return model, meta


def embedding(framework):
    nodes = [
        helper.make_node("ReduceMean", ["x"], ["frame_mean"], axes=[2], keepdims=1),
        helper.make_node("Sub", ["x", "frame_mean"], ["shape"]),
        helper.make_node("ReduceMean", ["shape"], ["embedding"], axes=[1], keepdims=0),
    ]
    graph = helper.make_graph(
        nodes,
        "embedding",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", "T", 80])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, ["N", 80])],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    meta = {
        "output_dim": "80",
        "sample_rate": "16000",
        "normalize_samples": "1",
        "language": "English",
        "framework": framework,
    }
    return model, meta


def save(model_meta, path):
    model, meta = model_meta
    model.ir_version = 7
    for key, value in meta.items():
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = value
    onnx.checker.check_model(model)
    tmp = path + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, path)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    save(segmentation(), os.path.join(out, "segmentation.onnx"))
    save(embedding("3d-speaker"), os.path.join(out, "embedding.onnx"))
    save(embedding("not-a-speaker-model"), os.path.join(out, "embedding-wrong-kind.onnx"))


if __name__ == "__main__":
    main()

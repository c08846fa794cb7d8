#!/usr/bin/python3
"""Converts the Silero voice-activity ONNX model into the ggml file that whisper.cpp's VAD loads.

Usage: convert-silero-vad.py <silero_vad_v5.onnx> <output.bin>

The ONNX export keeps the 16 kHz weights as Constant nodes inside the branch of the top-level If
that runs for 16 kHz input; they are read from there and written in the layout whisper.cpp
expects: convolution weights as float16, everything else as float32, dimensions reversed.
"""

import os
import struct
import sys

import numpy as np
import onnx
from onnx import numpy_helper

GGML_MAGIC = 0x67676D6C
WINDOW_SAMPLES = 512
CONTEXT_SAMPLES = 64
ENCODER_IN = [129, 128, 64, 64]
ENCODER_OUT = [128, 64, 64, 128]
KERNEL = 3
LSTM_SIZE = 128

WANTED = (
    [f"encoder.{i}.reparam_conv.{part}" for i in range(4) for part in ("weight", "bias")]
    + ["decoder.rnn.weight_ih", "decoder.rnn.weight_hh", "decoder.rnn.bias_ih", "decoder.rnn.bias_hh"]
    + ["decoder.decoder.2.weight", "decoder.decoder.2.bias"]
    + ["stft.forward_basis_buffer"]
)


def constants_of(graph):
    found = {}
    for node in graph.node:
        if node.op_type == "Constant" and node.attribute:
            name = node.output[0].split("__")[-1]
            found[name] = numpy_helper.to_array(node.attribute[0].t)
    return found


def weights_16k(model):
    """Returns the named weights of the branch whose STFT basis is the 16 kHz one (258 x 1 x 256)."""
    for node in model.graph.node:
        if node.op_type != "If":
            continue
        for attr in node.attribute:
            if attr.type != onnx.AttributeProto.GRAPH:
                continue
            consts = constants_of(attr.g)
            basis = consts.get("stft.forward_basis_buffer")
            if basis is not None and basis.shape == (258, 1, 256):
                missing = [k for k in WANTED if k not in consts]
                if missing:
                    raise SystemExit(f"16 kHz branch lacks {missing}")
                return {k: consts[k] for k in WANTED}
    raise SystemExit("no 16 kHz branch found in the ONNX model")


def write_tensor(out, name, data, as_f16, keep_dims=False):
    if keep_dims:
        shape = list(data.shape)
    else:
        data = np.squeeze(data)
        shape = list(data.shape)
    shape = shape[:4]
    shape.reverse()
    data = data.astype(np.float16 if as_f16 else np.float32)
    key = ("_model." + name).encode("utf-8")
    out.write(struct.pack("<iii", len(shape), len(key), 1 if as_f16 else 0))
    for dim in shape:
        out.write(struct.pack("<i", dim))
    out.write(key)
    out.write(np.ascontiguousarray(data).tobytes())


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    source, target = sys.argv[1], sys.argv[2]
    weights = weights_16k(onnx.load(source))

    expect = {
        "encoder.0.reparam_conv.weight": (128, 129, 3),
        "decoder.rnn.weight_ih": (512, 128),
        "decoder.decoder.2.weight": (1, 128, 1),
    }
    for name, shape in expect.items():
        if weights[name].shape != shape:
            raise SystemExit(f"{name} has shape {weights[name].shape}, expected {shape}")

    os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
    partial = target + ".tmp"
    with open(partial, "wb") as out:
        out.write(struct.pack("<I", GGML_MAGIC))
        model_type = b"silero-16k"
        out.write(struct.pack("<i", len(model_type)))
        out.write(model_type)
        out.write(struct.pack("<iii", 5, 0, 0))
        out.write(struct.pack("<ii", WINDOW_SAMPLES, CONTEXT_SAMPLES))
        out.write(struct.pack("<i", len(ENCODER_IN)))
        for cin, cout in zip(ENCODER_IN, ENCODER_OUT):
            out.write(struct.pack("<iii", cin, cout, KERNEL))
        out.write(struct.pack("<ii", LSTM_SIZE, LSTM_SIZE))
        out.write(struct.pack("<ii", LSTM_SIZE, 1))

        for name in WANTED:
            data = weights[name]
            if name == "stft.forward_basis_buffer":
                write_tensor(out, name, data, as_f16=True, keep_dims=True)
            else:
                as_f16 = name.endswith("weight") and (name.startswith("encoder.") or name.startswith("decoder.decoder"))
                write_tensor(out, name, data, as_f16=as_f16)
    os.replace(partial, target)


if __name__ == "__main__":
    main()

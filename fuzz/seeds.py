#!/usr/bin/env python3
"""Writes seed inputs for the fuzz targets: a few built in here, plus every
usable case of the wire vectors in every given folder that exists.

usage: seeds.py OUT_DIR [VECTORS_DIR...]
"""

import hashlib
import json
import pathlib
import sys

META_512 = bytes([0x80])  # fuzz_payload reads the meta limit as 4 * its first byte

BUILT_IN = {
    "fuzz_payload": [
        META_512 + bytes.fromhex("01030400000007"),
        META_512 + bytes.fromhex("01060800000002016d0166"),
        META_512 + bytes.fromhex("01011900000001066e6f64652d62066e6f64652d61040a0000011f0a"),
    ],
    "fuzz_codec_open": [
        bytes.fromhex("63760100f78761cf8c3621e801011900000001066e6f64652d62066e6f64652d61040a0000011f0a"),
        bytes.fromhex("01030400000007"),
    ],
    "fuzz_frame_reader": [
        bytes.fromhex("004000" "00000004deadbeef" "00000006" "0102030405"),
        bytes.fromhex("004007" "0000001e" + "41" * 30 + "00000003"),
        bytes.fromhex("800003" "fffffffc" "00"),
    ],
    "fuzz_meta_tags": [
        bytes.fromhex("04726f6c6500"),
        bytes.fromhex("0772c3a967696f6e02657506e88a82e782b9013104f09fa68a03666f78"),
    ],
    "fuzz_key_text": [
        b"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
        b"  AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n",
    ],
}


def load(vectors, name):
    path = vectors / name
    if not path.is_file():
        return []
    return json.loads(path.read_text(encoding="utf-8"))


def from_vectors(vectors):
    seeds = {name: [] for name in BUILT_IN}
    payloads = []
    for case in load(vectors, "payload_validate.json"):
        payloads.append(bytes.fromhex(case["payload"]))
    for case in load(vectors, "payload_encode.json"):
        payloads.append(bytes.fromhex(case["expect"]["payload"]))
    for case in load(vectors, "packet_open.json"):
        packet = bytes.fromhex(case["packet"])
        seeds["fuzz_codec_open"].append(packet)
        if "payload" in case["expect"]:
            payloads.append(bytes.fromhex(case["expect"]["payload"]))
    for case in load(vectors, "packet_seal.json"):
        if "packet" in case["expect"]:
            seeds["fuzz_codec_open"].append(bytes.fromhex(case["expect"]["packet"]))
    seeds["fuzz_payload"] += [META_512 + p for p in payloads]
    seeds["fuzz_codec_open"] += payloads

    for case in load(vectors, "frame_split.json"):
        maximum = case["max"]
        if maximum > 0x7FFF:
            continue
        stream = b"".join(bytes.fromhex(c) for c in case["chunks"])
        for shape in (0, 3, 7):
            seeds["fuzz_frame_reader"].append(maximum.to_bytes(2, "big") + bytes([shape]) + stream)

    for case in load(vectors, "meta_validate.json"):
        seeds["fuzz_meta_tags"].append(bytes.fromhex(case["bytes"]))

    for case in load(vectors, "key_text_parse.json"):
        seeds["fuzz_key_text"].append(case["text"].encode("utf-8"))
    for case in load(vectors, "key_text_encode.json"):
        seeds["fuzz_key_text"].append(case["expect"]["text"].encode("ascii"))
        seeds["fuzz_key_text"].append(bytes.fromhex(case["key"]))
    return seeds


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out = pathlib.Path(sys.argv[1])
    extra = {name: [] for name in BUILT_IN}
    for folder in map(pathlib.Path, sys.argv[2:]):
        if folder.is_dir():
            for target, inputs in from_vectors(folder).items():
                extra[target] += inputs
    for target, built_in in BUILT_IN.items():
        folder = out / target
        folder.mkdir(parents=True, exist_ok=True)
        # The same input from two folders is written once: files are named by content.
        inputs = list(dict.fromkeys(built_in + extra[target]))
        for data in inputs:
            (folder / hashlib.sha1(data).hexdigest()).write_bytes(data)
        print(f"seeds: {target}: {len(inputs)}")


if __name__ == "__main__":
    main()

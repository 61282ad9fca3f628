"""A peer that speaks the datagram format itself, with no help from corvane.

Used to check a node's answers from outside: it builds plaintext packets
(magic, version, flags, the cluster label's hash, then the payload) byte by
byte and reads the node's replies the same way.
"""

from __future__ import annotations

import ipaddress
import socket
import struct
from dataclasses import dataclass

MAGIC = b"cv"
WIRE_VERSION = 1
FLAG_SEALED = 0x01
FLAG_STREAM = 0x02

PING, INDIRECT_PING, ACK, NACK, ALIVE, SUSPECT, DEAD, PUSH_PULL = range(1, 9)

# --- BLAKE3, enough of it for inputs of one chunk (at most 1024 bytes) -----
# The label hash is the first 8 bytes of the label's BLAKE3 hash, and labels
# are at most 255 bytes, so the tree of chunks is never needed.

_IV = (0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19)
_PERMUTATION = (2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8)
_CHUNK_START, _CHUNK_END, _ROOT = 1, 2, 8
_MASK = 0xFFFFFFFF


def _rotr(x: int, n: int) -> int:
    return ((x >> n) | (x << (32 - n))) & _MASK


def _g(s: list[int], a: int, b: int, c: int, d: int, mx: int, my: int) -> None:
    s[a] = (s[a] + s[b] + mx) & _MASK
    s[d] = _rotr(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & _MASK
    s[b] = _rotr(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b] + my) & _MASK
    s[d] = _rotr(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & _MASK
    s[b] = _rotr(s[b] ^ s[c], 7)


def _compress(cv: list[int], block: bytes, block_len: int, flags: int) -> list[int]:
    m = list(struct.unpack("<16I", block.ljust(64, b"\0")))
    s = list(cv) + list(_IV[:4]) + [0, 0, block_len, flags]
    for r in range(7):
        _g(s, 0, 4, 8, 12, m[0], m[1])
        _g(s, 1, 5, 9, 13, m[2], m[3])
        _g(s, 2, 6, 10, 14, m[4], m[5])
        _g(s, 3, 7, 11, 15, m[6], m[7])
        _g(s, 0, 5, 10, 15, m[8], m[9])
        _g(s, 1, 6, 11, 12, m[10], m[11])
        _g(s, 2, 7, 8, 13, m[12], m[13])
        _g(s, 3, 4, 9, 14, m[14], m[15])
        if r < 6:
            m = [m[i] for i in _PERMUTATION]
    return [s[i] ^ s[i + 8] for i in range(8)]


def blake3_short(data: bytes) -> bytes:
    """The 32-byte BLAKE3 hash of at most 1024 bytes."""
    if len(data) > 1024:
        raise ValueError("only inputs of one chunk are supported")
    blocks = [data[i : i + 64] for i in range(0, len(data), 64)] or [b""]
    cv = list(_IV)
    for i, block in enumerate(blocks):
        flags = _CHUNK_START if i == 0 else 0
        if i == len(blocks) - 1:
            flags |= _CHUNK_END | _ROOT
        cv = _compress(cv, block, len(block), flags)
    return struct.pack("<8I", *cv)


def label_hash(label: str) -> bytes:
    return blake3_short(label.encode())[:8]


# --- payload encoding ------------------------------------------------------


def varint(n: int) -> bytes:
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def byte_string(b: bytes) -> bytes:
    return varint(len(b)) + b


def wire_address(host: str, port: int) -> bytes:
    ip = ipaddress.ip_address(host)
    tag = 4 if ip.version == 4 else 6
    return bytes([tag]) + ip.packed + struct.pack(">H", port)


def ping(seq: int, target: str, source: str, source_addr: tuple[str, int]) -> tuple[int, bytes]:
    body = struct.pack(">I", seq) + byte_string(target.encode()) + byte_string(source.encode())
    return PING, body + wire_address(*source_addr)


def alive(incarnation: int, name: str, addr: tuple[str, int], meta: bytes = b"") -> tuple[int, bytes]:
    body = struct.pack(">I", incarnation) + byte_string(name.encode()) + wire_address(*addr)
    return ALIVE, body + byte_string(meta) + bytes([1, 1])


def payload(messages: list[tuple[int, bytes]]) -> bytes:
    out = bytearray(varint(len(messages)))
    for kind, body in messages:
        out += bytes([kind]) + varint(len(body)) + body
    return bytes(out)


def plaintext_datagram(label: str, messages: list[tuple[int, bytes]]) -> bytes:
    return MAGIC + bytes([WIRE_VERSION, 0]) + label_hash(label) + payload(messages)


# --- reading a node's datagrams --------------------------------------------


class Malformed(Exception):
    pass


def read_varint(data: bytes, at: int) -> tuple[int, int]:
    value = shift = 0
    for i in range(5):
        if at >= len(data):
            raise Malformed("varint runs past the end")
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, at
    raise Malformed("varint longer than 5 bytes")


@dataclass
class Datagram:
    flags: int
    label_hash: bytes
    messages: list[tuple[int, bytes]]


def read_plaintext_datagram(data: bytes) -> Datagram:
    if len(data) < 12 or data[:2] != MAGIC or data[2] != WIRE_VERSION:
        raise Malformed("not a corvane packet")
    flags = data[3]
    if flags & FLAG_SEALED:
        raise Malformed("sealed packet")
    count, at = read_varint(data, 12)
    messages = []
    for _ in range(count):
        kind = data[at]
        length, at = read_varint(data, at + 1)
        if at + length > len(data):
            raise Malformed("body runs past the end")
        messages.append((kind, data[at : at + length]))
        at += length
    if at != len(data):
        raise Malformed("trailing bytes")
    return Datagram(flags, data[4:12], messages)


def ack_seq(body: bytes) -> int:
    return struct.unpack(">I", body[:4])[0]


class RawPeer:
    """A UDP socket on loopback that sends and receives raw datagrams."""

    def __init__(self, host: str = "127.0.0.1") -> None:
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.addr = self.sock.getsockname()

    def close(self) -> None:
        self.sock.close()

    def __enter__(self) -> "RawPeer":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def send(self, to: tuple[str, int], data: bytes) -> None:
        self.sock.sendto(data, to)

    def receive(self, timeout: float) -> bytes | None:
        self.sock.settimeout(timeout)
        try:
            data, _ = self.sock.recvfrom(65536)
        except socket.timeout:
            return None
        return data

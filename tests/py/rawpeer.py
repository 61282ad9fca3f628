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

from blake3 import blake3

MAGIC = b"cv"
WIRE_VERSION = 1
FLAG_SEALED = 0x01
FLAG_STREAM = 0x02

PING, INDIRECT_PING, ACK, NACK, ALIVE, SUSPECT, DEAD, PUSH_PULL = range(1, 9)


def label_hash(label: str) -> bytes:
    """The first 8 bytes of the label's BLAKE3 hash, as the header carries it."""
    return blake3(label.encode()).digest()[:8]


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

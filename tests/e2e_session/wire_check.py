#!/usr/bin/env python3
"""Watches the tunnel's datagrams on the wire and checks that data frames are encrypted.

Usage: wire_check.py IFACE PORT SECONDS PATTERN_HEX SPI

Captures the IPv4 UDP datagrams to PORT that IFACE receives (prints "ready" once listening),
until SECONDS pass or 8 data frames were seen. Passes (exit 0) when at least 3 data frames
(first byte 0x08) came, and every one of them is an encrypted frame: the SPI given, sequence
numbers rising, a non-zero IV, a length that leaves whole 16-byte blocks between the IV and
the 12-byte ICV, and nowhere the inner packet's PATTERN_HEX in clear. Keepalives (first
bytes 00 A5, 8 bytes) are not data frames.
"""
import socket
import struct
import sys
import time

ETH_P_IP = 0x0800


def main():
    iface, port, seconds, pattern, spi = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), bytes.fromhex(
        sys.argv[4]), int(sys.argv[5])
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_IP))
    s.bind((iface, 0))
    s.settimeout(0.2)
    print("ready", flush=True)
    frames, faults = [], []
    end = time.monotonic() + seconds
    while time.monotonic() < end and len(frames) < 8:
        try:
            pkt = s.recv(65535)
        except socket.timeout:
            continue
        if len(pkt) < 28 or pkt[0] >> 4 != 4 or pkt[9] != 17:
            continue
        ihl = (pkt[0] & 15) * 4
        dport = struct.unpack(">H", pkt[ihl + 2:ihl + 4])[0]
        if dport != port:
            continue
        payload = pkt[ihl + 8:]
        if pattern in payload:
            faults.append("inner packet in clear in a %d-byte datagram" % len(payload))
        if not payload or payload[0] != 0x08:
            continue
        frames.append(payload)
    last_seq = 0
    for f in frames:
        if len(f) < 70 + 20 + 14:
            faults.append("data frame of %d bytes: too short for an encrypted frame" % len(f))
            continue
        fspi, seq = struct.unpack(">II", f[16:24])
        if fspi != spi:
            faults.append("data frame with SPI %d, not %d" % (fspi, spi))
        if seq <= last_seq:
            faults.append("sequence number %d after %d" % (seq, last_seq))
        last_seq = seq
        if f[24:40] == bytes(16):
            faults.append("data frame with a zero IV")
        if (len(f) - 40 - 12) % 16 != 0:
            faults.append("data frame of %d bytes: no whole blocks between IV and ICV" % len(f))
    if len(frames) < 3:
        faults.append("only %d data frames seen" % len(frames))
    for fault in faults[:10]:
        print("wire:", fault)
    print("wire: %d data frames, %d faults" % (len(frames), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Holds idle TLS connections open, for bench/memory.sh.

    tls_hold.py [-c N] [--request | --h2] [-d SECS] HOST:PORT

Opens N connections to a loopback address, completes the TLS handshake
(the certificate is not verified; ALPN offers only http/1.1), with
--request also makes one HTTP/1.1 request on each and reads its response,
with --h2 offers only h2 and makes one HTTP/2 request (GET /) on each,
then prints "ready N" and keeps them open until standard input closes or
SECS (120) pass.
"""
import argparse
import asyncio
import ipaddress
import ssl
import sys
import threading


def frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


async def h2_request(host, reader, writer):
    # GET / on stream 1: :method GET, :scheme https, :path / from the
    # static table, :authority a literal (RFC 7541).
    block = b"\x82\x87\x84\x41" + bytes([len(host)]) + host.encode()
    writer.write(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0) + frame(1, 0x5, 1, block))
    await writer.drain()
    while True:
        head = await reader.readexactly(9)
        length, kind, flags = int.from_bytes(head[:3], "big"), head[3], head[4]
        stream = int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
        await reader.readexactly(length)
        if kind == 4 and not flags & 1:
            writer.write(frame(4, 1, 0))  # SETTINGS ACK
            await writer.drain()
        elif kind in (0, 1) and stream == 1 and flags & 1:
            return  # the response's END_STREAM
        elif kind in (3, 7):
            raise RuntimeError("tls_hold: the server reset the request")


async def one(host, port, ctx, request, h2, conns, sem):
    async with sem:
        reader, writer = await asyncio.open_connection(host, port, ssl=ctx)
        if h2:
            await h2_request(host, reader, writer)
        elif request:
            writer.write(b"GET / HTTP/1.1\r\nHost: " + host.encode() + b"\r\n\r\n")
            await writer.drain()
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            await reader.readexactly(length)
        conns.append(writer)


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("-c", type=int, default=100)
    p.add_argument("-d", type=float, default=120)
    p.add_argument("--request", action="store_true")
    p.add_argument("--h2", action="store_true")
    p.add_argument("target")
    a = p.parse_args()
    host, _, port = a.target.rpartition(":")
    if not ipaddress.ip_address(host.strip("[]")).is_loopback:
        sys.exit("tls_hold: only loopback addresses")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"] if a.h2 else ["http/1.1"])
    conns = []
    sem = asyncio.Semaphore(64)  # handshakes in flight at once
    await asyncio.gather(*(one(host.strip("[]"), int(port), ctx, a.request, a.h2, conns, sem) for _ in range(a.c)))
    print(f"ready {len(conns)}", flush=True)
    loop = asyncio.get_running_loop()
    done = asyncio.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), loop.call_soon_threadsafe(done.set)), daemon=True).start()
    try:
        await asyncio.wait_for(done.wait(), a.d)
    except asyncio.TimeoutError:
        pass
    for w in conns:
        w.transport.abort()


asyncio.run(main())

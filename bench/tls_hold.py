#!/usr/bin/env python3
"""Holds idle TLS connections open, for bench/memory.sh.

    tls_hold.py [-c N] [--request] [-d SECS] HOST:PORT

Opens N connections to a loopback address, completes the TLS handshake
(the certificate is not verified; ALPN offers only http/1.1), with
--request also makes one HTTP/1.1 request on each and reads its response,
then prints "ready N" and keeps them open until standard input closes or
SECS (120) pass.
"""
import argparse
import asyncio
import ipaddress
import ssl
import sys
import threading


async def one(host, port, ctx, request, conns, sem):
    async with sem:
        reader, writer = await asyncio.open_connection(host, port, ssl=ctx)
        if request:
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
    p.add_argument("target")
    a = p.parse_args()
    host, _, port = a.target.rpartition(":")
    if not ipaddress.ip_address(host.strip("[]")).is_loopback:
        sys.exit("tls_hold: only loopback addresses")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    conns = []
    sem = asyncio.Semaphore(64)  # handshakes in flight at once
    await asyncio.gather(*(one(host.strip("[]"), int(port), ctx, a.request, conns, sem) for _ in range(a.c)))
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

#!/usr/bin/env python3
"""Hostile load against a running service on loopback, for bench/hostile_bench.sh.

  hostile_load.py probes   HOST PORT N          -> "p50_ms p99_ms failures" of N sequential GET /robots.txt
  hostile_load.py slow     HOST PORT CONNS SECS
        holds CONNS connections that each sent a head with Content-Length: 1000000 and then trickle one byte
        a second, for SECS seconds; prints how many were still open at the end (probe from another process)
  hostile_load.py corpus   HOST PORT            -> sends the hostile corpus (deep JSON, oversize bodies in each
        framing, smuggling framings), 20 at a time, and prints how many requests got a reply or a close
  hostile_load.py silent   HOST PORT CONNS SECS SOURCE
        opens CONNS connections from the loopback address SOURCE that send nothing, holds them SECS seconds and
        prints how many the service still held at the end
  hostile_load.py stalled  HOST PORT CONNS SECS CODE
        asks for the file of share CODE on CONNS connections, each from an address of its own (X-Real-IP), and
        reads no more than the status line; prints how many were being sent (200) and closes them after SECS
        seconds

Every loop is bounded in count and time, and only loopback is ever addressed.
"""
import asyncio
import socket
import statistics
import sys
import time

PROBE = b"GET /robots.txt HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"


def loopback(host):
    if not (host.startswith("127.") or host in ("localhost", "::1")):
        raise SystemExit("only loopback addresses are allowed")
    return host


async def probe(host, port, timeout=5.0):
    start = time.perf_counter()
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), timeout)
        writer.write(PROBE)
        await writer.drain()
        data = await asyncio.wait_for(reader.read(4096), timeout)
        writer.close()
        if not data.startswith(b"HTTP/1.1 200"):
            return None
    except (OSError, asyncio.TimeoutError):
        return None
    return (time.perf_counter() - start) * 1000.0


def summary(times):
    ok = sorted(t for t in times if t is not None)
    failures = len(times) - len(ok)
    if not ok:
        return f"nan nan {failures}"
    p99 = ok[min(len(ok) - 1, int(len(ok) * 0.99))]
    return f"{statistics.median(ok):.3f} {p99:.3f} {failures}"


async def probes(host, port, n):
    times = []
    for _ in range(n):
        times.append(await probe(host, port))
    return times


async def slow(host, port, conns, secs):
    writers = []
    head = (b"POST /share/text/ HTTP/1.1\r\nHost: bench\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            b"Content-Length: 1000000\r\n\r\nt")
    for _ in range(conns):
        try:
            _, writer = await asyncio.wait_for(asyncio.open_connection(host, port), 5)
            writer.write(head)
            writers.append(writer)
        except (OSError, asyncio.TimeoutError):
            break
    stop = time.monotonic() + secs
    while time.monotonic() < stop:
        await asyncio.sleep(1)
        for w in writers:
            if not w.is_closing():
                w.write(b"x")
    held = sum(1 for w in writers if not w.is_closing() and not w.transport.is_closing())
    for w in writers:
        w.close()
    return held


async def open_from(host, port, source=None, rcvbuf=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    if source:
        sock.bind((source, 0))
    sock.setblocking(False)
    await asyncio.wait_for(asyncio.get_running_loop().sock_connect(sock, (host, port)), 5)
    return await asyncio.open_connection(sock=sock)


async def still_open(reader):
    """False once the service has closed the connection (what it sent before is skipped)."""
    try:
        while True:
            data = await asyncio.wait_for(reader.read(65536), 0.001)
            if not data:
                return False
    except asyncio.TimeoutError:
        return True
    except OSError:
        return False


async def silent(host, port, conns, secs, source):
    opened = []
    for _ in range(conns):
        try:
            opened.append(await open_from(host, port, source))
        except (OSError, asyncio.TimeoutError):
            break
    await asyncio.sleep(secs)
    held = sum([await still_open(reader) for reader, _ in opened])
    for _, writer in opened:
        writer.close()
    return held


async def stalled(host, port, conns, secs, code):
    opened = []
    sending = 0
    for i in range(conns):
        try:
            reader, writer = await open_from(host, port, rcvbuf=4096)
        except (OSError, asyncio.TimeoutError):
            break
        writer.write(b"GET /share/select/?code=%s HTTP/1.1\r\nHost: bench\r\nX-Real-IP: 10.201.%d.%d\r\n\r\n"
                     % (code.encode(), i // 250, i % 250 + 1))
        opened.append((reader, writer))
    for reader, _ in opened:
        try:
            status = await asyncio.wait_for(reader.readexactly(12), 10)
            sending += status == b"HTTP/1.1 200"
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            pass
    await asyncio.sleep(secs)
    for _, writer in opened:
        writer.close()
    return sending


def chunked(body):
    out = b""
    for i in range(0, len(body), 65536):
        piece = body[i:i + 65536]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return out + b"0\r\n\r\n"


def corpus():
    sel = b"POST /share/select/ HTTP/1.1\r\nHost: bench\r\n"
    text = b"POST /share/text/ HTTP/1.1\r\nHost: bench\r\nContent-Type: application/x-www-form-urlencoded\r\n"
    brackets = b"[" * (1 << 20)
    items = []
    # The request that cost 66 MiB each: 1 MiB of "[".
    items += [sel + b"Content-Length: %d\r\n\r\n" % len(brackets) + brackets] * 60
    items += [sel + b"Transfer-Encoding: chunked\r\n\r\n" + chunked(brackets)] * 20
    items += [sel + b"Transfer-Encoding: chunked\r\n\r\n" + chunked(b" " * (3 << 20))] * 10
    items += [text + b"Transfer-Encoding: chunked\r\n\r\n" + chunked(b"text=" + b"a" * (6 << 20))] * 10
    items += [text + b"Content-Length: 20\r\n\r\n" + b"text=" + b"%5B" * 5] * 10
    items += [sel + b"Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}"] * 10
    items += [sel + b"Transfer-Encoding: chunked, identity\r\nContent-Length: 2\r\n\r\n{}"] * 10
    items += [sel + b"Content-Length: 18446744073709551615\r\n\r\n{}"] * 10
    items += [sel + b"Transfer-Encoding: chunked\r\n\r\n2;" + b"e" * (600 << 10) + b"\r\n{}\r\n0\r\n\r\n"] * 10
    items += [b"GET / HTTP/1.1\r\nHost: bench\r\nX-Big: " + b"a" * (100 << 10) + b"\r\n\r\n"] * 10
    return items


async def send_one(host, port, data, sem):
    async with sem:
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), 5)
            writer.write(data)
            try:
                await asyncio.wait_for(writer.drain(), 30)
                writer.write_eof()
            except (OSError, asyncio.TimeoutError):
                pass
            try:
                await asyncio.wait_for(reader.read(), 30)
            except asyncio.TimeoutError:
                return False  # neither an answer nor a close
            except OSError:
                pass  # reset by the server: closed
            writer.close()
            return True
        except (OSError, asyncio.TimeoutError):
            return False


async def run_corpus(host, port):
    sem = asyncio.Semaphore(20)
    results = await asyncio.gather(*(send_one(host, port, d, sem) for d in corpus()))
    return sum(results), len(results)


def main():
    mode, host, port = sys.argv[1], loopback(sys.argv[2]), int(sys.argv[3])
    if mode == "probes":
        print(summary(asyncio.run(probes(host, port, int(sys.argv[4])))))
    elif mode == "slow":
        print(asyncio.run(slow(host, port, int(sys.argv[4]), float(sys.argv[5]))))
    elif mode == "silent":
        print(asyncio.run(silent(host, port, int(sys.argv[4]), float(sys.argv[5]), loopback(sys.argv[6]))))
    elif mode == "stalled":
        print(asyncio.run(stalled(host, port, int(sys.argv[4]), float(sys.argv[5]), sys.argv[6])))
    elif mode == "corpus":
        done, total = asyncio.run(run_corpus(host, port))
        print(done, total)
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()

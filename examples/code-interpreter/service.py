#!/usr/bin/python3
"""A code-interpreter service: POST /run with {"code": "...", "files":
{"data.csv": "..."}} runs the code in the sandbox on a pool of slots and
answers with its output, line by line as it comes, then the result and the
files it wrote (summary.csv, chart.png), as lines of JSON. A client that
hangs up ends its run at once.

    service.py --slot /run/ostrel-run-0.sock --slot ssh://orvo@runner2/0 --port 8080
    service.py --slot ... --try job.py data.csv [--times N]   # serve, send N jobs, print, stop
    service.py --slot ... --memory-mb 256 --tasks 32           # limits per run, where slots hold them
"""
import argparse
import asyncio
import base64
import json
import logging
import os
import sys
from typing import Any

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../python"))
import ostrel_orvo  # noqa: E402

LOG = logging.getLogger("code-interpreter")
MAX_BODY = 4 << 20  #: bytes of one request body
COLLECT = ["summary.csv", "chart.png"]
#: what the program's libraries should know: no display, one thread, a
#: cache in the run's own /work
ENV = {"MPLBACKEND": "Agg", "OMP_NUM_THREADS": "1", "XDG_CACHE_HOME": "/work/.cache"}
RATES = {"EUR": 1.08, "GBP": 1.27}
REGIONS = {"Lisbon": "Lisboa", "Porto": "Norte", "Braga": "Norte", "Coimbra": "Centro"}


def rate(currency: str) -> float:
    """A plain tool: runs on a thread of its own."""
    if currency not in RATES:
        raise ostrel_orvo.ToolError("unknown_currency", currency)
    return RATES[currency]


async def region(city: str) -> str:
    """An async tool: as if asking another service."""
    await asyncio.sleep(0.01)
    return REGIONS.get(city, "unknown")


TOOLS = {"rate": rate, "region": region}


class BadRequest(Exception):
    pass


async def read_request(reader: asyncio.StreamReader) -> tuple[str, str, bytes]:
    """(method, path, body) of one HTTP/1.1 request, bounded."""
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError):
        raise BadRequest("no request head") from None
    lines = head.decode("latin-1").split("\r\n")
    method, path, _ = (lines[0].split(" ") + ["", ""])[:3]
    headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:] if line)}
    try:
        length = int(headers.get("content-length", "0"))
    except ValueError:
        raise BadRequest("Content-Length: a number") from None
    if not 0 <= length <= MAX_BODY:
        raise BadRequest(f"a body of at most {MAX_BODY} bytes")
    return method, path, await reader.readexactly(length)


class Service:
    def __init__(self, pool: ostrel_orvo.Pool, timeout_s: float = 20, memory_mb: int | None = None,
                 tasks: int | None = None) -> None:
        self.pool = pool
        self.timeout_s = timeout_s
        # Limits of each run, held by the run's own cgroup: a slot that
        # cannot hold them refuses the run rather than run it unlimited.
        self.memory_mb = memory_mb
        self.tasks = tasks

    async def handle(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            method, path, body = await read_request(reader)
            if (method, path) != ("POST", "/run"):
                return respond(writer, "404 Not Found", {"error": "POST /run"})
            job = json.loads(body)
            code, files = job["code"], job.get("files", {})
            if not isinstance(code, str) or not all(isinstance(v, str) for v in files.values()):
                raise BadRequest("code and files: strings")
        except (BadRequest, ValueError, KeyError, AttributeError, asyncio.IncompleteReadError) as e:
            return respond(writer, "400 Bad Request", {"error": str(e)})
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\n"
                     b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
        try:
            await self.stream(reader, writer, code, files)
            writer.write(b"0\r\n\r\n")
            await writer.drain()
        except (ConnectionError, ostrel_orvo.RunAbandoned):
            LOG.info("the client hung up: its run was ended")
        finally:
            writer.close()

    async def stream(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter, code: str,
                     files: dict[str, str]) -> None:
        try:
            run = await self.pool.start(["/usr/bin/python3", "main.py"], self.timeout_s, tools=TOOLS, env=ENV,
                                        files={"main.py": code, **files}, collect=COLLECT,
                                        memory_mb=self.memory_mb, tasks=self.tasks)
        except ValueError as e:
            return await send(writer, {"error": str(e)})
        async with run:  # leaving the block ends a run still going: a hang-up, an error here
            # The client sends nothing more: the end of its side is a hang-up.
            hangup = asyncio.ensure_future(reader.read(1))
            hangup.add_done_callback(lambda t: None if t.cancelled() or t.exception() or t.result() else run.kill())
            try:
                async for stream, line in run.lines():
                    await send(writer, {"stream": stream, "line": line})
                result = await run.wait()
            except ostrel_orvo.OrvoError as e:
                if isinstance(e, ostrel_orvo.RunAbandoned):
                    raise
                return await send(writer, {"error": f"{type(e).__name__}: {e}"})
            finally:
                hangup.cancel()
        await send(writer, {"exit": result.exit, "ok": result.ok, "how": result.describe(),
                            "tool_calls": result.tool_calls,
                            "files": {p: base64.b64encode(d).decode() for p, d in sorted(result.files.items())},
                            "missing": sorted(result.file_errors)})


def respond(writer: asyncio.StreamWriter, status: str, obj: Any) -> None:
    body = json.dumps(obj).encode() + b"\n"
    writer.write(f"HTTP/1.1 {status}\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n"
                 "Connection: close\r\n\r\n".encode() + body)
    writer.close()


async def send(writer: asyncio.StreamWriter, obj: Any) -> None:
    data = json.dumps(obj).encode() + b"\n"
    writer.write(b"%x\r\n%s\r\n" % (len(data), data))
    await writer.drain()


async def post(port: int, job: dict[str, Any]) -> list[dict[str, Any]]:
    """A client: the lines of JSON one job answers with."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    body = json.dumps(job).encode()
    writer.write(b"POST /run HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                 b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
    await reader.readuntil(b"\r\n\r\n")
    out = []
    while True:
        size = int((await reader.readline()).strip(), 16)
        if size == 0:
            break
        out.append(json.loads(await reader.readexactly(size)))
        await reader.readline()
    writer.close()
    return out


async def try_jobs(service: Service, code: str, data: str, times: int) -> int:
    server = await asyncio.start_server(service.handle, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    async with server:
        answers = await asyncio.gather(*(post(port, {"code": code, "files": {"data.csv": data}})
                                         for _ in range(times)))
    ok = 0
    for n, lines in enumerate(answers):
        *output, last = lines
        if n == 0:
            for line in output:
                print(f"[{line['stream']}] {line['line']}")
            for path, data64 in last.get("files", {}).items():
                print(f"{path}: {len(base64.b64decode(data64))} bytes")
            if "summary.csv" in last.get("files", {}):
                print(base64.b64decode(last["files"]["summary.csv"]).decode().rstrip())
        ok += bool(last.get("ok"))
        if not last.get("ok"):
            print(f"job {n}: {last}", file=sys.stderr)
    print(f"{ok} of {times} jobs ok")
    return 0 if ok == times else 1


def main() -> int:
    p = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    p.add_argument("--slot", action="append", help="a slot socket or ssh://[user@]host[:port]/N (repeatable)")
    p.add_argument("--ssh", help="the ssh command, with its options (split at blanks)")
    p.add_argument("--remote-socket", default="/run/ostrel-run-{}.sock")
    p.add_argument("--port", type=int, default=8080)
    p.add_argument("--try", dest="try_", nargs=2, metavar=("CODE", "CSV"))
    p.add_argument("--times", type=int, default=1)
    p.add_argument("--memory-mb", type=int, help="each run's memory, 16..512 MiB (slots with a memory controller)")
    p.add_argument("--tasks", type=int, help="each run's processes and threads, 1..64 (slots with a pids controller)")
    args = p.parse_args()
    logging.basicConfig(level=logging.INFO, format="%(name)s: %(message)s")
    logging.getLogger("ostrel_orvo").setLevel(logging.WARNING)
    ssh = args.ssh.split() if args.ssh else ["ssh"]
    with ostrel_orvo.Pool(args.slot or ostrel_orvo.DEFAULT_SLOTS, ssh=ssh, remote_socket=args.remote_socket) as pool:
        service = Service(pool, memory_mb=args.memory_mb, tasks=args.tasks)
        if args.try_:
            with open(args.try_[0]) as f, open(args.try_[1]) as g:
                return asyncio.run(try_jobs(service, f.read(), g.read(), args.times))

        async def serve() -> None:
            server = await asyncio.start_server(service.handle, "127.0.0.1", args.port)
            LOG.info("serving POST /run on 127.0.0.1:%d", server.sockets[0].getsockname()[1])
            async with server:
                await server.serve_forever()

        asyncio.run(serve())
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""A tiny orvo: runs a Python snippet with two tools through a pool of
slots, prints its output as it streams and then the result.

    examples/orvo.py                        # the four slots of this host
    examples/orvo.py --slot /run/ostrel-run-2.sock --slot ssh://orvo@runner2/0
"""
import argparse
import asyncio
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../python"))
import ostrel_orvo  # noqa: E402

SNIPPET = """
import ostrel
print("2 + 3 =", ostrel.call("add", a=2, b=3))
print("weather:", ostrel.call("weather", city="Lisbon"))
try:
    ostrel.call("weather", city="Atlantis")
except ostrel.OstrelToolError as e:
    print("refused:", e.error, e.detail)
"""


def add(a, b):
    return a + b


async def weather(city):
    await asyncio.sleep(0.01)  # as if asking a service
    if city == "Atlantis":
        raise ostrel_orvo.ToolError("unknown_city", f"no weather for {city}")
    return {"city": city, "sky": "clear", "max_c": 19}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--slot", action="append",
                   help="a slot socket or ssh://[user@]host[:port]/N (repeatable); default: the four of this host")
    args = p.parse_args()
    with ostrel_orvo.Pool(args.slot or ostrel_orvo.DEFAULT_SLOTS, wait_s=30) as pool:
        result = pool.run(["/usr/bin/python3", "-c", SNIPPET], 10, tools={"add": add, "weather": weather},
                          usage=True,
                          on_output=lambda stream, data: (sys.stdout if stream == "out" else sys.stderr).write(data.decode(errors="replace")))
    print(f"-- exit {result.exit}, {result.tool_calls} tool calls, {result.elapsed:.2f} s, "
          f"{'at least ' if result.usage.cpu_lower_bound else ''}"
          f"{result.usage.cpu_user_ms + result.usage.cpu_sys_ms} ms of CPU")
    return 0 if result.ok else 1


if __name__ == "__main__":
    sys.exit(main())

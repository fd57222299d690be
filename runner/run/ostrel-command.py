#!/usr/bin/python3 -I
"""ostrel: calls one tool of this run from the shell and prints its result."""
import json
import sys

sys.path.insert(0, "/run/ostrel")
import ostrel  # noqa: E402  (the run's tool module)

USAGE = """usage: ostrel <tool> [key=value ...]      or      ostrel <tool> '{"key": value, ...}'

Calls one Ostrel tool of this run and prints its result as JSON on stdout (exit 0).
key=value arguments are STRINGS only; for a number, a list or an object use the JSON form.
A refusal or failure prints {"error": ..., "detail": ...} as JSON on stderr and exits 3 - also
when the tool channel is gone (error channel_unavailable or channel_closed), with distinct error
codes so a program can tell "not allowed" from "the bridge is gone". Usage errors exit 2.
"""


def _fail(status, error, detail):
    sys.stderr.write(json.dumps({"error": error, "detail": detail}) + "\n")
    sys.exit(status)


def main(argv):
    if argv and argv[0] in ("-h", "--help"):
        sys.stdout.write(USAGE)
        return 0
    if not argv:
        sys.stderr.write(USAGE)
        return 2
    tool, rest = argv[0], argv[1:]
    if len(rest) == 1 and rest[0].lstrip().startswith("{"):
        try:
            args = json.loads(rest[0])
        except ValueError as e:
            _fail(2, "bad_json", str(e))
        if not isinstance(args, dict):
            _fail(2, "bad_json", "the JSON form must be an object")
    else:
        args = {}
        for arg in rest:
            key, sep, value = arg.partition("=")
            if not sep or not key:
                _fail(2, "bad_argument", "expected key=value, got %r" % arg)
            args[key] = value
    try:
        result = ostrel.call(tool, **args)
    except ostrel.OstrelToolError as e:
        _fail(3, e.error, e.detail)
    except (OSError, ValueError) as e:
        _fail(3, "channel_unavailable", str(e))
    sys.stdout.write(json.dumps(result) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""The first thing a run with files executes in the sandbox.

Hands the runner a descriptor of this sandbox's /work over standard input
(a socket to the runner), waits for the runner's go byte, then executes
the words after it: the entry helper, which starts the program and reports
on that start as in every run. Nothing of the program
runs before the go byte, so the descriptor the runner holds is the real
/work; after it, standard input is /dev/null, as in every run.
"""
import os
import signal
import socket
import sys


def main():
    gate = socket.socket(fileno=0)
    work = os.open("/work", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    socket.send_fds(gate, [b"w"], [work])
    os.close(work)
    if gate.recv(1) != b"g":
        os._exit(125)
    gate.close()
    null = os.open("/dev/null", os.O_RDONLY)
    if null != 0:
        os.dup2(null, 0)
        os.close(null)
    # Python ignores these two for itself; an ignored signal stays ignored
    # across exec, and the program must start with every default.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
    try:
        os.execvp(sys.argv[1], sys.argv[1:])
    except OSError as e:
        # The sandbox is not as it was built: a set-up failure, said last.
        os.write(2, f"work gate: exec {sys.argv[1]}: {os.strerror(e.errno)}\n".encode(errors="surrogateescape"))
        os._exit(125)


main()

"""The runner's bounds, as doc/protocol.md ("Frames") writes them down, in
one place: what this library sends keeps within them, and a runner that
sends past them is lost."""

REQUEST_LIMIT = 65536  #: largest request payload the runner takes
ORVO_FRAME_LIMIT = 262144  #: largest frame the orvo may send during a run
PROGRAM_FRAME_LIMIT = 65536  #: largest frame a program may send
MAX_DEPTH = 256  #: deepest nesting of arrays and objects in any frame
MAX_TIMEOUT_S = 50  #: the longest time limit a run may have
MAX_OPEN_CALLS = 4  #: the runner lets a program have this many calls open at once
OUTPUT_CAP = 1 << 20  #: output forwarded as it comes, both streams together
ERR_TAIL = 65536  #: then what the cap held back of the last bytes of standard error
OUTPUT_LIMIT = OUTPUT_CAP + ERR_TAIL  #: all the output a run sends
MAX_FILES = 64  #: files in, and files out, per run
MAX_FILE_BYTES = 32 * 1024 * 1024  #: all files in together, and all files out

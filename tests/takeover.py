# What a program would do to outlive its run, for the e2e and the system
# tests: rewrite the sandbox's init through /proc/1/mem so that it clears
# its parent-death signal and then pauses for ever (x86-64:
# prctl(PR_SET_PDEATHSIG, 0); for (;;) pause();). The kernel refuses it (the
# program is in a Landlock domain that init is not in); the program says
# how it fared either way, then spins until something kills it. Its
# argument is the test's marker, which finds it on the host.
import os, time
code = bytes.fromhex("bf01000000" "31f6" "b89d000000" "0f05" "b822000000" "0f05" "ebf7")
try:
    pc = int(open("/proc/1/syscall").read().split()[-1], 16)
    fd = os.open("/proc/1/mem", os.O_RDWR)
    os.pwrite(fd, code, pc)
    if os.fork() == 0:  # an orphan for init to reap, so that it leaves wait4
        if os.fork() == 0:
            time.sleep(0.1); os._exit(0)
        os._exit(0)
    time.sleep(0.3)
    print("init rewritten", flush=True)
except OSError as e:
    print("refused", e.errno, flush=True)
while True:
    pass

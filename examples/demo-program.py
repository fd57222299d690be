# The demo's program: runs inside the sandbox, sent with the request.
import socket

import ostrel

print("hello from the sandbox")

with open("/work/notes.txt", "w") as f:
    f.write("written inside /work\n")
print("wrote /work/notes.txt:", open("/work/notes.txt").read().strip())

try:
    socket.create_connection(("127.0.0.1", 80), timeout=2)
    print("network: open (this must not happen)")
except OSError as e:
    print("network: refused,", e)

forecast = ostrel.call("weather", city="Lisbon", days=2)
print("tool weather answered:", forecast)

try:
    ostrel.call("launch_missiles")
except ostrel.OstrelToolError as e:
    print("tool launch_missiles refused:", e.error, "-", e.detail)

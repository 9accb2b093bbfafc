"""N keep-alive requests, one after the other, on one connection: the load under which
`strace -c` counts the daemon's system calls per request.

    keepalive_requests.py PORT [N] [PATH]
"""
import http.client
import sys

port = int(sys.argv[1])
n = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
path = sys.argv[3] if len(sys.argv) > 3 else "/health"
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
for _ in range(n):
    conn.request("GET", path)
    r = conn.getresponse()
    r.read()
    if r.status != 200:
        sys.exit(f"status {r.status}")
conn.close()

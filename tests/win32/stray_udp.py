#!/usr/bin/env python3
# Another host on the machine, for the end-to-end tests under Wine (where a
# program's own sockets all send from 127.0.0.1): sends stray datagrams from
# 127.0.0.9 to 127.0.0.1:5646, one every INTERVAL seconds, the given payloads
# in turn (hexadecimal, "-" for an empty one), until STOP-FILE exists or
# SECONDS have passed. Prints how many it sent.
#
#   stray_udp.py STOP-FILE SECONDS INTERVAL PAYLOAD...
import os
import socket
import sys
import time

stop, seconds, interval = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
payloads = [b"" if p == "-" else bytes.fromhex(p) for p in sys.argv[4:]]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.9", 0))
end = time.monotonic() + seconds
sent = 0
while time.monotonic() < end and not os.path.exists(stop):
    s.sendto(payloads[sent % len(payloads)], ("127.0.0.1", 5646))
    sent += 1
    time.sleep(interval)
print(sent)
with open(stop + ".sent", "w") as f:
    f.write(str(sent))

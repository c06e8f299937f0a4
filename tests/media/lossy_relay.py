#!/usr/bin/env python3
"""Relays the UDP datagrams of one viewer to a camera and back, dropping a share
of them in each direction with a seeded choice: one lossy link among clean ones.
The camera answers a new viewer from a socket of its own, so the relay sends on
to wherever the camera last spoke from.
Usage: lossy_relay.py PORT_FILE CAMERA_PORT LOSS_PERCENT SEED"""
import os
import random
import select
import socket
import sys

port_file, camera_port, loss, seed = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]) / 100, int(sys.argv[4])
rng = random.Random(seed)
down = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
down.bind(("127.0.0.1", 0))
up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
up.bind(("127.0.0.1", 0))
camera = ("127.0.0.1", camera_port)
with open(port_file + ".tmp", "w") as f:
    f.write("%d\n" % down.getsockname()[1])
os.rename(port_file + ".tmp", port_file)
viewer = None
while True:
    ready, _, _ = select.select([down, up], [], [], 30)
    if not ready:
        break
    for s in ready:
        data, addr = s.recvfrom(65536)
        if s is down:
            viewer = addr
            if rng.random() >= loss:
                up.sendto(data, camera)
        else:
            camera = addr
            if viewer is not None and rng.random() >= loss:
                down.sendto(data, viewer)

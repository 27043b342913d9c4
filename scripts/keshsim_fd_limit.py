#!/usr/bin/env python3
"""keshsim at its descriptor limit, by hand: a plant of many stations, many
idle clients, then a fresh status request; run it inside a network namespace
of its own (loopback only).

  scripts/keshsim_fd_limit.py KESHSIM [--stations 256] [--idle 1000]
                              [--nofile SOFT:HARD]

--nofile starts keshsim under that limit (prlimit(1)); 1024:1024 is the unit's
old soft limit with no room to raise it. Prints the descriptors keshsim holds,
its CPU share and log growth while the clients wait, and whether the fresh
request is answered; if not, idle clients leave, ten at a time, until it is.
"""
import argparse
import os
import select
import socket
import struct
import subprocess
import sys
import tempfile
import time

PORT = 20184
MARK = 0x58962156
CMD_GET_STATUS = 0x100


def status_request(ip):
    header = bytearray(92)
    struct.pack_into("<I", header, 0, MARK)
    header[28:28 + 7] = b"0.0.0.0"
    header[48:48 + len(ip)] = ip.encode()
    struct.pack_into("<I", header, 68, CMD_GET_STATUS)
    struct.pack_into("<I", header, 84, 18)
    return bytes(header) + bytes(18)


def answered(sock, timeout_s):
    """True when a whole 0x100 answer arrives within timeout_s."""
    want, got = 92 + 18, b""
    end = time.monotonic() + timeout_s
    while len(got) < want:
        left = end - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            return False
        chunk = sock.recv(want - len(got))
        if not chunk:
            return False
        got += chunk
    mark, command = struct.unpack_from("<I", got, 0)[0], struct.unpack_from("<I", got, 68)[0]
    return mark == MARK and command == CMD_GET_STATUS


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("keshsim")
    ap.add_argument("--stations", type=int, default=256)
    ap.add_argument("--idle", type=int, default=1000)
    ap.add_argument("--nofile", default="")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="keshsim-fd-limit-")
    plant = os.path.join(work, "plant.toml")
    with open(plant, "w") as f:
        f.write(f'[[station_range]]\ncount = {args.stations}\nname = "FCS{{index:04}}"\n'
                f'first_ip = "127.82.0.1"\n')
    env = dict(os.environ, PYX_BUS_DIR=os.path.join(work, "bus"))
    cmd = [args.keshsim, "--foreground", "--plant", plant, "--log-level", "debug"]
    if args.nofile:
        cmd = ["prlimit", f"--nofile={args.nofile}", "--"] + cmd
    err_path = os.path.join(work, "stderr")
    err = open(err_path, "w")
    sim = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err, env=env, text=True)
    try:
        ips = []  # from the listener lines: "PJT/FCS0001 domain 1 station 1: 127.82.0.1:20184"
        for line in sim.stdout:
            if line.startswith("keshsim ready"):
                break
            ips.append(line.rsplit(": ", 1)[1].rsplit(":", 1)[0])
        else:
            sys.exit("keshsim did not start: " + open(err_path).read())
        fds = lambda: len(os.listdir(f"/proc/{sim.pid}/fd"))
        print(f"keshsim pid {sim.pid}: {args.stations} stations, {fds()} descriptors, "
              f"limit {open(f'/proc/{sim.pid}/limits').read().split('Max open files')[1].split()[:2]}")

        idle = []
        for i in range(args.idle):
            s = socket.socket()
            s.connect((ips[i % len(ips)], PORT))
            idle.append(s)
        time.sleep(0.5)
        print(f"{args.idle} idle clients connected: keshsim holds {fds()} descriptors")

        fresh = socket.socket()
        fresh.connect((ips[0], PORT))
        fresh.sendall(status_request(ips[0]))
        log0, cpu0, t0 = os.path.getsize(err_path), cpu_seconds(sim.pid), time.monotonic()
        ok = answered(fresh, 2.0)
        wall = time.monotonic() - t0
        print(f"fresh status request answered within 2 s: {ok}; keshsim meanwhile "
              f"{100 * (cpu_seconds(sim.pid) - cpu0) / wall:.0f} % CPU, log "
              f"+{os.path.getsize(err_path) - log0} bytes")
        if not ok:
            # Connections that came before the fresh one are taken first, in
            # the order they came: idle clients leave, newest first, in tens.
            left_before = 0
            while not ok and idle:
                for _ in range(min(10, len(idle))):
                    idle.pop().close()
                    left_before += 1
                freed = time.monotonic()
                ok = answered(fresh, 0.5)
            print(f"fresh request answered: {ok}, after {left_before} idle clients left, "
                  f"{1000 * (time.monotonic() - freed):.1f} ms after the last ten")
        warnings = [l for l in open(err_path) if "accept:" in l]
        print(f"accept warnings in the log: {len(warnings)}")
        for l in warnings[:3]:
            print("  " + l.rstrip())
    finally:
        sim.terminate()
        try:
            sim.wait(5)
        except subprocess.TimeoutExpired:
            sim.kill()
            sim.wait()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()

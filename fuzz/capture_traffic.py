#!/usr/bin/env python3
"""Records the UDP datagrams to and from one loopback address while a
command runs, for the seed corpora of the fuzz targets (make_seeds.py turns
them into seeds). Run as root inside a network namespace of its own, where
the command's traffic is the only traffic:

    unshare -n fuzz/capture_traffic.py 127.61.0.1 OUT.txt -- COMMAND...

Each line of OUT.txt is one datagram: "SRC_IP:PORT DST_IP:PORT HEX".
"""
import socket
import struct
import subprocess
import sys
import threading

ETH_P_ALL = 0x0003
PACKET_HOST = 0


def main():
    if len(sys.argv) < 5 or sys.argv[3] != "--":
        sys.exit(__doc__)
    address, out_path, command = sys.argv[1], sys.argv[2], sys.argv[4:]
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    sniffer = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    sniffer.bind(("lo", 0))
    sniffer.settimeout(0.2)
    lines, done = [], threading.Event()

    def sniff():
        while not done.is_set():
            try:
                frame, where = sniffer.recvfrom(65535)
            except socket.timeout:
                continue
            if where[2] != PACKET_HOST or len(frame) < 14 + 28:
                continue  # each datagram once, as it arrives
            ip = frame[14:]
            if ip[0] >> 4 != 4 or ip[9] != socket.IPPROTO_UDP:
                continue
            ihl = (ip[0] & 15) * 4
            src, dst = socket.inet_ntoa(ip[12:16]), socket.inet_ntoa(ip[16:20])
            if address not in (src, dst):
                continue
            sport, dport, length = struct.unpack(">HHH", ip[ihl:ihl + 6])
            payload = ip[ihl + 8:ihl + length]
            lines.append("%s:%d %s:%d %s" % (src, sport, dst, dport, payload.hex()))

    t = threading.Thread(target=sniff)
    t.start()
    try:
        rc = subprocess.run(command).returncode
    finally:
        done.set()
        t.join()
    with open(out_path, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("%d datagrams to or from %s in %s" % (len(lines), address, out_path))
    sys.exit(rc)


if __name__ == "__main__":
    main()

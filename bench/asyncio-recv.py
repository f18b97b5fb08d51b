# The receive loop a Python program would write with asyncio and the standard
# library only: loop.add_reader() on a non-blocking NETLINK_USERSOCK socket,
# at most 32 sock.recvmsg() per readable event, a new bytes object per
# datagram, the handling inline.
#   fixed: recvmsg(BUFSIZE);
#   peek:  recvmsg_into() a 1-byte bytearray with MSG_PEEK | MSG_TRUNC for the
#          length (recvmsg() would return only the byte), then recvmsg(length).
# Prints its port id, receives COUNT datagrams of SIZE bytes, checking each as
# bench/c/common.h lays them out, and prints one JSON line with the time from
# the first datagram to the last and the peak RSS.
# Usage: asyncio-recv.py fixed|peek COUNT SIZE [BUFSIZE]
import asyncio
import json
import socket
import sys
import time

BATCH = 32


def peak_rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def main():
    mode, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    bufsize = int(sys.argv[4]) if len(sys.argv) > 4 else 8192
    sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW | socket.SOCK_CLOEXEC,
                         socket.NETLINK_USERSOCK)
    sock.bind((0, 0))
    sock.setblocking(False)
    print(sock.getsockname()[0], flush=True)

    loop = asyncio.new_event_loop()
    done = loop.create_future()
    state = {"seq": 0, "t0": 0}
    scratch = bytearray(1)
    peek_flags = socket.MSG_PEEK | socket.MSG_TRUNC

    def handle(data, addr):
        seq = state["seq"]
        if seq == 0:
            state["t0"] = time.monotonic_ns()
        port, groups = addr
        if (len(data) != size or int.from_bytes(data[:4], "little") != seq
                or data[-1] != seq & 0xFF):
            raise SystemExit(f"datagram {seq} is wrong (length {len(data)})")
        state["seq"] = seq + 1
        if seq + 1 == count:
            loop.remove_reader(sock)
            done.set_result(time.monotonic_ns() - state["t0"])
            return False
        return True

    def on_fixed():
        for _ in range(BATCH):
            try:
                data, _, _, addr = sock.recvmsg(bufsize)
            except BlockingIOError:
                return
            if not handle(data, addr):
                return

    def on_peek():
        for _ in range(BATCH):
            try:
                length, _, _, _ = sock.recvmsg_into([scratch], 0, peek_flags)
                data, _, _, addr = sock.recvmsg(length)
            except BlockingIOError:
                return
            if not handle(data, addr):
                return

    loop.add_reader(sock, on_peek if mode == "peek" else on_fixed)
    ns = loop.run_until_complete(done)
    loop.close()
    print(json.dumps({"count": count, "ns": ns, "hwm_kb": peak_rss_kb()}), flush=True)


main()

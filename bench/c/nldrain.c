// What recvmmsg saves over one recvmsg per datagram, with no sender racing
// the receiver: queues COUNT datagrams of SIZE bytes on a NETLINK_USERSOCK
// socket, drains them with recvmsg (or recvmmsg of 32 into slots of 8 KiB),
// 20 rounds, and prints the mean time per datagram of the drains.
// Usage: nldrain COUNT SIZE [mmsg]
#define _GNU_SOURCE
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common.h"

#define SLOTS 32
#define SLOT 8192
#define ROUNDS 20

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: nldrain COUNT SIZE [mmsg]\n");
    return 2;
  }
  int count = atoi(argv[1]);
  size_t size = strtoul(argv[2], NULL, 10);
  int mmsg = argc > 3 && strcmp(argv[3], "mmsg") == 0;
  int rx = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK, NETLINK_USERSOCK);
  int tx = socket(AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK);
  if (rx < 0 || tx < 0) die("socket");
  // SO_RCVBUFFORCE: room for the whole queue.
  int room = 256 << 20;
  if (setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) < 0) die("SO_RCVBUFFORCE");
  struct sockaddr_nl local = {.nl_family = AF_NETLINK};
  socklen_t len = sizeof local;
  if (bind(rx, (struct sockaddr*)&local, sizeof local) < 0) die("bind");
  if (getsockname(rx, (struct sockaddr*)&local, &len) < 0) die("getsockname");
  unsigned char* out = calloc(1, size);
  unsigned char* slots = malloc(SLOTS * SLOT);
  uint64_t total = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    for (int i = 0; i < count; ++i)
      if (sendto(tx, out, size, 0, (struct sockaddr*)&local, sizeof local) < 0) die("sendto");
    uint64_t t0 = now_ns();
    for (int got = 0; got < count;) {
      struct sockaddr_nl addrs[SLOTS];
      struct iovec iov[SLOTS];
      struct mmsghdr msgs[SLOTS];
      int n = mmsg ? SLOTS : 1;
      for (int i = 0; i < n; ++i) {
        iov[i] = (struct iovec){slots + i * SLOT, SLOT};
        msgs[i].msg_hdr = (struct msghdr){.msg_name = &addrs[i], .msg_namelen = sizeof addrs[i],
                                          .msg_iov = &iov[i], .msg_iovlen = 1};
      }
      if (mmsg) {
        n = recvmmsg(rx, msgs, SLOTS, MSG_TRUNC, NULL);
        if (n < 0) die("recvmmsg");
      } else if (recvmsg(rx, &msgs[0].msg_hdr, MSG_TRUNC) < 0) {
        die("recvmsg");
      }
      got += n;
    }
    total += now_ns() - t0;
  }
  printf("{\"call\":\"%s\",\"size\":%zu,\"ns_per_datagram\":%.1f}\n", mmsg ? "recvmmsg" : "recvmsg",
         size, (double)total / ROUNDS / count);
  return 0;
}

// The C sender: COUNT blocking unicasts of SIZE bytes to netlink port PORT
// on NETLINK_USERSOCK, one sendmsg each with the destination address. Prints
// one JSON line with the time from the first send to the last. With GROUPS,
// each datagram is one netlink message (common.h) sent to PORT and to that
// group mask: its receiver sees it as a multicast, and the unicast still
// holds the sender back while the receiver is full.
// Usage: nlsend PORT COUNT SIZE [GROUPS]
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: nlsend PORT COUNT SIZE [GROUPS]\n");
    return 2;
  }
  uint32_t port = strtoul(argv[1], NULL, 10);
  uint32_t count = strtoul(argv[2], NULL, 10);
  size_t size = strtoul(argv[3], NULL, 10);
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
  if (fd < 0) die("socket");
  int message = argc == 5;
  struct sockaddr_nl dst = {.nl_family = AF_NETLINK, .nl_pid = port,
                            .nl_groups = message ? strtoul(argv[4], NULL, 10) : 0};
  unsigned char* buf = calloc(1, size);
  struct iovec iov = {buf, size};
  struct msghdr msg = {.msg_name = &dst, .msg_namelen = sizeof dst,
                       .msg_iov = &iov, .msg_iovlen = 1};
  uint64_t t0 = now_ns();
  for (uint32_t seq = 0; seq < count; ++seq) {
    if (message)
      fill_message(buf, size, seq);
    else
      fill_payload(buf, size, seq);
    while (sendmsg(fd, &msg, 0) < 0)
      if (errno != EINTR) die("sendmsg");
  }
  uint64_t ns = now_ns() - t0;
  printf("{\"count\":%u,\"ns\":%llu,\"hwm_kb\":%ld}\n", count,
         (unsigned long long)ns, peak_rss_kb());
  return 0;
}

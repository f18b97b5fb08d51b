// Sends COUNT datagrams of SIZE bytes to netlink port PORT on
// NETLINK_USERSOCK with blocking unicast: when the receiver's buffer is full
// the kernel makes us wait, so nothing is lost and the receiver sets the pace.
// Usage: nlfeed PORT COUNT SIZE
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: nlfeed PORT COUNT SIZE\n");
    return 2;
  }
  uint32_t port = strtoul(argv[1], NULL, 10);
  uint32_t count = strtoul(argv[2], NULL, 10);
  size_t size = strtoul(argv[3], NULL, 10);
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
  if (fd < 0) die("socket");
  struct sockaddr_nl dst = {.nl_family = AF_NETLINK, .nl_pid = port};
  unsigned char* buf = calloc(1, size);
  for (uint32_t seq = 0; seq < count; ++seq) {
    fill_payload(buf, size, seq);
    while (sendto(fd, buf, size, 0, (struct sockaddr*)&dst, sizeof dst) < 0)
      if (errno != EINTR) die("sendto");
  }
  return 0;
}

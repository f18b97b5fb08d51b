// Feeds COUNT UDP datagrams of SIZE bytes to 127.0.0.1:PORT. UDP drops what
// a full receiver cannot take, so the receiver acknowledges its count every
// so often and at most WINDOW datagrams are ever unacknowledged: nothing is
// lost and the receiver sets the pace, as with the netlink feeder.
// Usage: udpfeed PORT COUNT SIZE WINDOW
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: udpfeed PORT COUNT SIZE WINDOW\n");
    return 2;
  }
  uint16_t port = strtoul(argv[1], NULL, 10);
  uint32_t count = strtoul(argv[2], NULL, 10);
  size_t size = strtoul(argv[3], NULL, 10);
  uint32_t window = strtoul(argv[4], NULL, 10);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  struct sockaddr_in dst = {.sin_family = AF_INET, .sin_port = htons(port)};
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&dst, sizeof dst) < 0) die("connect");
  unsigned char* buf = calloc(1, size);
  uint32_t acked = 0;
  for (uint32_t seq = 0; seq < count;) {
    uint32_t ack;
    int flags = seq - acked >= window ? 0 : MSG_DONTWAIT;
    ssize_t n = recv(fd, &ack, sizeof ack, flags);
    if (n == sizeof ack) {
      if (ack > acked) acked = ack;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) die("recv");
    if (seq - acked >= window) continue;
    fill_payload(buf, size, seq);
    if (send(fd, buf, size, 0) < 0) {
      if (errno == EINTR || errno == ENOBUFS) continue;
      die("send");
    }
    ++seq;
  }
  return 0;
}

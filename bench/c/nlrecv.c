// The module's receive loop in C: non-blocking, epoll, at most 32 datagrams
// per readable event, the source address with every datagram.
//   fixed: one recvmsg with MSG_TRUNC into a reused buffer of BUFSIZE bytes;
//   peek:  recvmsg with MSG_PEEK | MSG_TRUNC for the size, malloc of exactly
//          that size, recvmsg, free;
//   mmsg:  one recvmmsg of up to 32 datagrams into 32 reused buffers of
//          BUFSIZE bytes: what the kernel allows when the calls are batched.
// Prints its port id, then receives COUNT datagrams of SIZE bytes, checking
// each, and prints one JSON line with the time from first to last datagram.
// With "message" after BUFSIZE, the datagrams are checked as the netlink
// messages of `nlsend PORT COUNT SIZE GROUPS`.
// Usage: nlrecv fixed|peek|mmsg COUNT SIZE [BUFSIZE [message]]
#define _GNU_SOURCE
#include <errno.h>
#include <linux/netlink.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: nlrecv fixed|peek|mmsg COUNT SIZE [BUFSIZE [message]]\n");
    return 2;
  }
  int peek = strcmp(argv[1], "peek") == 0;
  int mmsg = strcmp(argv[1], "mmsg") == 0;
  uint32_t count = strtoul(argv[2], NULL, 10);
  size_t size = strtoul(argv[3], NULL, 10);
  size_t bufsize = argc > 4 ? strtoul(argv[4], NULL, 10) : 8192;
  int (*check)(const unsigned char*, size_t, size_t, uint32_t) =
      argc > 5 && strcmp(argv[5], "message") == 0 ? check_message : check_payload;

  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK,
                  NETLINK_USERSOCK);
  if (fd < 0) die("socket");
  struct sockaddr_nl local = {.nl_family = AF_NETLINK};
  socklen_t len = sizeof local;
  if (bind(fd, (struct sockaddr*)&local, sizeof local) < 0) die("bind");
  if (getsockname(fd, (struct sockaddr*)&local, &len) < 0) die("getsockname");
  printf("%u\n", local.nl_pid);
  fflush(stdout);

  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = fd};
  if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) < 0) die("epoll");

  unsigned char* fixed = peek ? NULL : malloc(bufsize * (mmsg ? 32 : 1));
  uint32_t seq = 0;
  uint64_t t0 = 0;
  if (mmsg) {
    struct sockaddr_nl addrs[32];
    struct iovec iovs[32];
    struct mmsghdr msgs[32];
    while (seq < count) {
      int r = epoll_wait(ep, &ev, 1, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) die("epoll_wait");
      for (int i = 0; i < 32; ++i) {
        iovs[i] = (struct iovec){fixed + i * bufsize, bufsize};
        msgs[i].msg_hdr = (struct msghdr){.msg_name = &addrs[i], .msg_namelen = sizeof addrs[i],
                                          .msg_iov = &iovs[i], .msg_iovlen = 1};
      }
      unsigned want = count - seq < 32 ? count - seq : 32;
      int n;
      do n = recvmmsg(fd, msgs, want, MSG_TRUNC | MSG_DONTWAIT, NULL);
      while (n < 0 && errno == EINTR);
      if (n < 0 && errno == EAGAIN) continue;
      if (n < 0) die("recvmmsg");
      if (seq == 0) t0 = now_ns();
      for (int i = 0; i < n; ++i, ++seq) {
        if (!check(fixed + i * bufsize, msgs[i].msg_len, size, seq) ||
            addrs[i].nl_family != AF_NETLINK) {
          fprintf(stderr, "nlrecv: datagram %u is wrong (length %u)\n", seq, msgs[i].msg_len);
          return 1;
        }
      }
    }
  }
  while (seq < count) {
    int r = epoll_wait(ep, &ev, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) die("epoll_wait");
    for (int budget = 32; budget > 0 && seq < count; --budget) {
      struct sockaddr_nl addr = {0};
      unsigned char scratch;
      struct iovec iov = {&scratch, 1};
      struct msghdr msg = {.msg_name = &addr, .msg_namelen = sizeof addr,
                           .msg_iov = &iov, .msg_iovlen = 1};
      unsigned char* data = fixed;
      size_t cap = bufsize;
      ssize_t n;
      if (peek) {
        do n = recvmsg(fd, &msg, MSG_PEEK | MSG_TRUNC);
        while (n < 0 && errno == EINTR);
        if (n < 0 && errno == EAGAIN) break;
        if (n < 0) die("recvmsg peek");
        cap = (size_t)n;
        data = malloc(cap > 0 ? cap : 1);
        msg.msg_namelen = sizeof addr;
      }
      iov.iov_base = data;
      iov.iov_len = cap;
      do n = recvmsg(fd, &msg, MSG_TRUNC);
      while (n < 0 && errno == EINTR);
      if (n < 0 && errno == EAGAIN) {
        if (peek) free(data);
        break;
      }
      if (n < 0) die("recvmsg");
      if (seq == 0) t0 = now_ns();
      if (!check(data, (size_t)n, size, seq) || addr.nl_family != AF_NETLINK) {
        fprintf(stderr, "nlrecv: datagram %u is wrong (length %zd)\n", seq, n);
        return 1;
      }
      if (peek) free(data);
      ++seq;
    }
  }
  uint64_t ns = now_ns() - t0;
  printf("{\"count\":%u,\"ns\":%llu,\"hwm_kb\":%ld}\n", count,
         (unsigned long long)ns, peak_rss_kb());
  return 0;
}

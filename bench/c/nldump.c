// A route dump in C, decoded as bench/dump-routes.js decodes it: each
// RTM_NEWROUTE's destination as text (inet_ntop), prefix length, table and
// output interface. Enters the network namespace NETNS, then makes COUNT
// dumps, each on a new socket with a 32 KiB receive buffer, and prints one
// JSON line with the routes of the last dump and the milliseconds of each
// dump (socket, request, NLMSG_DONE): timed inside the process, so that its
// start-up is not counted.
// Usage: nldump NETNS [COUNT]
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common.h"

#define RECEIVE_SIZE 32768

static unsigned sink;

static void consume(const char* dst, unsigned prefix, unsigned table, unsigned oif) {
  sink += (unsigned)strlen(dst) + prefix + table + oif;
}

static void decode(const struct nlmsghdr* h) {
  const struct rtmsg* r = NLMSG_DATA(h);
  unsigned table = r->rtm_table;
  unsigned oif = 0;
  char dst[INET6_ADDRSTRLEN] = "";
  int left = RTM_PAYLOAD(h);
  for (const struct rtattr* a = RTM_RTA(r); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    switch (a->rta_type) {
      case RTA_DST:
        inet_ntop(r->rtm_family, RTA_DATA(a), dst, sizeof dst);
        break;
      case RTA_TABLE:
        memcpy(&table, RTA_DATA(a), 4);
        break;
      case RTA_OIF:
        memcpy(&oif, RTA_DATA(a), 4);
        break;
      default:
        break;
    }
  }
  consume(dst, r->rtm_dst_len, table, oif);
}

// One dump on a new socket; returns the routes it carried.
static long dump(unsigned char* buf) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) die("socket");
  struct {
    struct nlmsghdr h;
    struct rtmsg r;
  } req = {
      .h = {.nlmsg_len = sizeof req, .nlmsg_type = RTM_GETROUTE,
            .nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP, .nlmsg_seq = 1},
  };
  struct sockaddr_nl kernel = {.nl_family = AF_NETLINK};
  if (sendto(fd, &req, sizeof req, 0, (struct sockaddr*)&kernel, sizeof kernel) < 0) die("sendto");
  long routes = 0;
  for (;;) {
    ssize_t n = recv(fd, buf, RECEIVE_SIZE, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("recv");
    int left = (int)n;
    for (const struct nlmsghdr* h = (const void*)buf; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        close(fd);
        return routes;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        fprintf(stderr, "nldump: the dump was refused\n");
        exit(1);
      }
      if (h->nlmsg_type == RTM_NEWROUTE) {
        decode(h);
        routes++;
      }
    }
  }
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: nldump NETNS [COUNT]\n");
    return 2;
  }
  int count = argc > 2 ? atoi(argv[2]) : 1;
  int ns = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (ns < 0 || setns(ns, CLONE_NEWNET) < 0) die(argv[1]);
  close(ns);
  unsigned char* buf = malloc(RECEIVE_SIZE);
  long routes = 0;
  printf("{\"ms\":[");
  for (int i = 0; i < count; i++) {
    uint64_t t0 = now_ns();
    routes = dump(buf);
    printf("%s%.3f", i ? "," : "", (double)(now_ns() - t0) / 1e6);
  }
  printf("],\"routes\":%ld,\"sink\":%u}\n", routes, sink);
  return 0;
}

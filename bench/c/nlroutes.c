// Adds COUNT /32 routes of rtm_type TYPE (10.0.0.0 on, proto static) to
// table TABLE in the current network namespace, as a client that packs
// requests does: PACK RTM_NEWROUTE messages per datagram, each asking for
// its own acknowledgement, at most WINDOW requests unanswered. Prints one
// JSON line: the time from the first send to the last acknowledgement, and
// how many requests the kernel refused.
//   nlroutes COUNT TYPE TABLE [PACK] [WINDOW]
#define _GNU_SOURCE
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common.h"

struct request {
  struct nlmsghdr nh;
  struct rtmsg rt;
  struct rtattr dst_attr;
  uint32_t dst;
  struct rtattr table_attr;
  uint32_t table;
};

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: nlroutes COUNT TYPE TABLE [PACK] [WINDOW]\n");
    return 2;
  }
  uint32_t count = (uint32_t)strtoul(argv[1], NULL, 10);
  uint8_t type = (uint8_t)strtoul(argv[2], NULL, 10);
  uint32_t table = (uint32_t)strtoul(argv[3], NULL, 10);
  uint32_t pack = argc > 4 ? (uint32_t)strtoul(argv[4], NULL, 10) : 64;
  uint32_t window = argc > 5 ? (uint32_t)strtoul(argv[5], NULL, 10) : 512;
  if (pack == 0 || window < pack) {
    fprintf(stderr, "PACK must be at least 1 and at most WINDOW\n");
    return 2;
  }
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return perror("socket"), 1;
  int one = 1;
  setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof(one));
  // Room for a window of acknowledgements (each takes about 1 KiB there).
  int rcvbuf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf));
  struct sockaddr_nl local = {.nl_family = AF_NETLINK};
  if (bind(fd, (struct sockaddr*)&local, sizeof(local)) < 0) return perror("bind"), 1;

  struct request* batch = calloc(pack, sizeof(*batch));
  static unsigned char answers[65536];
  uint32_t sent = 0, answered = 0, refused = 0;
  uint64_t t0 = now_ns();
  while (answered < count) {
    while (sent < count && sent - answered + pack <= window) {
      uint32_t n = count - sent < pack ? count - sent : pack;
      for (uint32_t i = 0; i < n; ++i) {
        struct request* r = &batch[i];
        uint32_t seq = sent + i + 1;
        *r = (struct request){
            .nh = {.nlmsg_len = sizeof(*r), .nlmsg_type = RTM_NEWROUTE,
                   .nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, .nlmsg_seq = seq},
            .rt = {.rtm_family = AF_INET, .rtm_dst_len = 32, .rtm_table = table > 255 ? 0 : table,
                   .rtm_protocol = RTPROT_STATIC, .rtm_scope = RT_SCOPE_UNIVERSE, .rtm_type = type},
            .dst_attr = {.rta_len = RTA_LENGTH(4), .rta_type = RTA_DST},
            .dst = htonl(0x0a000000u + seq - 1),
            .table_attr = {.rta_len = RTA_LENGTH(4), .rta_type = RTA_TABLE},
            .table = table,
        };
      }
      if (send(fd, batch, n * sizeof(*batch), 0) < 0) return perror("send"), 1;
      sent += n;
    }
    ssize_t len = recv(fd, answers, sizeof(answers), 0);
    if (len < 0) return perror("recv"), 1;
    for (struct nlmsghdr* h = (struct nlmsghdr*)answers; NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type != NLMSG_ERROR) continue;
      if (((struct nlmsgerr*)NLMSG_DATA(h))->error != 0) refused++;
      answered++;
    }
  }
  printf("{\"count\":%u,\"ns\":%llu,\"refused\":%u}\n", count, (unsigned long long)(now_ns() - t0), refused);
  return 0;
}

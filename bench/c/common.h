// Shared by the reference programs: payload pattern, timing, peak memory.
#ifndef BENCH_COMMON_H
#define BENCH_COMMON_H

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// Datagram `seq` carries seq in its first 4 bytes (little endian) and
// seq & 0xff in its last byte; receivers check both and the length.
static inline void fill_payload(unsigned char* buf, size_t size, uint32_t seq) {
  memcpy(buf, &seq, 4);
  buf[size - 1] = (unsigned char)seq;
}

static inline int check_payload(const unsigned char* buf, size_t len,
                                size_t size, uint32_t seq) {
  uint32_t got;
  if (len != size) return 0;
  memcpy(&got, buf, 4);
  return got == seq && buf[size - 1] == (unsigned char)seq;
}

// The same as one netlink message (for the protocol layer's receivers):
// a header of length SIZE, type 16, sequence number seq, then zeros and
// seq & 0xff in the last byte.
static inline void fill_message(unsigned char* buf, size_t size, uint32_t seq) {
  uint32_t len = (uint32_t)size, seqno = seq;
  uint16_t type = 16;
  memcpy(buf, &len, 4);
  memcpy(buf + 4, &type, 2);
  memcpy(buf + 8, &seqno, 4);
  buf[size - 1] = (unsigned char)seq;
}

static inline int check_message(const unsigned char* buf, size_t len,
                                size_t size, uint32_t seq) {
  uint32_t got, length;
  if (len != size) return 0;
  memcpy(&length, buf, 4);
  memcpy(&got, buf + 8, 4);
  return length == size && got == seq && buf[size - 1] == (unsigned char)seq;
}

static inline uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// Peak resident set in KiB (VmHWM: getrusage reports the parent's figure
// across exec on this kernel).
static inline long peak_rss_kb(void) {
  FILE* f = fopen("/proc/self/status", "r");
  char line[256];
  long kb = -1;
  if (f == NULL) return -1;
  while (fgets(line, sizeof line, f) != NULL)
    if (strncmp(line, "VmHWM:", 6) == 0) kb = strtol(line + 6, NULL, 10);
  fclose(f);
  return kb;
}

static inline void die(const char* what) {
  perror(what);
  exit(1);
}

#endif

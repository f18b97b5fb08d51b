#include <linux/filter.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "errors.h"
#include "socket.h"

// The least memory behind getOption()'s buffer. The kernel may report more
// than the length it was given (NETLINK_LIST_MEMBERSHIPS reports the whole
// bitmap, and writes only the words that fit), and AddressSanitizer's
// getsockopt interceptor takes the reported length as written: the memory
// must reach as far as anything the kernel may report.
static constexpr size_t kMinOptionBuffer = 4096;

// The kernel's limit on a classic BPF program, in instructions.
static constexpr size_t kMaxFilterLength = BPF_MAXINSNS;

// Whether a SOL_NETLINK flag option is on; an answer the kernel refuses
// counts as on, so that nothing it attaches is missed.
static bool NetlinkFlagOn(int fd, int option) {
  int value = 1;
  socklen_t len = sizeof(value);
  getsockopt(fd, SOL_NETLINK, option, &value, &len);
  return value != 0;
}

void Socket::SetOption(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  int32_t level = info[0].As<Napi::Number>().Int32Value();
  int32_t option = info[1].As<Napi::Number>().Int32Value();
  CheckOpen(env);

  Napi::Value value = info[2];
  int number = 0;
  iovec bytes{&number, sizeof(number)};
  if (value.IsNumber())
    number = value.As<Napi::Number>().Int32Value();
  else if (value.IsBoolean())
    number = value.As<Napi::Boolean>().Value() ? 1 : 0;
  else if (value.IsBuffer())
    bytes = BufferEntry(env, value);
  else
    throw Napi::TypeError::New(
        env, "Invalid option value -- must be number, boolean or Buffer");

  // The kernel takes the length as an int and refuses one above INT_MAX;
  // wrapped to a socklen_t, a Buffer of 4 GiB or more would pass as a short
  // one.
  auto len = static_cast<socklen_t>(
      std::min<size_t>(bytes.iov_len, static_cast<size_t>(INT_MAX) + 1));
  if (setsockopt(fd.get(), level, option, bytes.iov_base, len) != 0) {
    int error = errno;
    throw ErrnoException(env, error, "setsockopt", "Couldn't set socket option");
  }
  // The kernel decides what a value means (a Buffer shorter than an int
  // reads as 0): ask it, rather than guess, whether to collect either kind.
  if (level == SOL_NETLINK &&
      (option == NETLINK_PKTINFO || option == NETLINK_LISTEN_ALL_NSID))
    collect_ancillary = NetlinkFlagOn(fd.get(), NETLINK_PKTINFO) ||
                        NetlinkFlagOn(fd.get(), NETLINK_LISTEN_ALL_NSID);
}

// getsockopt() into `data`; `len` is the room on the way in and the
// kernel's length on the way out.
static void ReadOption(Napi::Env env, int fd, int level, int option, void* data,
                       socklen_t& len) {
  if (getsockopt(fd, level, option, data, &len) != 0) {
    int error = errno;
    throw ErrnoException(env, error, "getsockopt", "Couldn't get socket option");
  }
}

Napi::Value Socket::GetOption(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  int32_t level = info[0].As<Napi::Number>().Int32Value();
  int32_t option = info[1].As<Napi::Number>().Int32Value();
  bool sized = !info[2].IsUndefined();
  // Without a length, an int, read into the same room as any other: the
  // kernel may report more than an int then too.
  uint32_t length =
      sized ? info[2].As<Napi::Number>().Uint32Value() : sizeof(int);
  CheckOpen(env);

  // Zeroed: no byte the kernel left unwritten reaches JavaScript.
  size_t room = std::max<size_t>(length, kMinOptionBuffer);
  ReceiveBuffer data(static_cast<char*>(std::calloc(room, 1)));
  if (!data) throw ErrnoException(env, ENOMEM, nullptr, "Couldn't get socket option");
  socklen_t len = length;
  ReadOption(env, fd.get(), level, option, data.get(), len);
  if (!sized) {
    int number;
    std::memcpy(&number, data.get(), sizeof(number));
    return Napi::Number::New(env, number);
  }
  // The kernel needed more than `length` and wrote only part of it, if any:
  // ask again with room for all, so that the first `length` bytes are real.
  if (len > length && len <= room) ReadOption(env, fd.get(), level, option, data.get(), len);
  return Napi::Buffer<char>::Copy(env, data.get(), std::min<socklen_t>(len, length));
}

void Socket::AttachFilter(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  CheckOpen(env);
  Napi::Value program = info[0];
  iovec bytes{};
  if (program.IsBuffer()) bytes = BufferEntry(env, program);
  size_t count = bytes.iov_len / sizeof(sock_filter);
  if (!program.IsBuffer() || bytes.iov_len % sizeof(sock_filter) != 0 ||
      count == 0 || count > kMaxFilterLength)
    throw Napi::TypeError::New(
        env, "Invalid filter -- must be a Buffer of 8-byte BPF instructions");

  // The kernel copies the program before setsockopt returns.
  sock_fprog filter{static_cast<unsigned short>(count),
                    static_cast<sock_filter*>(bytes.iov_base)};
  if (setsockopt(fd.get(), SOL_SOCKET, SO_ATTACH_FILTER, &filter,
                 sizeof(filter)) != 0) {
    int error = errno;
    throw ErrnoException(env, error, "setsockopt", "Couldn't attach filter");
  }
}

void Socket::DetachFilter(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  CheckOpen(env);
  int unused = 0;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_DETACH_FILTER, &unused,
                 sizeof(unused)) != 0) {
    int error = errno;
    throw ErrnoException(env, error, "setsockopt", "Couldn't detach filter");
  }
}

/*
 * Carries out a socket's bind, address, group membership and buffer size requests through system
 * calls on the descriptor held in fd. Arguments are converted first, CheckOpen then comes before
 * the system call, and a failed call leaves as a thrown ErrnoException. The add and drop methods,
 * and the four for buffer sizes, only choose an option and a message for a shared helper. Binding
 * also starts polling for incoming datagrams.
 */
#include <sys/socket.h>

#include <cassert>
#include <cerrno>

#include "address.h"
#include "errors.h"
#include "socket.h"

// The kernel's default when a size of zero or less is asked for.
static constexpr int kDefaultBufferSize = 0x8000;

void Socket::Bind(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  uint32_t port = info[0].As<Napi::Number>().Uint32Value();
  uint32_t groups = info[1].As<Napi::Number>().Uint32Value();
  CheckOpen(env);

  // Zeroed so that the padding holds no stray bytes. groups is a bit mask here, bit 0 standing for
  // group 1; with port 0 the kernel picks the port id, which Address can then read back.
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = port;
  addr.nl_groups = groups;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // errno is copied at once, since building the exception makes further calls that could
    // overwrite it.
    int error = errno;
    throw ErrnoException(env, error, "bind", "Couldn't bind netlink socket");
  }
  // Keep the writability a waiting send may be watching for.
  StartPoll(env, poll_events | UV_READABLE);
}

Napi::Value Socket::Address(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  CheckOpen(env);
  sockaddr_nl addr;
  socklen_t len = sizeof(addr);
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int error = errno;
    throw ErrnoException(env, error, "getsockname",
                         "Couldn't get socket address");
  }
  return nlsockaddrToObject(env, addr, len);
}

void Socket::SetMembership(const Napi::CallbackInfo& info, int option,
                           const char* message) {
  Napi::Env env = info.Env();
  uint32_t group = info[0].As<Napi::Number>().Uint32Value();
  CheckOpen(env);
  // group is a group number, not a mask: 5 here joins or leaves the group that bit 4, value 16,
  // selects in Bind.
  if (setsockopt(fd.get(), SOL_NETLINK, option, &group, sizeof(group)) != 0) {
    int error = errno;
    throw ErrnoException(env, error, "setsockopt", message);
  }
}

void Socket::AddMembership(const Napi::CallbackInfo& info) {
  SetMembership(info, NETLINK_ADD_MEMBERSHIP, "Couldn't add membership");
}

void Socket::DropMembership(const Napi::CallbackInfo& info) {
  SetMembership(info, NETLINK_DROP_MEMBERSHIP, "Couldn't drop membership");
}

Napi::Value Socket::GetBufferSize(const Napi::CallbackInfo& info, int option,
                                  const char* message) {
  Napi::Env env = info.Env();
  CheckOpen(env);
  int size;
  socklen_t len = sizeof(size);
  // Linux reports twice the size that was set, so 32768, if within the system's limit, reads back
  // as 65536.
  if (getsockopt(fd.get(), SOL_SOCKET, option, &size, &len) != 0) {
    int error = errno;
    throw ErrnoException(env, error, "getsockopt", message);
  }
  assert(len == sizeof(size));
  return Napi::Number::New(env, size);
}

void Socket::SetBufferSize(const Napi::CallbackInfo& info, int option,
                           const char* message) {
  Napi::Env env = info.Env();
  int size = info[0].As<Napi::Number>().Int32Value();
  CheckOpen(env);
  if (size <= 0) size = kDefaultBufferSize;
  if (setsockopt(fd.get(), SOL_SOCKET, option, &size, sizeof(size)) != 0) {
    int error = errno;
    throw ErrnoException(env, error, "setsockopt", message);
  }
}

Napi::Value Socket::GetRecvBufferSize(const Napi::CallbackInfo& info) {
  return GetBufferSize(info, SO_RCVBUF, "Couldn't get receive buffer size");
}

void Socket::SetRecvBufferSize(const Napi::CallbackInfo& info) {
  SetBufferSize(info, SO_RCVBUF, "Couldn't set receive buffer size");
}

Napi::Value Socket::GetSendBufferSize(const Napi::CallbackInfo& info) {
  return GetBufferSize(info, SO_SNDBUF, "Couldn't get send buffer size");
}

void Socket::SetSendBufferSize(const Napi::CallbackInfo& info) {
  SetBufferSize(info, SO_SNDBUF, "Couldn't set send buffer size");
}

#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "address.h"
#include "errors.h"
#include "socket.h"

// A bounded batch, so that one busy socket cannot hold the event loop.
static constexpr int kBatchSize = 32;

// Room for both control messages a netlink socket may receive.
static constexpr size_t kControlSize =
    CMSG_SPACE(sizeof(nl_pktinfo)) + CMSG_SPACE(sizeof(int));

Napi::Object nlsockaddrToObject(Napi::Env env, const sockaddr_nl& addr,
                                size_t len) {
  assert(addr.nl_family == AF_NETLINK && len == sizeof(addr));
  Napi::Object object = Napi::Object::New(env);
  object.Set("port", Napi::Number::New(env, addr.nl_pid));
  object.Set("groups", Napi::Number::New(env, addr.nl_groups));
  return object;
}

// deliverAncillary()'s group and nsid: each a number, or undefined when
// the kernel attached none. Takes the header by value: CMSG_NXTHDR wants it
// mutable.
static bool AncillaryArguments(napi_env env, msghdr msg, napi_value* argv) {
  if (napi_get_undefined(env, &argv[0]) != napi_ok ||
      napi_get_undefined(env, &argv[1]) != napi_ok)
    return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_NETLINK) continue;
    if (c->cmsg_type == NETLINK_PKTINFO &&
        c->cmsg_len >= CMSG_LEN(sizeof(nl_pktinfo))) {
      nl_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      if (napi_create_uint32(env, info.group, &argv[0]) != napi_ok) return false;
    } else if (c->cmsg_type == NETLINK_LISTEN_ALL_NSID &&
               c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int nsid;
      std::memcpy(&nsid, CMSG_DATA(c), sizeof(nsid));
      if (napi_create_int32(env, nsid, &argv[1]) != napi_ok) return false;
    }
  }
  return true;
}

static void deleteFinalizer(napi_env, void* data, void*) { std::free(data); }

static ssize_t RecvmsgRetrying(int fd, msghdr* msg, int flags) {
  ssize_t n;
  do {
    n = recvmsg(fd, msg, flags);
  } while (n < 0 && errno == EINTR);
  return n;
}

void Socket::PollHandler(uv_poll_t* handle, int status, int events) {
  Socket* self = static_cast<Socket*>(handle->data);
  assert(self->async_res && "obj->async_res");
  self->Guard([=] {
    if (status != 0) {
      self->HandlePollError(status);
      return;
    }
    if (events & UV_READABLE) self->Recvmsg();
    // A read callback may have closed the socket.
    if ((events & UV_WRITABLE) && self->fd.get() != -1) self->Flush();
  });
}

void Socket::HandlePollError(int status) {
  Napi::Env env = Env();
  // libuv reports EPOLLERR as a poll error and stops the handle. For a
  // netlink socket that is nearly always a receive overrun: the kernel
  // dropped datagrams and left ENOBUFS pending on the socket. Take the
  // pending error, report it like a failed receive, and keep receiving.
  // Nothing pending means JavaScript took the error first (getOption of
  // SO_ERROR): a netlink socket polls in error only while one is pending.
  int pending = 0;
  socklen_t len = sizeof(pending);
  if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &pending, &len) == 0) {
    if (pending != 0) ReceiveFailed(pending);
    if (fd.get() == -1) return;
    StartPoll(env, poll_events);
    // An overrun also marks the socket congested, and the kernel then drops
    // every broadcast to it. Only a receive clears the mark (at its end, even
    // when it finds nothing), and the error just taken may have been all that
    // was left to wake us: receive now, or the socket may never become
    // readable again.
    Recvmsg();
    return;
  }
  ReportErrno(-status, nullptr, "error when polling socket");
  DoClose();
}

// The full length of the next datagram, which stays queued.
static ssize_t PeekLength(int fd) {
  char scratch;
  iovec iov{&scratch, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  return RecvmsgRetrying(fd, &msg, MSG_PEEK | MSG_TRUNC);
}

static ReceiveBuffer Allocate(size_t size) {
  return ReceiveBuffer(static_cast<char*>(std::malloc(std::max<size_t>(size, 1))));
}

void Socket::Recvmsg() {
  Napi::Env env = Env();
  // Fixed while the socket is open: the callback is held by a read-only
  // property. The caller's handle scope keeps both for the batch.
  ReadTarget target{read_callback.Value(),
                    env.GetInstanceData<AddonData>()->deliver.Value()};
  for (int budget = kBatchSize; budget > 0; --budget) {
    size_t size = msg_buffer_size;
    if (size == 0) {
      ssize_t n = PeekLength(fd.get());
      if (n < 0) {
        if (errno != EAGAIN) ReceiveFailed(errno);
        return;
      }
      size = static_cast<size_t>(n);
    }
    ReceiveBuffer data = Allocate(size);
    if (!data && msg_buffer_size != 0) {
      // A fixed size the machine cannot give whole: the datagram itself is
      // usually far shorter.
      ssize_t n = PeekLength(fd.get());
      if (n < 0) {
        if (errno != EAGAIN) ReceiveFailed(errno);
        return;
      }
      size = std::min(size, static_cast<size_t>(n));
      data = Allocate(size);
    }

    sockaddr_nl addr{};
    // Without memory the datagram is taken with no room at all: dropped.
    iovec iov = data ? iovec{data.get(), size} : iovec{};
    msghdr msg{};
    msg.msg_name = &addr;
    msg.msg_namelen = sizeof(addr);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[kControlSize];
    if (collect_ancillary) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
    }
    ssize_t n = RecvmsgRetrying(fd.get(), &msg, MSG_TRUNC);
    if (n < 0) {
      if (errno != EAGAIN) ReceiveFailed(errno);
      return;
    }
    if (!data) {
      // Reported once for that datagram; the next ones may fit.
      ReceiveFailed(ENOMEM);
      if (fd.get() == -1) return;
      continue;
    }
    if (!DeliverDatagram(target, std::move(data), size, static_cast<size_t>(n),
                         msg, addr))
      return;
  }
}

void Socket::ReceiveFailed(int error) {
  ReportErrno(error, "recvmsg", "Error when receiving Netlink message");
}

// Building the Error runs JavaScript (accessors on Error.prototype): what
// that throws is reported instead, and the caller goes on.
void Socket::ReportErrno(int error, const char* syscall, const char* message) {
  Napi::Env env = Env();
  Napi::HandleScope scope(env);
  try {
    CallErrorCallback(ErrnoException(env, error, syscall, message));
  } catch (const Napi::Error& thrown) {
    CallErrorCallback(thrown);
  }
}

// Hands one received datagram to the read callback; a Buffer takes over
// `data` (of `size` bytes). Returns whether the batch goes on.
bool Socket::DeliverDatagram(const ReadTarget& target, ReceiveBuffer data,
                             size_t size, size_t n, const msghdr& msg,
                             const sockaddr_nl& addr) {
  napi_env env = Env();
  Napi::HandleScope scope(env);
  size_t length = std::min(size, n);
  if (length < size) {
    // Give the unused tail back: V8 counts only the Buffer's length, and a
    // flood of short datagrams would otherwise pin whole buffers.
    void* shrunk = std::realloc(data.get(), std::max<size_t>(length, 1));
    if (shrunk != nullptr) {
      static_cast<void>(data.release());
      data.reset(static_cast<char*>(shrunk));
    }
  }

  napi_value buffer;
  napi_status status = napi_create_external_buffer(
      env, length, data.get(), deleteFinalizer, nullptr, &buffer);
  if (status == napi_ok)
    static_cast<void>(data.release());
  else if (status == napi_no_external_buffers_allowed)
    status = napi_create_buffer_copy(env, length, data.get(), nullptr, &buffer);
  if (status != napi_ok) {
    ReportUncaught(PendingOrLastError(env));
    return false;
  }
  assert(addr.nl_family == AF_NETLINK && msg.msg_namelen == sizeof(addr));
  bool truncated = (msg.msg_flags & MSG_TRUNC) != 0;
  napi_value argv[7] = {target.callback, buffer};
  napi_value deliver = target.deliver;
  size_t argc = 5;
  if (msg.msg_control != nullptr) {
    deliver = Napi::Env(env).GetInstanceData<AddonData>()->deliver_ancillary.Value();
    argc = 7;
  }
  if (napi_create_uint32(env, addr.nl_pid, &argv[2]) != napi_ok ||
      napi_create_uint32(env, addr.nl_groups, &argv[3]) != napi_ok ||
      (truncated ? napi_create_double(env, static_cast<double>(n), &argv[4])
                 : napi_get_undefined(env, &argv[4])) != napi_ok ||
      (argc == 7 && !AncillaryArguments(env, msg, argv + 5))) {
    ReportUncaught(PendingOrLastError(env));
    return false;
  }
  bool called = Call(deliver, *async_res, argc, argv);
  // The callback may have closed the socket; the rest of the queue goes with
  // the descriptor.
  return called && fd.get() != -1;
}

#include <linux/sock_diag.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "address.h"
#include "errors.h"
#include "socket.h"

// Datagrams longer than kStagingSize and up to this length live in memory
// from Node's allocator: such a Buffer costs a fraction of one over memory
// of our own, to make and to collect. Longer ones are malloc'd and handed
// over without a copy, and an allocation that fails is reported instead of
// ending the process.
static constexpr size_t kSmallDatagram = 4096;

// The kernel sizes each dump datagram by the longest receive the socket has
// offered so far (capped near 32 KiB). An exact-size receive offers this
// much by ending in a sink that the datagram, which fits the first entry,
// never reaches.
static constexpr size_t kOfferedLength = 32768;
static char sink[kOfferedLength];

// Room for both control messages a netlink socket may receive.
static constexpr size_t kControlSize =
    CMSG_SPACE(sizeof(nl_pktinfo)) + CMSG_SPACE(sizeof(int));

Napi::Object nlsockaddrToObject(Napi::Env env, const sockaddr_nl& addr,
                                size_t len) {
  assert(addr.nl_family == AF_NETLINK && len == sizeof(addr));
  Napi::Object object = Napi::Object::New(env);
  // Defined, as the read callback's literals are: an assignment would meet a
  // setter or a read-only key of the same name on Object.prototype.
  object.DefineProperties({
      Napi::PropertyDescriptor::Value("port", Napi::Number::New(env, addr.nl_pid),
                                      napi_default_jsproperty),
      Napi::PropertyDescriptor::Value("groups", Napi::Number::New(env, addr.nl_groups),
                                      napi_default_jsproperty),
  });
  return object;
}

// What the kernel attached to a datagram: the group it came through
// (NETLINK_PKTINFO) and the id of the namespace it came from
// (NETLINK_LISTEN_ALL_NSID), each only when present. Takes the header by
// value: CMSG_NXTHDR wants it mutable.
struct Ancillary {
  bool has_group = false;
  bool has_nsid = false;
  uint32_t group = 0;
  int32_t nsid = 0;
};

static Ancillary ParseAncillary(msghdr msg) {
  Ancillary result;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_NETLINK) continue;
    if (c->cmsg_type == NETLINK_PKTINFO &&
        c->cmsg_len >= CMSG_LEN(sizeof(nl_pktinfo))) {
      nl_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      result.has_group = true;
      result.group = info.group;
    } else if (c->cmsg_type == NETLINK_LISTEN_ALL_NSID &&
               c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      std::memcpy(&result.nsid, CMSG_DATA(c), sizeof(result.nsid));
      result.has_nsid = true;
    }
  }
  return result;
}

// deliverAncillary()'s group and nsid: each a number, or undefined when
// the kernel attached none.
static bool AncillaryArguments(napi_env env, const msghdr& msg, napi_value* argv) {
  Ancillary ancillary = ParseAncillary(msg);
  if (napi_get_undefined(env, &argv[0]) != napi_ok ||
      napi_get_undefined(env, &argv[1]) != napi_ok)
    return false;
  if (ancillary.has_group && napi_create_uint32(env, ancillary.group, &argv[0]) != napi_ok)
    return false;
  if (ancillary.has_nsid && napi_create_int32(env, ancillary.nsid, &argv[1]) != napi_ok)
    return false;
  return true;
}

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

// One received datagram: in the staging memory, in memory from Node (an
// ArrayBuffer) or in memory of its own. None of them: it was dropped.
struct Socket::Datagram {
  bool staged = false;
  napi_value array_buffer = nullptr;
  ReceiveBuffer own;
  sockaddr_nl addr{};
  // With ancillary data on: the control messages, control_length bytes.
  bool ancillary = false;
  alignas(cmsghdr) char control[kControlSize];
  size_t control_length = 0;
  size_t length = 0;       // the bytes kept
  size_t full_length = 0;  // the datagram's length, more when it was cut

  bool Dropped() const { return !staged && array_buffer == nullptr && !own; }

  void Received(ssize_t n, size_t room) {
    full_length = static_cast<size_t>(n);
    length = std::min(room, full_length);
  }
};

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

// Takes the next datagram into `iov`: its full length, or -1 with errno.
// The control messages go to `control` when one is given (`*control_length`
// bytes of room, then of messages).
static ssize_t Receive(int fd, iovec* iov, size_t iovlen, sockaddr_nl* addr,
                       char* control, size_t* control_length) {
  msghdr msg{};
  msg.msg_name = addr;
  msg.msg_namelen = sizeof(*addr);
  msg.msg_iov = iov;
  msg.msg_iovlen = iovlen;
  if (control != nullptr) {
    msg.msg_control = control;
    msg.msg_controllen = *control_length;
  }
  ssize_t n = RecvmsgRetrying(fd, &msg, MSG_TRUNC);
  assert(n < 0 || (addr->nl_family == AF_NETLINK && msg.msg_namelen == sizeof(*addr)));
  if (control != nullptr) *control_length = msg.msg_controllen;
  return n;
}

// Receive() for one datagram of this socket, with its control messages while
// ancillary data is on.
ssize_t Socket::ReceiveInto(iovec* iov, size_t iovlen, Datagram& datagram) {
  datagram.ancillary = collect_ancillary;
  datagram.control_length = sizeof(datagram.control);
  return Receive(fd.get(), iov, iovlen, &datagram.addr,
                 datagram.ancillary ? datagram.control : nullptr,
                 &datagram.control_length);
}

void Socket::Recvmsg() {
  if (batch) {
    ReceiveBatch();
    return;
  }
  Napi::Env env = Env();
  // Fixed while the socket is open: the callback is held by a read-only
  // property. The caller's handle scope keeps both, and every value made
  // for the batch.
  AddonData* data = env.GetInstanceData<AddonData>();
  ReadTarget target{open_view.Value(), read_callback.Value(),
                    data->deliver.Value(), data->staging_data};
  for (int budget = kBatchSize; budget > 0; --budget) {
    if (msg_buffer_size != 0 && !spare) spare = Allocate(msg_buffer_size);
    Datagram datagram;
    // Without the fixed buffer (peek mode, or no memory for it), the
    // datagram is sized first.
    if (!(spare ? ReceiveFixed(datagram, target.staging)
                : ReceiveExact(datagram, target.staging)))
      return;
    if (datagram.Dropped()) {
      // Reported once for that datagram; the next ones may fit.
      ReceiveFailed(ENOMEM);
      if (fd.get() == -1) return;
      continue;
    }
    if (!DeliverDatagram(target, datagram)) return;
  }
}

// Into the fixed buffer. A small datagram is copied out and the buffer kept
// for the next; a longer one takes the buffer with it. Returns whether there
// is a datagram; false when none is queued or a failure was reported.
bool Socket::ReceiveFixed(Datagram& datagram, char* staging) {
  iovec iov{spare.get(), msg_buffer_size};
  ssize_t n = ReceiveInto(&iov, 1, datagram);
  if (n < 0) {
    if (errno != EAGAIN) ReceiveFailed(errno);
    return false;
  }
  datagram.Received(n, msg_buffer_size);
  size_t length = datagram.length;
  if (length <= kStagingSize) {
    std::memcpy(staging, spare.get(), length);
    datagram.staged = true;
    return true;
  }
  if (length <= kSmallDatagram) {
    void* data;
    if (!NodeMemory(length, &data, &datagram.array_buffer)) return false;
    if (length > 0) std::memcpy(data, spare.get(), length);
    return true;
  }
  datagram.own = std::move(spare);
  if (length < msg_buffer_size) {
    // Give the unused tail back: V8 counts only the Buffer's length, and a
    // flood of datagrams would otherwise pin whole buffers.
    void* shrunk = std::realloc(datagram.own.get(), length);
    if (shrunk != nullptr) {
      static_cast<void>(datagram.own.release());
      datagram.own.reset(static_cast<char*>(shrunk));
    }
  }
  return true;
}

// At the datagram's own size, after a peek: peek mode, or fixed mode without
// memory for its buffer (cut to that size). Same result as ReceiveFixed.
bool Socket::ReceiveExact(Datagram& datagram, char* staging) {
  ssize_t n = PeekLength(fd.get());
  if (n < 0) {
    if (errno != EAGAIN) ReceiveFailed(errno);
    return false;
  }
  size_t size = static_cast<size_t>(n);
  if (msg_buffer_size != 0) size = std::min(size, msg_buffer_size);
  void* data = nullptr;
  if (size <= kStagingSize) {
    data = staging;
    datagram.staged = true;
  } else if (size <= kSmallDatagram) {
    if (!NodeMemory(size, &data, &datagram.array_buffer)) return false;
  } else {
    datagram.own = Allocate(size);
    data = datagram.own.get();
  }
  // Without memory the datagram is taken with no room at all: dropped.
  iovec iov[2] = {{data, data != nullptr ? size : 0}, {}};
  size_t iovlen = 1;
  if (data != nullptr && msg_buffer_size == 0 && size < kOfferedLength) {
    iov[1] = {sink, kOfferedLength - size};
    iovlen = 2;
  }
  n = ReceiveInto(iov, iovlen, datagram);
  if (n < 0) {
    if (errno != EAGAIN) ReceiveFailed(errno);
    return false;
  }
  datagram.Received(n, size);
  return true;
}

// An ArrayBuffer of `size` bytes from Node's allocator. False when the host
// refused one; that is reported.
bool Socket::NodeMemory(size_t size, void** data, napi_value* array_buffer) {
  napi_env env = Env();
  if (napi_create_arraybuffer(env, size, data, array_buffer) == napi_ok) return true;
  ReportUncaught(PendingOrLastError(env));
  return false;
}

void Socket::ReceiveFailed(int error) {
  ReportErrno(error, "recvmsg", "Error when receiving Netlink message");
}

void Socket::ReportErrno(int error, const char* syscall, const char* message) {
  Napi::Env env = Env();
  Napi::HandleScope scope(env);
  CallErrorCallback(ErrnoValue(env, error, syscall, message));
}

static void deleteFinalizer(napi_env, void* data, void*) { std::free(data); }

// Hands one received datagram to the read callback. Returns whether the
// batch goes on.
bool Socket::DeliverDatagram(const ReadTarget& target, Datagram& datagram) {
  napi_env env = Env();
  // deliver() makes the Buffer over Node's memory or from the staging
  // memory; a Buffer over our own is made here, and owns it from then on.
  napi_value memory = datagram.array_buffer;
  napi_status status = napi_ok;
  if (datagram.staged) {
    status = napi_create_uint32(env, static_cast<uint32_t>(datagram.length), &memory);
  } else if (datagram.own) {
    status = napi_create_external_buffer(env, datagram.length, datagram.own.get(),
                                         deleteFinalizer, nullptr, &memory);
    if (status == napi_ok)
      static_cast<void>(datagram.own.release());
    else if (status == napi_no_external_buffers_allowed)
      status = napi_create_buffer_copy(env, datagram.length, datagram.own.get(),
                                       nullptr, &memory);
  }
  napi_value argv[8] = {target.open, target.callback, memory};
  napi_value deliver = target.deliver;
  size_t argc = 6;
  msghdr control{};
  if (datagram.ancillary) {
    deliver = Napi::Env(env).GetInstanceData<AddonData>()->deliver_ancillary.Value();
    argc = 8;
    control.msg_control = datagram.control;
    control.msg_controllen = datagram.control_length;
  }
  bool truncated = datagram.full_length > datagram.length;
  if (status != napi_ok ||
      napi_create_uint32(env, datagram.addr.nl_pid, &argv[3]) != napi_ok ||
      napi_create_uint32(env, datagram.addr.nl_groups, &argv[4]) != napi_ok ||
      (truncated ? napi_create_double(env, static_cast<double>(datagram.full_length),
                                      &argv[5])
                 : napi_get_undefined(env, &argv[5])) != napi_ok ||
      (argc == 8 && !AncillaryArguments(env, control, argv + 6))) {
    ReportUncaught(PendingOrLastError(env));
    return false;
  }
  bool called = Call(deliver, *async_res, argc, argv);
  // The callback may have closed the socket; the rest of the queue goes with
  // the descriptor.
  return called && fd.get() != -1;
}

// --- Batch mode --------------------------------------------------------------

// In peek mode a batch ends once its datagrams take this much, so that a
// view kept of one pins a bounded block: at most this plus one datagram.
static constexpr size_t kBatchBytes = 65536;
// Each datagram starts on this boundary of the batch, so that typed arrays
// and DataViews over its messages need no copy.
static constexpr size_t kDatagramAlign = 8;
// The read callback's table, one row of these 32-bit words per datagram:
// where it starts in the data, the bytes kept, its full length, the
// sender's port and group mask, the group and nsid the kernel attached
// (kNone when absent) and the flags below.
enum BatchWord : size_t {
  kOffset, kLength, kFullLength, kPort, kGroups, kGroup, kNsid, kFlags, kRowWords
};
static constexpr uint32_t kNone = 0xffffffff;
static constexpr uint32_t kTruncated = 1, kHasGroup = 2, kHasNsid = 4;

// Fixed mode receives a batch with one recvmmsg into slots of the receive
// size, as many as fit in this much (at least one, at most kBatchSize):
// draining a queue so takes about two thirds of the time that one recvmsg
// per datagram does (bench/README.md). 32 slots of 32 KiB, the receive size
// for dumps: malloc maps this untouched, and the kernel writes only what a
// datagram needs of its slot, so small datagrams make a page of each
// resident.
static constexpr size_t kSlotBytes = 1 << 20;
// Pages of the slots that long datagrams made resident go back to the
// system once the queue has been read empty and they are more than this:
// an idle socket keeps no more, and one that only ever receives short
// datagrams never pays for it.
static constexpr size_t kSlotsKept = kSlotBytes / 4;

struct Socket::Batch {
  uint32_t table[kBatchSize * kRowWords];
  // Where each datagram's bytes wait in batch_memory.
  const char* source[kBatchSize];
  size_t count = 0;
  size_t used = 0;  // bytes of batch_memory taken, up to the last datagram's end
  int error = 0;    // the receive failure that ended the batch, if any
  // Whether the slots' pages go back once the batch has been copied out.
  bool release_slots = false;

  size_t Next() const { return (used + kDatagramAlign - 1) & ~(kDatagramAlign - 1); }
};

static size_t BatchSlots(size_t msg_buffer_size) {
  return std::clamp<size_t>(kSlotBytes / msg_buffer_size, 1, kBatchSize);
}

// Room for a full batch. Peek mode: kBatchBytes, then one more datagram of
// the size offered to the kernel. Fixed mode: the slots.
static size_t BatchRoom(size_t msg_buffer_size) {
  if (msg_buffer_size == 0) return kBatchBytes + kDatagramAlign + kOfferedLength;
  return BatchSlots(msg_buffer_size) * msg_buffer_size;
}

// Fills the row of a received datagram; returns the bytes kept.
static size_t FillRow(uint32_t* row, size_t offset, size_t room, size_t full_length,
                      const sockaddr_nl& addr, const msghdr* control) {
  size_t length = std::min(room, full_length);
  row[kOffset] = static_cast<uint32_t>(offset);
  row[kLength] = static_cast<uint32_t>(length);
  row[kFullLength] = static_cast<uint32_t>(full_length);
  row[kPort] = addr.nl_pid;
  row[kGroups] = addr.nl_groups;
  row[kGroup] = kNone;
  row[kNsid] = kNone;
  row[kFlags] = full_length > length ? kTruncated : 0u;
  if (control != nullptr) {
    Ancillary ancillary = ParseAncillary(*control);
    if (ancillary.has_group) {
      row[kGroup] = ancillary.group;
      row[kFlags] |= kHasGroup;
    }
    if (ancillary.has_nsid) {
      row[kNsid] = static_cast<uint32_t>(ancillary.nsid);
      row[kFlags] |= kHasNsid;
    }
  }
  return length;
}

void Socket::ReceiveBatch() {
  // The socket keeps the room of one batch; memory sized for one datagram
  // (a longer one, or after a failed allocation) goes after its batch.
  for (int budget = kBatchSize; budget > 0; --budget) {
    Batch batch;
    bool more = FillBatch(batch);
    if (batch.count > 0) {
      // A call that failed (a callback that threw, a worker ending) ends
      // the event's batches; an error already taken is still reported.
      if (!DeliverBatch(batch)) more = false;
      if (fd.get() == -1) return;
    }
    if (batch.release_slots) ReleaseSlots(BatchSlots(msg_buffer_size));
    if (batch_capacity != BatchRoom(msg_buffer_size)) {
      batch_memory.reset();
      batch_capacity = 0;
    }
    if (batch.error != 0) {
      ReceiveFailed(batch.error);
      if (fd.get() == -1) return;
    }
    if (!more) return;
  }
}

// Receives up to kBatchSize datagrams into batch_memory. Returns whether to
// go on with another batch in this event: only after a datagram that was
// dropped for want of memory, reported alone.
bool Socket::FillBatch(Batch& batch) {
  if (!batch_memory) {
    size_t room = BatchRoom(msg_buffer_size);
    batch_memory = Allocate(room);
    batch_capacity = batch_memory ? room : 0;
    std::fill(std::begin(slot_reach), std::end(slot_reach), 0);
  }
  if (msg_buffer_size != 0 && batch_capacity == BatchRoom(msg_buffer_size)) {
    FillSlots(batch);
    return false;
  }
  while (batch.count < kBatchSize && batch.used <= kBatchBytes) {
    size_t offset = batch.Next();
    size_t size = msg_buffer_size;
    if (size == 0 || !batch_memory || offset + size > batch_capacity) {
      // Peek mode, or fixed mode without the room of a full batch: the
      // datagram is sized first (cut to the receive size).
      ssize_t n = PeekLength(fd.get());
      if (n < 0) {
        if (errno != EAGAIN) batch.error = errno;
        return false;
      }
      size = static_cast<size_t>(n);
      if (msg_buffer_size != 0) size = std::min(size, msg_buffer_size);
      if (!batch_memory || offset + size > batch_capacity) {
        // Too long for what is left: it opens the next batch, which has
        // memory of its size.
        if (batch.count > 0) return false;
        batch_memory = Allocate(size);
        batch_capacity = batch_memory ? size : 0;
        offset = 0;
      }
    }
    char* at = batch_memory ? batch_memory.get() + offset : nullptr;
    // Without memory the datagram is taken with no room at all: dropped.
    iovec iov[2] = {{at, at != nullptr ? size : 0}, {}};
    size_t iovlen = 1;
    if (at != nullptr && msg_buffer_size == 0 && size < kOfferedLength) {
      iov[1] = {sink, kOfferedLength - size};
      iovlen = 2;
    }
    sockaddr_nl addr{};
    alignas(cmsghdr) char control[kControlSize];
    size_t control_length = sizeof(control);
    ssize_t n = Receive(fd.get(), iov, iovlen, &addr,
                        collect_ancillary ? control : nullptr, &control_length);
    if (n < 0) {
      if (errno != EAGAIN) batch.error = errno;
      return false;
    }
    if (at == nullptr) {
      // Reported once for that datagram, after those before it.
      batch.error = ENOMEM;
      return true;
    }
    msghdr msg{};
    msg.msg_control = control;
    msg.msg_controllen = control_length;
    size_t length = FillRow(batch.table + batch.count * kRowWords, offset, size,
                            static_cast<size_t>(n), addr,
                            collect_ancillary ? &msg : nullptr);
    batch.source[batch.count] = at;
    batch.used = offset + length;
    ++batch.count;
  }
  return false;
}

static size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// What the slots may hold resident: the pages written into each.
static size_t SlotsResident(const size_t* reach, size_t slots) {
  size_t page = PageSize();
  size_t total = 0;
  for (size_t i = 0; i < slots; ++i) total += (reach[i] + page - 1) / page * page;
  return total;
}

// Whether nothing waits in the socket's receive queue (SO_MEMINFO).
static bool QueueEmpty(int fd) {
  uint32_t info[SK_MEMINFO_VARS];
  socklen_t len = sizeof(info);
  return getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) == 0 &&
         len > SK_MEMINFO_RMEM_ALLOC * sizeof(uint32_t) && info[SK_MEMINFO_RMEM_ALLOC] == 0;
}

// Fixed mode with its slots: one recvmmsg. A failure after some datagrams
// stays pending on the socket for the next receive.
void Socket::FillSlots(Batch& batch) {
  size_t slots = BatchSlots(msg_buffer_size);
  mmsghdr msgs[kBatchSize] = {};
  iovec iov[kBatchSize];
  sockaddr_nl addrs[kBatchSize];
  alignas(cmsghdr) char control[kBatchSize][kControlSize];
  for (size_t i = 0; i < slots; ++i) {
    iov[i] = {batch_memory.get() + i * msg_buffer_size, msg_buffer_size};
    msghdr& msg = msgs[i].msg_hdr;
    msg.msg_name = &addrs[i];
    msg.msg_namelen = sizeof(addrs[i]);
    msg.msg_iov = &iov[i];
    msg.msg_iovlen = 1;
    if (collect_ancillary) {
      msg.msg_control = control[i];
      msg.msg_controllen = kControlSize;
    }
  }
  int n;
  do {
    n = recvmmsg(fd.get(), msgs, static_cast<unsigned>(slots), MSG_TRUNC, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno != EAGAIN) batch.error = errno;
    return;
  }
  for (int i = 0; i < n; ++i) {
    const msghdr& msg = msgs[i].msg_hdr;
    assert(addrs[i].nl_family == AF_NETLINK && msg.msg_namelen == sizeof(addrs[i]));
    size_t offset = batch.Next();
    size_t length = FillRow(batch.table + batch.count * kRowWords, offset, msg_buffer_size,
                            msgs[i].msg_len, addrs[i], collect_ancillary ? &msg : nullptr);
    batch.source[batch.count] = static_cast<const char*>(iov[i].iov_base);
    batch.used = offset + length;
    ++batch.count;
    slot_reach[i] = std::max(slot_reach[i], length);
  }
  // Fewer datagrams than slots: the queue is empty. A full batch may have
  // taken the last ones.
  batch.release_slots = SlotsResident(slot_reach, slots) > kSlotsKept &&
                        (static_cast<size_t>(n) < slots || QueueEmpty(fd.get()));
}

// Gives the whole pages of the slots back, once their datagrams have been
// copied out: they read as zeros from then on, and take memory again only
// as the kernel writes into them.
void Socket::ReleaseSlots(size_t slots) {
  uintptr_t page = PageSize();
  uintptr_t start = reinterpret_cast<uintptr_t>(batch_memory.get());
  uintptr_t end = (start + slots * msg_buffer_size) & ~(page - 1);
  start = (start + page - 1) & ~(page - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  std::fill(std::begin(slot_reach), std::end(slot_reach), 0);
}

// Copies the batch into one ArrayBuffer, its table first, and hands it to
// the read callback; returns whether the call was made and returned. The
// ArrayBuffer is the batch's alone: the staging memory is reused at once,
// and nothing else shares the new memory.
bool Socket::DeliverBatch(const Batch& batch) {
  napi_env env = Env();
  size_t table_bytes = batch.count * kRowWords * sizeof(uint32_t);
  void* memory = nullptr;
  napi_value argv[4];
  napi_value buffer;
  size_t buffer_offset = 0;
  // A Buffer's memory is not zeroed first, as an ArrayBuffer's is (a tenth
  // of the time of a batch of 1 KiB datagrams): every byte is written below,
  // the padding between datagrams too.
  if (napi_create_buffer(env, table_bytes + batch.used, &memory, &buffer) != napi_ok ||
      napi_get_typedarray_info(env, buffer, nullptr, nullptr, nullptr, &argv[2], &buffer_offset) != napi_ok ||
      napi_create_uint32(env, static_cast<uint32_t>(batch.count), &argv[3]) != napi_ok) {
    ReportUncaught(PendingOrLastError(env));
    return false;
  }
  assert(buffer_offset == 0 && "buffer_offset == 0");
  std::memcpy(memory, batch.table, table_bytes);
  char* datagrams = static_cast<char*>(memory) + table_bytes;
  size_t end = 0;
  for (size_t i = 0; i < batch.count; ++i) {
    const uint32_t* row = batch.table + i * kRowWords;
    std::memset(datagrams + end, 0, row[kOffset] - end);
    if (row[kLength] > 0) std::memcpy(datagrams + row[kOffset], batch.source[i], row[kLength]);
    end = row[kOffset] + row[kLength];
  }
  AddonData* data = Napi::Env(env).GetInstanceData<AddonData>();
  argv[0] = open_view.Value();
  argv[1] = read_callback.Value();
  return Call(data->deliver_batch.Value(), *async_res, 4, argv);
}

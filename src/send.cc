#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>

#include "errors.h"
#include "socket.h"

// Waits between retries while a peer's receive buffer stays full.
static constexpr uint64_t kMinRetryDelayMs = 1;
static constexpr uint64_t kMaxRetryDelayMs = 100;

// The message of the RangeError names the kernel's limit.
// It is also the most datagrams one sendmmsg takes (the kernel's UIO_MAXIOV).
static_assert(IOV_MAX == 1024, "IOV_MAX");

// The memory of a Buffer, typed array or DataView, as it is now: a detached
// one has no bytes, a view of a shrunk resizable ArrayBuffer its current
// length (none once out of bounds).
iovec BufferEntry(Napi::Env env, napi_value value) {
  // A Buffer is a Uint8Array, whose length is its byte length: one query.
  // The host answers a value of another kind with a status, not a throw.
  // For an element type it has no name for (Node 22's flagged Float16Array)
  // it writes no type: such an array takes the byte-length path below.
  napi_typedarray_type type = napi_int8_array;
  size_t length = 0;
  void* data = nullptr;
  if (napi_get_typedarray_info(env, value, &type, &length, &data, nullptr,
                               nullptr) == napi_ok) {
    if (type == napi_uint8_array) return {data, length};
    // Other element sizes: the host's Buffer accessor gives the byte length
    // of any typed array (and aborts the process for anything else).
    NAPI_THROW_IF_FAILED(env, napi_get_buffer_info(env, value, &data, &length),
                         iovec{});
    return {data, length};
  }
  NAPI_THROW_IF_FAILED(env,
                       napi_get_dataview_info(env, value, &length, &data,
                                              nullptr, nullptr),
                       iovec{});
  return {data, length};
}

// Node-API holds an async resource only weakly, and AsyncLocalStorage keeps
// its store on the resource: each send gets an object of its own, alive
// until its callback has run.
static Napi::Object SendResource(Napi::Env env, Napi::Object socket) {
  return env.GetInstanceData<AddonData>()->send_resource.Call({socket}).As<Napi::Object>();
}

SendRequest::SendRequest(Napi::Env env, Napi::Object resource)
    : CallbackContext(env, resource, "netlink::NativeNetlinkSend"),
      resource(Napi::Persistent(resource)) {}

void SendRequest::Refresh(Napi::Env env) {
  for (size_t i = 0; i < iov.size(); ++i) iov[i] = BufferEntry(env, data_ref[i].Value());
  stale = false;
}

// The number of Buffers in the payload, read once: JavaScript that runs
// before the payload is gathered may lengthen an Array. Throws for anything
// but a Buffer or an Array of at most IOV_MAX Buffers, without reading any
// element.
static uint32_t CountPayload(Napi::Env env, Napi::Value data) {
  if (data.IsTypedArray() || data.IsDataView()) return 1;
  if (!data.IsArray())
    throw Napi::TypeError::New(
        env, "Invalid data -- must be Buffer or Array of Buffers");
  uint32_t count = data.As<Napi::Array>().Length();
  // The kernel takes at most IOV_MAX entries; say so before any work.
  if (count > IOV_MAX)
    throw Napi::RangeError::New(
        env, "Invalid data -- an Array of at most 1024 Buffers");
  return count;
}

// Gathers the `count` Buffers of a counted payload without copying: one
// entry per Buffer in index order, and a strong reference to each Buffer (not
// to the caller's Array, which may be emptied before the write). Throws for
// an element that is no Buffer.
static void GatherPayload(Napi::Env env, Napi::Value data, uint32_t count,
                          std::vector<iovec>& iov,
                          std::vector<Napi::ObjectReference>& buffers) {
  if (!data.IsArray()) {
    iov.push_back(BufferEntry(env, data));
    buffers.push_back(Napi::Persistent(data.As<Napi::Object>()));
    return;
  }
  Napi::Array array = data.As<Napi::Array>();
  iov.reserve(count);
  buffers.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    Napi::Value element = array.Get(i);
    iov.push_back(BufferEntry(env, element));
    buffers.push_back(Napi::Persistent(element.As<Napi::Object>()));
  }
}

// The request of send() (`batch` false: one datagram of the Buffers) or
// sendBatch() (a datagram per Buffer), its arguments checked in order.
std::unique_ptr<SendRequest> Socket::MakeSendRequest(const Napi::CallbackInfo& info, bool batch) {
  Napi::Env env = info.Env();
  uint32_t port = info[0].As<Napi::Number>().Uint32Value();
  uint32_t groups = info[1].As<Napi::Number>().Uint32Value();
  Napi::Value data = info[2];
  Napi::Value callback = info[3];
  CheckOpen(env);
  if (batch && !data.IsArray())
    throw Napi::TypeError::New(env, "Invalid data -- must be an Array of Buffers");
  uint32_t count = CountPayload(env, data);
  if (!callback.IsFunction())
    throw Napi::TypeError::New(env, "Invalid callback -- must be a function");

  // Making the request runs JavaScript (async hooks see the new resource),
  // which may close the socket: read no Buffer before it.
  auto request = std::make_unique<SendRequest>(env, SendResource(env, Value()));
  CheckOpen(env);
  GatherPayload(env, data, count, request->iov, request->data_ref);
  // Element getters run JavaScript too: they may have closed the socket, or
  // detached a Buffer gathered before them.
  request->stale = data.IsArray();
  if (request->stale) CheckOpen(env);
  request->callback = Napi::Persistent(callback.As<Napi::Function>());
  request->addr.nl_family = AF_NETLINK;
  request->addr.nl_pid = port;
  request->addr.nl_groups = groups;
  request->batch = batch;
  return request;
}

void Socket::Send(const Napi::CallbackInfo& info) {
  std::unique_ptr<SendRequest> request = MakeSendRequest(info, false);
  request->msg.msg_name = &request->addr;
  request->msg.msg_namelen = sizeof(request->addr);
  request->msg.msg_iov = request->iov.data();
  request->msg.msg_iovlen = request->iov.size();
  Enqueue(info.Env(), std::move(request));
}

// Many datagrams, each a Buffer of `data`, to one address, with one callback
// that gets the error (if any) and how many datagrams were written before
// it. The rest are not written.
void Socket::SendBatch(const Napi::CallbackInfo& info) {
  std::unique_ptr<SendRequest> request = MakeSendRequest(info, true);
  // `iov` keeps its size from here on, so each header may point into it.
  request->datagrams.resize(request->iov.size());
  for (size_t i = 0; i < request->iov.size(); ++i) {
    msghdr& msg = request->datagrams[i].msg_hdr;
    msg.msg_name = &request->addr;
    msg.msg_namelen = sizeof(request->addr);
    msg.msg_iov = &request->iov[i];
    msg.msg_iovlen = 1;
  }
  Enqueue(info.Env(), std::move(request));
}

// Queues a send; the first of an idle socket is written at once.
void Socket::Enqueue(Napi::Env env, std::unique_ptr<SendRequest> request) {
  bool alone = send_queue.empty() && completed_queue.empty();
  send_queue.push_back(std::move(request));

  if (alone && !processing) {
    Sendmsg();
    if (send_queue.empty()) return;
  }
  // JavaScript runs before the next attempt and may detach the Buffers.
  send_queue.back()->stale = true;
  StartPoll(env, UV_READABLE | UV_WRITABLE);
}

// Writes a batch's datagrams from the first one not yet written: how many
// are written in all, or -1 with errno. The kernel reports a failure only
// for the first datagram of a call, so a failure after some were written
// comes with the next call.
static ssize_t SendDatagrams(int fd, SendRequest& request) {
  while (request.sent < request.datagrams.size()) {
    unsigned vlen = static_cast<unsigned>(
        std::min<size_t>(request.datagrams.size() - request.sent, IOV_MAX));
    int n = sendmmsg(fd, &request.datagrams[request.sent], vlen, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    request.sent += static_cast<uint32_t>(n);
  }
  return request.sent;
}

// Writes from the front of send_queue until it is empty or the kernel takes
// no more; returns true in the second case.
bool Socket::Sendmsg() {
  Napi::Env env = Env();
  while (!send_queue.empty()) {
    SendRequest& request = *send_queue.front();
    if (request.stale) request.Refresh(env);
    uint32_t sent_before = request.sent;
    ssize_t n;
    if (request.batch) {
      n = SendDatagrams(fd.get(), request);
    } else {
      do {
        n = sendmsg(fd.get(), &request.msg, 0);
      } while (n < 0 && errno == EINTR);
    }
    if (n < 0 && (errno == EAGAIN || errno == ENOBUFS)) {
      // JavaScript runs before the next attempt and may detach, transfer or
      // shrink the Buffers again.
      request.stale = true;
      // The datagrams a batch wrote before the kernel stopped are a
      // successful write: the waits start over, as after a send.
      if (request.sent != sent_before) retry_delay_ms = kMinRetryDelayMs;
      return true;
    }
    request.result = n < 0 ? -errno : static_cast<int32_t>(n);
    completed_queue.push_back(std::move(send_queue.front()));
    send_queue.pop_front();
    retry_delay_ms = kMinRetryDelayMs;
    // Completions run from the loop, never inside send(). Not from a 0 ms
    // timer: Node 20's libuv (1.46) runs a timer that its own callback
    // starts again within the same pass, so a chain of sends, each made from
    // the callback of the one before, would hold the loop in its timers.
    idle->start(env, IdleHandler);
  }
  uv_timer_stop(timer.get());
  return false;
}

void Socket::TimerHandler(uv_timer_t* handle) {
  Socket* self = static_cast<Socket*>(handle->data);
  assert(self->async_res && "obj->async_res");
  self->Guard([self] { self->Flush(); });
}

void Socket::IdleHandler(uv_idle_t* handle) {
  Socket* self = static_cast<Socket*>(handle->data);
  assert(self->async_res && "obj->async_res");
  self->Guard([self] {
    self->Flush();
    // Left on with nothing due, the handle would keep the loop spinning.
    if (self->fd.get() != -1 && self->completed_queue.empty())
      uv_idle_stop(self->idle.get());
  });
}

// Writes what waits, then delivers what completed.
void Socket::Flush() {
  bool blocked = Sendmsg();
  RunCompleted();
  if (blocked && fd.get() != -1 && !send_queue.empty()) BackOff();
}

// A unicast to a peer whose receive buffer is full fails with EAGAIN while
// the socket still polls writable, and nothing signals when the peer drains:
// watching writability would spin. Retry from the timer instead, waiting
// longer while the peer stays full. A waiting write holds the loop no more
// than the poll handle would: only while the socket is referenced.
void Socket::BackOff() {
  Napi::Env env = Env();
  StartPoll(env, UV_READABLE);
  if (uv_has_ref(poll->handle()))
    uv_ref(timer->handle());
  else
    uv_unref(timer->handle());
  timer->start(env, retry_delay_ms, TimerHandler);
  retry_delay_ms = std::min(retry_delay_ms * 2, kMaxRetryDelayMs);
}

void Socket::RunCompleted() {
  Napi::Env env = Env();
  Napi::HandleScope scope(env);
  assert(!processing && "!processing");
  // Cleared however the run ends, so that later sends are written again.
  struct Processing {
    bool& flag;
    explicit Processing(bool& f) : flag(f) { flag = true; }
    ~Processing() { flag = false; }
  } guard(processing);

  napi_value complete = env.GetInstanceData<AddonData>()->complete.Value();
  napi_value open_value = open_view.Value();
  while (!completed_queue.empty()) {
    std::unique_ptr<SendRequest> request = std::move(completed_queue.front());
    completed_queue.pop_front();
    napi_value argv[4] = {open_value, request->callback.Value(), env.Undefined(), nullptr};
    if (request->result < 0)
      argv[2] = ErrnoValue(env, -request->result, request->batch ? "sendmmsg" : "sendmsg",
                           "Error when sending Netlink message");
    size_t argc = 3;
    if (request->batch) argv[argc++] = Napi::Number::New(env, request->sent);
    // A callback that throws is reported; the run goes on with the next.
    Call(complete, *request, argc, argv);
    if (fd.get() == -1) return;
  }
  if (send_queue.empty()) StartPoll(env, UV_READABLE);
}

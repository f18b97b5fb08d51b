#ifndef TALVORIN_SOCKET_H
#define TALVORIN_SOCKET_H

#include <linux/netlink.h>
#include <napi.h>
#include <sys/socket.h>
#include <uv.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

// Owns one descriptor; -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  void reset(int fd = -1);
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// A wrapper is its libuv handle and adds no members, so a pointer to it is a
// pointer to the handle. The owning pointer closes the handle; libuv frees the
// memory in the close callback, which touches nothing but the handle itself,
// so the owner may be gone by then.
template <typename Wrapper, typename Handle>
struct UvHandle : Handle {
  struct Deleter {
    void operator()(Wrapper* wrapper) const {
      uv_close(reinterpret_cast<uv_handle_t*>(wrapper), [](uv_handle_t* handle) {
        delete reinterpret_cast<Wrapper*>(handle);
      });
    }
  };
  using Ptr = std::unique_ptr<Wrapper, Deleter>;

  uv_handle_t* handle() { return reinterpret_cast<uv_handle_t*>(this); }
};

struct UvPoll : UvHandle<UvPoll, uv_poll_t> {
  static Ptr Create(Napi::Env env, uv_loop_t* loop, int fd);
  void start(Napi::Env env, int events, uv_poll_cb cb);
};

struct UvTimer : UvHandle<UvTimer, uv_timer_t> {
  static Ptr Create(Napi::Env env, uv_loop_t* loop);
  void start(Napi::Env env, uint64_t timeout, uv_timer_cb cb);
};

struct UvIdle : UvHandle<UvIdle, uv_idle_t> {
  static Ptr Create(Napi::Env env, uv_loop_t* loop);
  void start(Napi::Env env, uv_idle_cb cb);
};

// Owns one async context. The wrapper library's context decodes its name
// as UTF-8, several hundred instructions for every send; names here are
// ASCII.
class CallbackContext {
 public:
  CallbackContext(Napi::Env env, napi_value resource, const char* name);
  ~CallbackContext();
  CallbackContext(const CallbackContext&) = delete;
  CallbackContext& operator=(const CallbackContext&) = delete;

  operator napi_async_context() const { return context_; }

 private:
  napi_env env_;
  napi_async_context context_ = nullptr;
};

// One queued send. It is never moved once built: `msg` points into it.
struct SendRequest : CallbackContext {
  SendRequest(Napi::Env env, Napi::Object resource);
  SendRequest(const SendRequest&) = delete;
  SendRequest& operator=(const SendRequest&) = delete;

  // Reads the Buffers' memory again: JavaScript may have detached or resized
  // them since the request was built.
  void Refresh(Napi::Env env);

  // The async resource, held until the callback has run.
  Napi::ObjectReference resource;
  // One strong reference per Buffer of the payload (not to the caller's
  // Array, which may be emptied before the write).
  std::vector<Napi::ObjectReference> data_ref;
  Napi::FunctionReference callback;
  std::vector<iovec> iov;
  msghdr msg{};
  sockaddr_nl addr{};
  int32_t result = 0;
  bool stale = false;
  // sendBatch: one datagram per entry of `iov`, written with sendmmsg from
  // the first not yet written; `sent` counts those the kernel took.
  bool batch = false;
  std::vector<mmsghdr> datagrams;
  uint32_t sent = 0;
};

using SendQueue = std::deque<std::unique_ptr<SendRequest>>;

// A received datagram's memory until a Buffer owns it. malloc'd, so that its
// unused tail can be given back with realloc.
struct FreeDeleter {
  void operator()(char* data) const { std::free(data); }
};
using ReceiveBuffer = std::unique_ptr<char, FreeDeleter>;

// A bounded batch, so that one busy socket cannot hold the event loop.
static constexpr int kBatchSize = 32;

// Datagrams up to this length are received (or copied) into the
// environment's staging memory and copied from there into a Buffer that V8
// keeps in its own heap: typed arrays this short live there.
static constexpr size_t kStagingSize = 64;

// What the add-on keeps per environment.
struct AddonData {
  Napi::FunctionReference constructor;
  // deliver(open, callback, memory, port, groups, truncated) calls the read
  // callback with the Buffer and a new address object unless the socket's
  // `open` view says it was closed (module.cc).
  Napi::FunctionReference deliver;
  // The same with (..., group, nsid) from the ancillary data.
  Napi::FunctionReference deliver_ancillary;
  // deliverBatch(open, callback, memory, count): batch mode's read callback
  // with views of the batch's one ArrayBuffer (module.cc).
  Napi::FunctionReference deliver_batch;
  // complete(open, callback, value): a send or error callback, likewise.
  Napi::FunctionReference complete;
  // Holds a datagram of at most kStagingSize bytes from its receive until
  // deliver() has copied it out.
  Napi::Reference<Napi::ArrayBuffer> staging;
  char* staging_data = nullptr;
  // sendResource(socket) makes the async resource of one send (module.cc).
  Napi::FunctionReference send_resource;
};

// The memory of a Buffer, typed array or DataView, as it is now (send.cc).
iovec BufferEntry(Napi::Env env, napi_value value);

// The exception a failed Node-API call left pending, or else an Error made
// from the host's last error.
napi_value PendingOrLastError(napi_env env);

class Socket : public Napi::ObjectWrap<Socket> {
 public:
  static Napi::Object Init(Napi::Env env, Napi::Object exports);

  explicit Socket(const Napi::CallbackInfo& info);
  ~Socket() override = default;

 private:
  // Lifecycle (socket.cc)
  void CheckOpen(Napi::Env env);
  void StartPoll(Napi::Env env, int events);
  void Ref_(const Napi::CallbackInfo& info);
  void Unref_(const Napi::CallbackInfo& info);
  void Close(const Napi::CallbackInfo& info);
  void DoClose();
  bool Call(napi_value fn, napi_async_context context, size_t argc,
            const napi_value* argv);
  void CallErrorCallback(napi_value error);
  void ReportUncaught(napi_value error);
  template <typename Work>
  void Guard(Work&& work) noexcept;

  // Reception (receive.cc)
  static void PollHandler(uv_poll_t* handle, int status, int events);
  void HandlePollError(int status);
  void Recvmsg();
  void ReceiveFailed(int error);
  void ReportErrno(int error, const char* syscall, const char* message);
  struct ReadTarget {
    napi_value open;     // the socket's open view
    napi_value callback;
    napi_value deliver;  // the environment's deliver() (module.cc)
    char* staging;       // the environment's staging memory
  };
  struct Datagram;
  bool ReceiveFixed(Datagram& datagram, char* staging);
  bool ReceiveExact(Datagram& datagram, char* staging);
  ssize_t ReceiveInto(iovec* iov, size_t iovlen, Datagram& datagram);
  bool NodeMemory(size_t size, void** data, napi_value* array_buffer);
  bool DeliverDatagram(const ReadTarget& target, Datagram& datagram);
  struct Batch;
  void ReceiveBatch();
  bool FillBatch(Batch& batch);
  void FillSlots(Batch& batch);
  void ReleaseSlots(size_t slots);
  bool DeliverBatch(const Batch& batch);

  // Sending (send.cc)
  void Send(const Napi::CallbackInfo& info);
  void SendBatch(const Napi::CallbackInfo& info);
  std::unique_ptr<SendRequest> MakeSendRequest(const Napi::CallbackInfo& info, bool batch);
  void Enqueue(Napi::Env env, std::unique_ptr<SendRequest> request);
  bool Sendmsg();
  static void TimerHandler(uv_timer_t* handle);
  static void IdleHandler(uv_idle_t* handle);
  void Flush();
  void BackOff();
  void RunCompleted();

  // Control operations (control.cc)
  void Bind(const Napi::CallbackInfo& info);
  Napi::Value Address(const Napi::CallbackInfo& info);
  void AddMembership(const Napi::CallbackInfo& info);
  void DropMembership(const Napi::CallbackInfo& info);
  Napi::Value GetRecvBufferSize(const Napi::CallbackInfo& info);
  void SetRecvBufferSize(const Napi::CallbackInfo& info);
  Napi::Value GetSendBufferSize(const Napi::CallbackInfo& info);
  void SetSendBufferSize(const Napi::CallbackInfo& info);
  Napi::Value GetBufferSize(const Napi::CallbackInfo& info, int option,
                            const char* message);
  void SetBufferSize(const Napi::CallbackInfo& info, int option,
                     const char* message);
  void SetMembership(const Napi::CallbackInfo& info, int option,
                     const char* message);

  // Socket options and filters (options.cc)
  void SetOption(const Napi::CallbackInfo& info);
  Napi::Value GetOption(const Napi::CallbackInfo& info);
  void AttachFilter(const Napi::CallbackInfo& info);
  void DetachFilter(const Napi::CallbackInfo& info);

  bool open = false;
  size_t msg_buffer_size;
  // Fixed mode's receive buffer, kept while the datagrams are small.
  ReceiveBuffer spare;
  Napi::FunctionReference read_callback;
  Napi::FunctionReference error_callback;
  UniqueFd fd;
  // Retries a write that waits for a full peer.
  UvTimer::Ptr timer;
  // Runs the callbacks of completed sends once per turn of the loop while
  // any are due, and keeps the loop from waiting in the poll meanwhile.
  UvIdle::Ptr idle;
  UvPoll::Ptr poll;
  std::unique_ptr<CallbackContext> async_res;
  // One byte, 1 while open and 0 once closed, seen from JavaScript through a
  // Uint8Array: the functions that call the callbacks read it after the
  // async hooks' before() has run, which may have closed the socket.
  Napi::Reference<Napi::Uint8Array> open_view;
  uint8_t* open_byte = nullptr;
  SendQueue send_queue;
  SendQueue completed_queue;
  bool processing = false;

  int poll_events = 0;          // the interest of the last poll start
  uint64_t retry_delay_ms = 1;  // the wait before retrying a full peer
  // Whether NETLINK_PKTINFO or NETLINK_LISTEN_ALL_NSID is on: only then is
  // ancillary data received.
  bool collect_ancillary = false;
  // Batch mode: one read callback per readable event with every datagram
  // read in it. The datagrams are received into batch_memory
  // (batch_capacity bytes, allocated at the first batch) and copied from
  // there into one ArrayBuffer per batch.
  bool batch = false;
  ReceiveBuffer batch_memory;
  size_t batch_capacity = 0;
  // Fixed mode's slots in batch_memory: how far into each the kernel has
  // written since their pages were last given back.
  size_t slot_reach[kBatchSize] = {};
};

// Runs the work of an event-loop handler. Nothing may unwind into libuv: a
// failure that no JavaScript call can receive (a handle that cannot be
// started, say) goes to the error callback. The local handle to the instance
// keeps it alive while a callback closes and drops it.
template <typename Work>
void Socket::Guard(Work&& work) noexcept {
  try {
    Napi::HandleScope scope(Env());
    [[maybe_unused]] Napi::Object self = Value();
    try {
      work();
    } catch (const Napi::Error& error) {
      CallErrorCallback(error.Value());
    }
  } catch (const Napi::Error&) {
    // Only a host that can no longer run JavaScript refuses even the report.
  }
}

#endif

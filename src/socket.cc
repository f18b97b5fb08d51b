#include "socket.h"

#include <unistd.h>

#include "errors.h"
#include "netns.h"

void UniqueFd::reset(int fd) {
  if (fd_ != -1) ::close(fd_);
  fd_ = fd;
}

UvPoll::Ptr UvPoll::Create(Napi::Env env, uv_loop_t* loop, int fd) {
  auto poll = std::make_unique<UvPoll>();
  int status = uv_poll_init(loop, poll.get(), fd);
  // An uninitialised handle is freed directly; it must not reach uv_close.
  if (status != 0) throw ErrnoException(env, -status, "uv_poll_init");
  return Ptr(poll.release());
}

void UvPoll::start(Napi::Env env, int events, uv_poll_cb cb) {
  int status = uv_poll_start(this, events, cb);
  if (status != 0) throw ErrnoException(env, -status, "uv_poll_start");
}

UvTimer::Ptr UvTimer::Create(Napi::Env env, uv_loop_t* loop) {
  auto timer = std::make_unique<UvTimer>();
  int status = uv_timer_init(loop, timer.get());
  if (status != 0) throw ErrnoException(env, -status, "uv_timer_init");
  return Ptr(timer.release());
}

void UvTimer::start(Napi::Env env, uint64_t timeout, uv_timer_cb cb) {
  int status = uv_timer_start(this, cb, timeout, 0);
  if (status != 0) throw ErrnoException(env, -status, "uv_timer_start");
}

UvIdle::Ptr UvIdle::Create(Napi::Env env, uv_loop_t* loop) {
  auto idle = std::make_unique<UvIdle>();
  int status = uv_idle_init(loop, idle.get());
  if (status != 0) throw ErrnoException(env, -status, "uv_idle_init");
  return Ptr(idle.release());
}

void UvIdle::start(Napi::Env env, uv_idle_cb cb) {
  int status = uv_idle_start(this, cb);
  if (status != 0) throw ErrnoException(env, -status, "uv_idle_start");
}

static uv_loop_t* EventLoop(Napi::Env env) {
  uv_loop_t* loop = nullptr;
  NAPI_THROW_IF_FAILED(env, napi_get_uv_event_loop(env, &loop), nullptr);
  return loop;
}

// A weak reference to any value the host can reference; the instance's
// read-only property keeps the value alive.
static Napi::FunctionReference WeakReference(Napi::Env env, Napi::Value value) {
  napi_ref ref;
  NAPI_THROW_IF_FAILED(env, napi_create_reference(env, value, 0, &ref),
                       Napi::FunctionReference());
  return Napi::FunctionReference(env, ref);
}

// The constructor's `batch` option; NetnsTarget has checked `options`.
static bool BatchOption(Napi::Env env, Napi::Value options) {
  if (!options.IsObject()) return false;
  Napi::Value batch = options.As<Napi::Object>().Get("batch");
  if (batch.IsUndefined()) return false;
  if (!batch.IsBoolean())
    throw Napi::TypeError::New(env, "Invalid batch -- must be a boolean");
  return batch.As<Napi::Boolean>().Value();
}

Socket::Socket(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Socket>(info) {
  Napi::Env env = info.Env();
  Napi::Object self = info.This().As<Napi::Object>();

  uv_loop_t* loop = EventLoop(env);
  int32_t protocol = info[0].As<Napi::Number>().Int32Value();
  msg_buffer_size = info[1].As<Napi::Number>().Uint32Value();
  read_callback = WeakReference(env, info[2]);
  error_callback = WeakReference(env, info[3]);
  self.DefineProperties({
      Napi::PropertyDescriptor::Value("readCallback", read_callback.Value(),
                                      napi_default),
  });
  self.DefineProperties({
      Napi::PropertyDescriptor::Value("errorCallback", error_callback.Value(),
                                      napi_default),
  });

  NetnsTarget netns(env, info[4]);
  batch = BatchOption(env, info[4]);
  fd.reset(netns.Run(env, [=] {
    return socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  }));
  if (fd.get() == -1) {
    int error = errno;
    throw ErrnoException(env, error, "socket", "Couldn't create netlink socket");
  }

  poll = UvPoll::Create(env, loop, fd.get());
  poll->data = this;
  timer = UvTimer::Create(env, loop);
  timer->data = this;
  idle = UvIdle::Create(env, loop);
  idle->data = this;
  async_res = std::make_unique<CallbackContext>(env, self, "netlink:NativeNetlink");
  Napi::ArrayBuffer open_memory = Napi::ArrayBuffer::New(env, 1);
  open_byte = static_cast<uint8_t*>(open_memory.Data());
  *open_byte = 1;
  open_view = Napi::Persistent(Napi::Uint8Array::New(env, 1, open_memory, 0));
  Ref();
  open = true;
}

CallbackContext::CallbackContext(Napi::Env env, napi_value resource,
                                 const char* name)
    : env_(env) {
  napi_value resource_name;
  NAPI_THROW_IF_FAILED_VOID(
      env, napi_create_string_latin1(env, name, NAPI_AUTO_LENGTH, &resource_name));
  NAPI_THROW_IF_FAILED_VOID(
      env, napi_async_init(env, resource, resource_name, &context_));
}

CallbackContext::~CallbackContext() {
  if (context_ != nullptr) napi_async_destroy(env_, context_);
}

void Socket::CheckOpen(Napi::Env env) {
  if (!open) throw Napi::Error::New(env, "Netlink socket is closed");
}

void Socket::StartPoll(Napi::Env env, int events) {
  // Every send that waits asks for the same interest; restarting a handle
  // that already watches it changes nothing.
  if (events == poll_events && uv_is_active(poll->handle())) return;
  poll->start(env, events, PollHandler);
  poll_events = events;
}

void Socket::Ref_(const Napi::CallbackInfo& info) {
  CheckOpen(info.Env());
  uv_ref(poll->handle());
}

void Socket::Unref_(const Napi::CallbackInfo& info) {
  CheckOpen(info.Env());
  uv_unref(poll->handle());
}

void Socket::Close(const Napi::CallbackInfo&) { DoClose(); }

void Socket::DoClose() {
  if (!open) return;
  open = false;
  *open_byte = 0;
  Unref();
  timer.reset();
  idle.reset();
  poll.reset();
  fd.reset();
  spare.reset();
  batch_memory.reset();
  batch_capacity = 0;
  async_res.reset();
  // Requests are destroyed without their callbacks.
  SendQueue().swap(send_queue);
  SendQueue().swap(completed_queue);
}

// The one way the event-loop handlers call into JavaScript. The receiver is
// the instance. Anything the callback throws, or a stored value that cannot
// be called, becomes an uncaught exception of the process, as with Node's own
// sockets; nothing unwinds into libuv. Returns false when the call failed.
bool Socket::Call(napi_value fn, napi_async_context context, size_t argc,
                  const napi_value* argv) {
  napi_env env = Env();
  napi_status status =
      napi_make_callback(env, context, Value(), fn, argc, argv, nullptr);
  if (status == napi_ok) return true;
  ReportUncaught(PendingOrLastError(env));
  return false;
}

// Raw Node-API on purpose: this also runs while a worker is being terminated,
// when the thrown "value" is no object and the host refuses to run
// JavaScript; napi_fatal_exception then declines quietly.
void Socket::ReportUncaught(napi_value error) {
  if (error != nullptr) napi_fatal_exception(Env(), error);
}

napi_value PendingOrLastError(napi_env env) {
  const napi_extended_error_info* info = nullptr;
  napi_get_last_error_info(env, &info);
  const char* text = info != nullptr && info->error_message != nullptr
                         ? info->error_message
                         : "Error in native callback";
  bool pending = false;
  napi_value error = nullptr;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_get_and_clear_last_exception(env, &error);
    return error;
  }
  napi_value message;
  if (napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &message) != napi_ok ||
      napi_create_error(env, nullptr, message, &error) != napi_ok)
    return nullptr;
  return error;
}

void Socket::CallErrorCallback(napi_value error) {
  // JavaScript that ran before the report (the callbacks of the same event)
  // may have closed the socket; a closed socket reports nothing.
  if (fd.get() == -1) return;
  napi_env env = Env();
  napi_value callback = error_callback.Value();
  napi_valuetype type = napi_undefined;
  // A value that cannot be called fails in the host, before any hook runs.
  if (napi_typeof(env, callback, &type) != napi_ok || type != napi_function) {
    Call(callback, *async_res, 1, &error);
    return;
  }
  napi_value argv[] = {open_view.Value(), callback, error};
  Call(Napi::Env(env).GetInstanceData<AddonData>()->complete.Value(), *async_res, 3, argv);
}

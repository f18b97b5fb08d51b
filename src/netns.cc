#include "netns.h"

#include <fcntl.h>
#include <sched.h>

#include <cerrno>
#include <string>

#include "errors.h"

static constexpr const char kInvalidNetns[] =
    "Invalid netns -- must be a path or a file descriptor";

// A namespace given by path is named by it: in the message, and as `path`
// (as Node's own file system errors do).
static Napi::Error NetnsError(Napi::Env env, int error, const char* syscall, const char* what,
                              const char* path) {
  if (path == nullptr) return ErrnoException(env, error, syscall, what);
  Napi::Error err =
      ErrnoException(env, error, syscall, std::string(what) + " '" + path + "'");
  err.Value().DefineProperty(
      Napi::PropertyDescriptor::Value("path", Napi::String::New(env, path), napi_default_jsproperty));
  return err;
}

static int OpenNamespace(Napi::Env env, const char* path) {
  // Any path may come: the open of a FIFO or a serial line must not wait on
  // the event loop's thread, nor a terminal become the controlling one.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd == -1) {
    int error = errno;
    throw NetnsError(env, error, "open", "Couldn't open network namespace", path);
  }
  return fd;
}

NetnsTarget::NetnsTarget(Napi::Env env, Napi::Value options) {
  if (options.IsUndefined() || options.IsNull()) return;
  if (!options.IsObject())
    throw Napi::TypeError::New(env, "Invalid options -- must be an object");
  Napi::Value netns = options.As<Napi::Object>().Get("netns");
  if (netns.IsUndefined()) return;
  enter_ = true;
  if (netns.IsNumber()) {
    netns_ = netns.As<Napi::Number>().Int32Value();
    return;
  }
  if (!netns.IsString()) throw Napi::TypeError::New(env, kInvalidNetns);
  std::string path = netns.As<Napi::String>().Utf8Value();
  // A NUL would cut the path short and name another file.
  if (path.find('\0') != std::string::npos)
    throw Napi::TypeError::New(env, kInvalidNetns);
  opened_.reset(OpenNamespace(env, path.c_str()));
  netns_ = opened_.get();
  path_ = std::move(path);
}

static Napi::Error EnterFailed(Napi::Env env, int error, const char* path) {
  return NetnsError(env, error, "setns", "Couldn't enter network namespace", path);
}

NetnsTarget::Entered::Entered(Napi::Env env, int netns, const char* path) {
  // The way home takes the lowest free number: were that a descriptor the
  // caller had just closed, setns() would enter the thread's own namespace
  // and report success. So it is opened only once the caller's descriptor is
  // known to be open, and one that another thread closes meanwhile shows as
  // the same number.
  if (fcntl(netns, F_GETFD) == -1) {
    int error = errno;
    throw EnterFailed(env, error, path);
  }
  // Network namespaces are per thread: this thread's own, not the process's.
  home_.reset(OpenNamespace(env, "/proc/thread-self/ns/net"));
  if (home_.get() == netns) throw EnterFailed(env, EBADF, path);
  if (setns(netns, CLONE_NEWNET) != 0) {
    int error = errno;
    throw EnterFailed(env, error, path);
  }
}

NetnsTarget::Entered::~Entered() {
  int error = errno;
  // Everything this thread opened from here on would land in the wrong
  // namespace; there is no safe way on.
  if (setns(home_.get(), CLONE_NEWNET) != 0)
    napi_fatal_error("NativeNetlink", NAPI_AUTO_LENGTH,
                     "Couldn't return to the thread's own network namespace",
                     NAPI_AUTO_LENGTH);
  home_.reset();
  errno = error;
}

/*
 * Turns a positive errno into a JavaScript Error whose code and description come from libuv. The
 * overload that takes a message does the work; the shorter one composes a message for it, and
 * ErrnoValue serves callers that need a value rather than an exception.
 */
#include "errors.h"

#include <uv.h>

#include <vector>

Napi::Error ErrnoException(Napi::Env env, int errnum, const char* syscall,
                           std::string message) {
  char code[128];
  char description[128];
  // On Linux libuv's error codes are negated errno values: errnum 2 is passed as -2 and gives
  // ENOENT. Both calls write into the local buffers above.
  uv_err_name_r(-errnum, code, sizeof(code));
  uv_strerror_r(-errnum, description, sizeof(description));

  message += ": ";
  message += description;
  Napi::Error error = Napi::Error::New(env, message);
  // Defined, not assigned: an assignment meets a key of the same name on
  // Error.prototype, fails silently where that is read-only (or frozen) and
  // runs a setter.
  auto own = [&](const char* name, Napi::Value value) {
    return Napi::PropertyDescriptor::Value(name, value, napi_default_jsproperty);
  };
  std::vector<Napi::PropertyDescriptor> properties{
      own("name", Napi::String::New(env, "ErrnoException")),
      own("errno", Napi::Number::New(env, errnum)),
      own("code", Napi::String::New(env, code)),
  };
  if (syscall != nullptr) properties.push_back(own("syscall", Napi::String::New(env, syscall)));
  error.Value().DefineProperties(properties);
  return error;
}

Napi::Error ErrnoException(Napi::Env env, int errnum, const char* syscall) {
  // syscall must not be null here, as a std::string is built from it.
  return ErrnoException(env, errnum, syscall, std::string(syscall) + " failed");
}

napi_value ErrnoValue(Napi::Env env, int errnum, const char* syscall,
                      const char* message) {
  try {
    return ErrnoException(env, errnum, syscall, message).Value();
  } catch (const Napi::Error& thrown) {
    return thrown.Value();
  }
}

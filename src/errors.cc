#include "errors.h"

#include <uv.h>

Napi::Error ErrnoException(Napi::Env env, int errnum, const char* syscall,
                           std::string message) {
  char code[128];
  char description[128];
  uv_err_name_r(-errnum, code, sizeof(code));
  uv_strerror_r(-errnum, description, sizeof(description));

  message += ": ";
  message += description;
  Napi::Error error = Napi::Error::New(env, message);
  Napi::Object object = error.Value();
  object.Set("name", "ErrnoException");
  object.Set("errno", errnum);
  object.Set("code", code);
  if (syscall != nullptr) object.Set("syscall", syscall);
  return error;
}

Napi::Error ErrnoException(Napi::Env env, int errnum, const char* syscall) {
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

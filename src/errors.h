#ifndef TALVORIN_ERRORS_H
#define TALVORIN_ERRORS_H

#include <napi.h>

#include <string>

// Every failed system or libuv call reaches JavaScript as one kind of Error:
// `name` "ErrnoException", a positive `errno`, libuv's `code` and, when
// known, the `syscall` that failed.
Napi::Error ErrnoException(Napi::Env env, int errnum, const char* syscall,
                           std::string message);

// The errno Error as a value for a callback. Building it runs JavaScript
// (accessors on Error.prototype): what that throws is the value instead, so
// the callback still runs.
napi_value ErrnoValue(Napi::Env env, int errnum, const char* syscall,
                      const char* message);

// The message is "<syscall> failed: <description>"; used for libuv calls.
Napi::Error ErrnoException(Napi::Env env, int errnum, const char* syscall);

#endif

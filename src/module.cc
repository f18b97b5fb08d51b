#include <dlfcn.h>
#include <napi.h>

#include <memory>

#include "socket.h"

Napi::Object Socket::Init(Napi::Env env, Napi::Object exports) {
  Napi::Function constructor = DefineClass(
      env, "NativeNetlink",
      {
          InstanceMethod<&Socket::Bind>("bind", napi_default),
          InstanceMethod<&Socket::Send>("send", napi_default),
          InstanceMethod<&Socket::Close>("close", napi_default),
          InstanceMethod<&Socket::Ref_>("ref", napi_default),
          InstanceMethod<&Socket::Unref_>("unref", napi_default),
          InstanceMethod<&Socket::Address>("address", napi_default),
          InstanceMethod<&Socket::AddMembership>("addMembership", napi_default),
          InstanceMethod<&Socket::DropMembership>("dropMembership",
                                                  napi_default),
          InstanceMethod<&Socket::GetRecvBufferSize>("getRecvBufferSize",
                                                     napi_default),
          InstanceMethod<&Socket::SetRecvBufferSize>("setRecvBufferSize",
                                                     napi_default),
          InstanceMethod<&Socket::GetSendBufferSize>("getSendBufferSize",
                                                     napi_default),
          InstanceMethod<&Socket::SetSendBufferSize>("setSendBufferSize",
                                                     napi_default),
      });

  auto reference = std::make_unique<Napi::FunctionReference>();
  *reference = Napi::Persistent(constructor);
  exports.Set("NativeNetlink", constructor);
  // The environment owns the constructor reference from here on and deletes
  // it when it is torn down.
  env.SetInstanceData<Napi::FunctionReference>(reference.get());
  reference.release();
  return exports;
}

// A worker unloads the add-on when its environment ends, but libuv runs the
// close callbacks of that environment's handles later, and they live in this
// file: keep it mapped for the life of the process.
static void KeepLoaded() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&KeepLoaded), &info) != 0 &&
      info.dli_fname != nullptr)
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

static Napi::Object Init(Napi::Env env, Napi::Object exports) {
  KeepLoaded();
  return Socket::Init(env, exports);
}

static napi_value __napi_Init(napi_env env, napi_value exports) {
  try {
    return Init(Napi::Env(env), Napi::Object(env, exports));
  } catch (const Napi::Error& error) {
    error.ThrowAsJavaScriptException();
    return nullptr;
  }
}

// Symbol-based registration: Node looks the entry point up again for every
// environment that loads the file. A record registered from a static
// initialiser would serve only the first, since the file stays loaded.
NAPI_MODULE(talvorin, __napi_Init)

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

static Napi::Object Init(Napi::Env env, Napi::Object exports) {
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

static napi_module _module = {
    1,                 // nm_version
    0,                 // nm_flags
    "src/binding",     // nm_filename
    __napi_Init,       // nm_register_func
    "talvorin",        // nm_modname
    nullptr,           // nm_priv
    {nullptr, nullptr, nullptr, nullptr},
};

// Registered when the shared object is loaded. Node keeps the record and
// calls __napi_Init again for every further environment (worker) that loads
// the same file.
static void RegisterModule() __attribute__((constructor));
static void RegisterModule() { napi_module_register(&_module); }

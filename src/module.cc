#include <dlfcn.h>
#include <napi.h>

#include <memory>
#include <new>

#include "socket.h"

// glibc 2.34 moved dlopen and dladdr from libdl into libc under a new
// version; bind to the old one, which every glibc has (in libdl, which the
// build links), so that the binary loads on the glibc 2.28 that Node's own
// Linux builds need.
#if defined(__GLIBC__) && defined(__x86_64__)
__asm__(".symver dlopen,dlopen@GLIBC_2.2.5");
__asm__(".symver dladdr,dladdr@GLIBC_2.2.5");
#elif defined(__GLIBC__) && defined(__aarch64__)
__asm__(".symver dlopen,dlopen@GLIBC_2.17");
__asm__(".symver dladdr,dladdr@GLIBC_2.17");
#endif

// The std::allocator of GCC 11 and later calls this, from a libstdc++ newer
// than that of the systems of glibc 2.28 (GLIBCXX_3.4.29): a copy of our
// own keeps the binary loadable there. Node loads add-ons RTLD_LOCAL, so it
// stands in for nobody else's.
#if defined(__GLIBCXX__) && _GLIBCXX_RELEASE >= 11
namespace std {
[[noreturn]] void __throw_bad_array_new_length() {
  throw bad_array_new_length();
}
}  // namespace std
#endif

// Hands a received datagram to the read callback, with the instance as `this`.
// `open` is the socket's one-byte view, 0 once it is closed: an async hook's
// before(), which runs after the call began and before this function, may
// have closed it. `memory` is the datagram's own ArrayBuffer, a Buffer already
// made over memory of the add-on's, or the length of a datagram left in
// `staging` (a Uint8Array over the environment's staging memory).
// Making the Buffer and the address object here costs a few dozen
// instructions; through Node-API it costs hundreds to thousands per
// datagram. A read callback that is no function makes apply() throw a
// TypeError, which is reported like any exception of the callback.
// deliverAncillary() serves sockets that receive ancillary data, so that
// deliver() stays as short as it can be for all others.
static constexpr const char kDeliverSource[] = R"js(
(function (staging) {
  'use strict';
  const { apply } = Reflect;
  const { isView } = ArrayBuffer;
  const { alloc, from } = Buffer;
  const { Uint32Array } = globalThis;
  function buffer(memory) {
    if (typeof memory !== 'number') return isView(memory) ? memory : from(memory);
    // So short a Buffer lives in V8's heap: no memory of its own to
    // allocate, sweep and free. Copied out before anything else runs, by
    // element: the built-ins captured above may be replacements loaded
    // first, and one handed `staging` could detach the memory we receive
    // into.
    const copy = alloc(memory);
    for (let i = 0; i < memory; ++i) copy[i] = staging[i];
    return copy;
  }
  function deliver(open, callback, memory, port, groups, truncated) {
    if (open[0] === 0) return;
    apply(callback, this, [buffer(memory),
      truncated === undefined ? { port, groups } : { port, groups, truncated }]);
  }
  // Literals define their keys: an assignment would meet a setter or a
  // read-only key of the same name on Object.prototype. One literal per
  // shape, since spreading one object into the next costs thousands of
  // instructions.
  function ancillaryAddress(port, groups, truncated, group, nsid) {
    if (truncated === undefined) {
      if (group === undefined)
        return nsid === undefined ? { port, groups } : { port, groups, nsid };
      return nsid === undefined
          ? { port, groups, group } : { port, groups, group, nsid };
    }
    if (group === undefined)
      return nsid === undefined
          ? { port, groups, truncated } : { port, groups, truncated, nsid };
    return nsid === undefined
        ? { port, groups, truncated, group }
        : { port, groups, truncated, group, nsid };
  }
  function deliverAncillary(open, callback, memory, port, groups, truncated,
                            group, nsid) {
    if (open[0] === 0) return;
    apply(callback, this, [buffer(memory),
      ancillaryAddress(port, groups, truncated, group, nsid)]);
  }
  // Batch mode: the batch's one ArrayBuffer holds the table of its `count`
  // datagrams (8 words each), then their bytes.
  function deliverBatch(open, callback, memory, count) {
    if (open[0] === 0) return;
    const words = count * 8;
    apply(callback, this, [from(memory, words * 4), new Uint32Array(memory, 0, words)]);
  }
  // The send and error callbacks, with their one argument; a batch's send
  // callback also gets how many datagrams were written.
  function complete(open, callback, value, sent) {
    if (open[0] === 0) return;
    apply(callback, this, sent === undefined ? [value] : [value, sent]);
  }
  return [deliver, deliverAncillary, complete, deliverBatch];
})
)js";

// The async resource of one send: an object of its own (AsyncLocalStorage
// keeps its store there) naming the socket. Made in JavaScript for the same
// reason as the address object.
static constexpr const char kSendResourceSource[] = R"js(
(function sendResource(socket) {
  'use strict';
  return { socket };
})
)js";

template <size_t N>
static Napi::Value Compile(Napi::Env env, const char (&text)[N]) {
  napi_value source;
  napi_value result;
  NAPI_THROW_IF_FAILED(env, napi_create_string_utf8(env, text, N - 1, &source),
                       Napi::Value());
  NAPI_THROW_IF_FAILED(env, napi_run_script(env, source, &result),
                       Napi::Value());
  return Napi::Value(env, result);
}

Napi::Object Socket::Init(Napi::Env env, Napi::Object exports) {
  Napi::Function constructor = DefineClass(
      env, "NativeNetlink",
      {
          InstanceMethod<&Socket::Bind>("bind", napi_default),
          InstanceMethod<&Socket::Send>("send", napi_default),
          InstanceMethod<&Socket::SendBatch>("sendBatch", napi_default),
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
          InstanceMethod<&Socket::SetOption>("setOption", napi_default),
          InstanceMethod<&Socket::GetOption>("getOption", napi_default),
          InstanceMethod<&Socket::AttachFilter>("attachFilter", napi_default),
          InstanceMethod<&Socket::DetachFilter>("detachFilter", napi_default),
      });

  auto data = std::make_unique<AddonData>();
  data->constructor = Napi::Persistent(constructor);
  // The staging memory is reachable from no JavaScript but deliver()'s: the
  // view is made here, where no JavaScript runs.
  Napi::ArrayBuffer staging = Napi::ArrayBuffer::New(env, kStagingSize);
  data->staging = Napi::Persistent(staging);
  data->staging_data = static_cast<char*>(staging.Data());
  Napi::Array deliver =
      Compile(env, kDeliverSource)
          .As<Napi::Function>()
          .Call({Napi::Uint8Array::New(env, kStagingSize, staging, 0)})
          .As<Napi::Array>();
  data->deliver = Napi::Persistent(deliver.Get(0u).As<Napi::Function>());
  data->deliver_ancillary =
      Napi::Persistent(deliver.Get(1u).As<Napi::Function>());
  data->complete = Napi::Persistent(deliver.Get(2u).As<Napi::Function>());
  data->deliver_batch = Napi::Persistent(deliver.Get(3u).As<Napi::Function>());
  data->send_resource =
      Napi::Persistent(Compile(env, kSendResourceSource).As<Napi::Function>());
  // Defined for the same reason as the address objects.
  exports.DefineProperty(Napi::PropertyDescriptor::Value("NativeNetlink", constructor,
                                                         napi_default_jsproperty));
  // The environment owns its data from here on and deletes it when it is
  // torn down.
  env.SetInstanceData<AddonData>(data.get());
  static_cast<void>(data.release());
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

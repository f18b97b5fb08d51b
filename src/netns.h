#ifndef TALVORIN_NETNS_H
#define TALVORIN_NETNS_H

#include <napi.h>

#include <string>

#include "socket.h"

// The network namespace the constructor's `options` name in `netns`: none,
// a path (opened here, closed with this object) or the caller's descriptor
// (never closed by us).
class NetnsTarget {
 public:
  NetnsTarget(Napi::Env env, Napi::Value options);

  // Runs `work` on the calling thread inside the namespace. The thread is
  // back in its own namespace when this returns or throws; errno is that of
  // `work`.
  template <typename Work>
  int Run(Napi::Env env, Work&& work) const;

 private:
  // The calling thread inside a namespace for the life of the object.
  class Entered {
   public:
    // `path`: the namespace's, for errors; nullptr for a descriptor.
    Entered(Napi::Env env, int netns, const char* path);
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    UniqueFd home_;
  };

  bool enter_ = false;
  int netns_ = -1;
  UniqueFd opened_;
  // The path it was opened by, if any.
  std::string path_;
};

template <typename Work>
int NetnsTarget::Run(Napi::Env env, Work&& work) const {
  if (!enter_) return work();
  Entered inside(env, netns_, opened_.get() != -1 ? path_.c_str() : nullptr);
  return work();
}

#endif

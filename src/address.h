#ifndef TALVORIN_ADDRESS_H
#define TALVORIN_ADDRESS_H

#include <linux/netlink.h>
#include <napi.h>

#include <cstddef>

// { port, groups } of a netlink address, both unsigned 32-bit.
Napi::Object nlsockaddrToObject(Napi::Env env, const sockaddr_nl& addr,
                                size_t len);

#endif

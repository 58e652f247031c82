#pragma once
// The loopback address of one family, as bind() and connect() take it: where
// the local server listens, and where the benchmarks look for a program that
// holds the shipped program's port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace peer {

struct LoopbackAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// 127.0.0.1 for AF_INET, ::1 for AF_INET6, at `port`.
inline LoopbackAddress loopbackAddress(int family, std::uint16_t port) {
  LoopbackAddress address;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&address.storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address.storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    address.length = sizeof *a;
  }
  return address;
}

}  // namespace peer

// POSIX: getaddrinfo, TCP addresses only, the port given as a number.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "../host_lookup.h"

namespace kelvor::platform {

// Resolves host and port to TCP addresses of any family, each kept as its family and the raw
// sockaddr bytes. On failure `problem` holds a message and `addresses` stays empty.
HostLookup SystemLookUpHost(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  HostLookup lookup;
  const int error = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (error != 0) {
    // EAI_SYSTEM puts the cause in errno, which gai_strerror does not describe, so a fixed text is
    // given instead.
    lookup.problem = error == EAI_SYSTEM ? "the resolver failed" : ::gai_strerror(error);
    return lookup;
  }
  for (const addrinfo* address = found; address; address = address->ai_next) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(address->ai_addr);
    // Copies ai_addrlen bytes of each sockaddr, so the result outlives the list that freeaddrinfo
    // releases below.
    lookup.addresses.push_back({address->ai_family, {bytes, bytes + address->ai_addrlen}});
  }
  ::freeaddrinfo(found);
  // An empty result therefore always carries a problem text, whether or not the resolver reported
  // one.
  if (lookup.addresses.empty()) lookup.problem = "no address";
  return lookup;
}

}  // namespace kelvor::platform

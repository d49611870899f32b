// Windows: getaddrinfo through Winsock, TCP addresses only, the port given
// as a number. Winsock is started for the lookup alone; a caller that holds
// it already only counts up and down.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>
#include <string_view>

#include "../host_lookup.h"

namespace kelvor::platform {

HostLookup SystemLookUpHost(const std::string& host, uint16_t port) {
  HostLookup lookup;
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    lookup.problem = "Winsock could not be started";
    return lookup;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int error = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (error != 0) {
    // The system's message text ends in a period and a line break.
    lookup.problem = ::gai_strerrorA(error);
    constexpr std::string_view kTrailing = " .\r\n";
    while (!lookup.problem.empty() && kTrailing.find(lookup.problem.back()) != std::string_view::npos) {
      lookup.problem.pop_back();
    }
  } else {
    for (const addrinfo* address = found; address; address = address->ai_next) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(address->ai_addr);
      lookup.addresses.push_back({address->ai_family, {bytes, bytes + address->ai_addrlen}});
    }
    ::freeaddrinfo(found);
    if (lookup.addresses.empty()) lookup.problem = "no address";
  }
  ::WSACleanup();
  return lookup;
}

}  // namespace kelvor::platform

// Looking up the host of a network port (socket://, rfc2217://). The library
// connects to the addresses found; the command line looks again, the same
// way, to tell an operator that a name has no address rather than that
// nothing answered. Each platform has its own under platform/<name>/.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelvor::platform {

// One address, as the system's socket calls take it.
struct HostAddress {
  int family = 0;                // AF_INET, AF_INET6
  std::vector<uint8_t> sockaddr; // the system's address structure of that family, TCP port set
};

struct HostLookup {
  std::vector<HostAddress> addresses;  // in the resolver's order; empty when the lookup failed
  std::string problem;                 // the resolver's reason when there is no address
};

// The addresses of `host` (a name the port-name rule accepted) for a TCP
// connection to `port`.
[[nodiscard]] HostLookup LookUpHost(const std::string& host, uint16_t port);

// The system's resolver; each platform has its own.
[[nodiscard]] HostLookup SystemLookUpHost(const std::string& host, uint16_t port);

// Tests replace the system's resolver, so that nothing but the names they
// choose is ever looked up; an empty one restores the system's.
using HostResolver = std::function<HostLookup(const std::string& host, uint16_t port)>;
void SetHostResolver(HostResolver resolver);

}  // namespace kelvor::platform

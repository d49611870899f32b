#include "host_lookup.h"

#include <mutex>

namespace kelvor::platform {
namespace {

// Probes of several ports look up at once; a test sets the resolver before.
std::mutex g_resolver_mutex;
HostResolver g_resolver;

}  // namespace

HostLookup LookUpHost(const std::string& host, uint16_t port) {
  HostResolver resolver;
  {
    std::lock_guard<std::mutex> guard(g_resolver_mutex);
    resolver = g_resolver;
  }
  return resolver ? resolver(host, port) : SystemLookUpHost(host, port);
}

void SetHostResolver(HostResolver resolver) {
  std::lock_guard<std::mutex> guard(g_resolver_mutex);
  g_resolver = std::move(resolver);
}

}  // namespace kelvor::platform

// Why a network port could not be opened, as the command line says it, with a
// resolver of the test's own: no name is really looked up.
#include "host_lookup.h"
#include "remote_diagnosis.h"
#include "test_support.h"

namespace kelvor::test {
namespace {

// Each case sends one port path through ExplainRemoteOpenFailure and checks the phrases that must
// and must not appear. The ".invalid" hosts fail to resolve, so their message must blame the name
// lookup, never a server that accepted nothing. The loopback hosts resolve, so their message must
// do the opposite.
TEST(RemoteDiagnosis, AHostWithoutAnAddressIsNotTakenForASilentServer) {
  struct Case {
    const char* path;
    std::vector<std::string> said;
    std::vector<std::string> not_said;
  };
  const Case cases[] = {
      {"socket://nohost.invalid:2000",
       {"cannot open the network port socket://nohost.invalid:2000: cannot resolve nohost.invalid "
        "(Name or service not known). Check the host name"},
       {"nothing accepted"}},
      {"rfc2217://nohost.invalid:2217", {"cannot resolve nohost.invalid"}, {"nothing accepted", "115200"}},
      {"socket://127.0.0.1:1", {"nothing accepted a connection at 127.0.0.1 port 1", "ser2net"}, {"resolve", "115200"}},
      {"rfc2217://[::1]:2217", {"nothing accepted a connection at ::1 port 2217", "115200 8N1"}, {"resolve"}},
  };
  std::vector<std::string> looked_up;
  // The resolver records every host it is asked for. It answers ".invalid" names with a problem
  // text and any other name with one default address, so no real lookup happens.
  platform::SetHostResolver([&looked_up](const std::string& host, uint16_t) {
    looked_up.push_back(host);
    platform::HostLookup lookup;
    if (host.ends_with(".invalid")) {
      lookup.problem = "Name or service not known";
    } else {
      lookup.addresses.push_back({});
    }
    return lookup;
  });
  for (const Case& c : cases) {
    looked_up.clear();
    const std::string text = cli::ExplainRemoteOpenFailure(c.path, ParsePortName(c.path));
    for (const std::string& part : c.said) EXPECT_NE(text.find(part), std::string::npos) << part << " in\n" << text;
    for (const std::string& part : c.not_said) EXPECT_EQ(text.find(part), std::string::npos) << part << " in\n" << text;
    // Each explanation must cause exactly one lookup, of the host that ParsePortName gives for
    // that path.
    EXPECT_EQ(looked_up, std::vector<std::string>{ParsePortName(c.path).host}) << c.path;
  }
  // Replaces the test's resolver with a default-constructed one, so no later call reaches this
  // lambda. The lambda holds a reference to a vector that ends with the test.
  platform::SetHostResolver({});
}

}  // namespace
}  // namespace kelvor::test

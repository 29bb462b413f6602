// ostavin-gateway: WebSockets from browsers to an Ostavin server. See docs/gateway.md.

#include <cstdio>
#include <variant>

#include "Gateway.h"
#include "Options.h"

int main(int argc, char** argv) {
  using namespace ostavin::gateway;
  const auto parsed = parseOptions(argc, argv);
  if (std::holds_alternative<HelpRequested>(parsed)) {
    // Help goes to stdout with status 0.
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  if (const auto* error = std::get_if<std::string>(&parsed)) {
    std::fprintf(stderr, "ostavin-gateway: %s\n%s", error->c_str(), usage().c_str());
    // A bad command line gets its error and the usage on stderr, with status 2.
    return 2;
  }
  // The status runGateway returns becomes the process's exit status.
  return runGateway(std::get<GatewaySettings>(parsed));
}

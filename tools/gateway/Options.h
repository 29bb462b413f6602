#pragma once
// The command line of ostavin-gateway.

#include <string>
#include <variant>

#include "GatewaySettings.h"

namespace ostavin::gateway {

struct HelpRequested {};

// The settings, a request for the usage text, or an error text for the user.
std::variant<GatewaySettings, HelpRequested, std::string> parseOptions(int argc, const char* const* argv);

std::string usage();

}  // namespace ostavin::gateway

// "vorn-host --check-config FILE": what the host would load from a configuration (its port and
// address, the agents, the payloads with their plug-ins, the host's incoming action and dial
// plan) and every element whose key neither the driver nor the host reads, printed without
// starting anything. Passwords are never printed, only whether an agent has one.
#pragma once

#include <cstdio>
#include <string>

namespace vorn {

// Writes the report to `out`. 0 when the configuration is fine; 1 when it cannot be read, the
// host section is wrong, a payload has no plug-in under `base`, or a key is unknown.
int check_config(const std::string &path, const std::string &base, FILE *out);

}  // namespace vorn

// The text of the registry dump: its first and last lines, and the element of one agent with
// its bindings, which the writer keeps per agent so that a write serialises only the agents
// whose bindings changed.
#pragma once

#include <string>
#include <string_view>

#include "driver/aor_entry.h"

inline constexpr std::string_view dump_head =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<registry>\n";
inline constexpr std::string_view dump_tail = "</registry>\n";

// From "\t<aor>\n" to "\t</aor>\n": the name, then the bindings in key order.
std::string agent_fragment(const std::string &name, const sip_aor_entry_t &agent);

// The configuration vorn-host runs with when it is given none. It is safe on a real network:
// it listens on 5060 with the local address, trusts no agent by address, and its demo agents
// must register with passwords drawn from /dev/urandom on first start. The host routes calls
// by its dial plan (600 echo, 601 tone, 603 recording into <base>/var/recordings, an agent's
// name bridged to it) and relays chat between the agents. The passwords are kept
// in <base>/var/demo-passwords, and the effective configuration (which holds them) is written
// to <base>/var/default-config.xml for the driver to read; both are readable by their owner
// only.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vorn {

struct DefaultConfig {
    std::string config_path;
    std::string password_path;
};

// The demo agents' names, in the configuration's order.
const std::vector<std::string> &demo_agent_names();

// (user name, password) pairs to the configuration text; `var_dir` holds the registry dump.
std::string default_config_text(const std::string &var_dir,
                                const std::vector<std::pair<std::string, std::string>> &agents);

// Creates <base>/var when missing, reads or draws the passwords and writes both files.
// False with the reason when it cannot.
bool prepare_default_config(const std::string &base, DefaultConfig *prepared, std::string *error);

}  // namespace vorn

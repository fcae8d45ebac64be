// The local IPv4 address the layer writes into Via and Contact.
#pragma once

#include <string>

namespace sipua {

// The local address of the route towards `gateway` (a connected UDP socket, no packet
// sent; 217.12.3.11 when empty), else the first running non-loopback IPv4 interface, else
// 127.0.0.1.
std::string guess_local_ipv4(const std::string &gateway);

}  // namespace sipua

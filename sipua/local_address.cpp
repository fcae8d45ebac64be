// Guessing the local address: the route towards a gateway, else the interfaces.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "sipua/local_address.h"
#include "sipua/stack.h"

namespace sipua {
namespace {

const char *const default_gateway = "217.12.3.11";

// Returns an empty string when no address can be found, which sends guess_local_ipv4 on to the
// interfaces. That includes a gateway given as a host name, since inet_pton accepts only numeric
// addresses.
std::string route_source(const std::string &gateway) {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(5060);
    if (inet_pton(AF_INET, gateway.c_str(), &remote.sin_addr) != 1) {
        return "";
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return "";
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // Starts empty so that a failed connect or getsockname, or an unspecified address, falls
    // through to an empty result.
    char text[INET_ADDRSTRLEN] = "";
    // connect() on a UDP socket only picks the route: nothing is sent.
    if (connect(fd, reinterpret_cast<const sockaddr *>(&remote), sizeof remote) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) == 0 &&
        local.sin_addr.s_addr != htonl(INADDR_ANY)) {
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    }
    close(fd);
    return text;
}

std::string first_interface() {
    ifaddrs *interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) {
        return "";
    }
    std::string found;
    for (const ifaddrs *entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        // Entries without an address have a null `ifa_addr`, so this test must come before the
        // family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            (entry->ifa_flags & IFF_RUNNING) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = "";
        const auto *address = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
        inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
        found = text;
        // Leaves the loop rather than the function, so that the list is still freed below.
        break;
    }
    freeifaddrs(interfaces);
    return found;
}

}  // namespace

// Never returns an empty string: the loopback address is the last resort.
std::string guess_local_ipv4(const std::string &gateway) {
    std::string address = route_source(gateway.empty() ? default_gateway : gateway);
    if (address.empty()) {
        address = first_interface();
    }
    return address.empty() ? "127.0.0.1" : address;
}

// The buffer must hold the terminating null as well: a 15-character address needs a `size` of 16.
// When it doesn't fit, nothing is written.
int Stack::guess_localip(int family, char *address, int size) {
    if (family != AF_INET || address == nullptr || size <= 0) {
        return BAD_PARAMETER;
    }
    std::string gateway;
    {
        // The lock covers only the copy of the gateway; the socket and interface calls run without
        // it and don't hold up the rest of the stack.
        std::lock_guard lock(impl->mutex);
        gateway = impl->gateway;
    }
    const std::string local = guess_local_ipv4(gateway);
    if (local.size() + 1 > static_cast<size_t>(size)) {
        return BAD_PARAMETER;
    }
    memcpy(address, local.c_str(), local.size() + 1);
    return OK;
}

}  // namespace sipua

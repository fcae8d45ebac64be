#include "sipua/datagram_intake.h"

#include <string>

#include "sipua/stack.h"

namespace sipua {

DatagramIntake::DatagramIntake(Stack &stack, uint64_t seed) : stack(stack) {
    std::lock_guard lock(stack.impl->mutex);
    stack.impl->discard_sends = true;
    stack.impl->random.seed(seed);
}

void DatagramIntake::feed(std::string_view datagram, const sockaddr_in &source) {
    Stack::Impl &impl = *stack.impl;
    std::lock_guard lock(impl.mutex);
    if (impl.osip == nullptr || impl.socket_fd >= 0 || datagram.empty() ||
        datagram.size() > Stack::Impl::max_datagram) {
        return;
    }
    // osip's parser reads up to a NUL, which the socket's buffer has after the datagram too.
    const std::string text(datagram);
    impl.take_datagram(Stack::Impl::parse_datagram(text.c_str(), text.size(), source));
    impl.admit_requests();
    impl.run_osip();
    impl.intake.take_discarded();
}

}  // namespace sipua

// The instance: creation, the socket, settings, and what it holds.
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "sipua/osip_blocks.h"
#include "sipua/stack.h"

namespace sipua {

Stack::Impl::Impl() : random(std::random_device{}()) {
    // The generator is seeded in the initialiser list, so it is ready when the salt is drawn from
    // it here.
    shed_salt = random();
}

Stack::Impl::~Impl() = default;

Stack::Stack() : impl(std::make_unique<Impl>()) {}

// Harmless on an instance that was never initialised or has already quit: quit() returns at once
// when there is no osip state.
Stack::~Stack() {
    quit();
}

// A non-null `osip` marks the instance as initialised, so a second call gives -3 until quit() has
// run. The members are set only once both the eventfd and osip exist; a failed call leaves them as
// they were and can be repeated.
int Stack::init() {
    trace_install();
    std::lock_guard lock(impl->mutex);
    if (impl->osip != nullptr) {
        return WRONG_STATE;
    }
    const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        return -1;
    }
    osip_t *osip = nullptr;
    if (osip_init(&osip) != 0) {
        close(wake_fd);
        return -1;
    }
    // Comes after the last step that can fail, so each attach is matched by the one detach in
    // quit().
    osip_blocks_attach();
    impl->osip = osip;
    impl->wake_fd = wake_fd;
    impl->install_callbacks();
    return OK;
}

void Stack::quit() {
    {
        // Locked in a scope of its own, so the mutex is free while the thread is stopped: a thread
        // waiting for it could not finish.
        std::lock_guard lock(impl->mutex);
        if (impl->osip == nullptr) {
            return;
        }
    }
    impl->stop_thread();
    std::lock_guard lock(impl->mutex);
    impl->free_all();
    osip_release(impl->osip);
    // Follows the release, so blocks osip frees there can still be kept; the last instance's
    // detach then hands them all back to malloc.
    osip_blocks_detach();
    impl->osip = nullptr;
    if (impl->socket_fd >= 0) {
        close(impl->socket_fd);
    }
    close(impl->wake_fd);
    // listen_addr takes a descriptor of 0 or more as already listening, so without this reset it
    // would refuse after a new init().
    impl->socket_fd = -1;
    impl->wake_fd = -1;
    impl->bound_port = 0;
}

int Stack::listen_addr(int transport, const char *addr, int port, int family, int secure) {
    std::lock_guard lock(impl->mutex);
    // State is checked before parameters: port 65536 gives -3 before init() and -2 after it.
    if (impl->osip == nullptr || impl->socket_fd >= 0) {
        return WRONG_STATE;
    }
    if (transport != IPPROTO_UDP || family != AF_INET || secure != 0 || port < 0 || port > 65535) {
        return BAD_PARAMETER;
    }
    const int result = impl->open_socket(addr, port);
    if (result != OK) {
        return result;
    }
    impl->start_thread();
    return OK;
}

int Stack::listening_port() const {
    std::lock_guard lock(impl->mutex);
    return impl->bound_port;
}

void Stack::set_user_agent(const std::string &user_agent) {
    std::lock_guard lock(impl->mutex);
    impl->user_agent = user_agent;
}

int Stack::set_option(int option, const void *value) {
    std::lock_guard lock(impl->mutex);
    if (value == nullptr) {
        return BAD_PARAMETER;
    }
    // The gateway option's value is text, and an empty text is a single byte, too short to be read
    // as an int.
    const bool flag = option != OPT_SET_IPV4_FOR_GATEWAY && *static_cast<const int *>(value) != 0;
    switch (option) {
        case OPT_UDP_LEARN_PORT:
            impl->learn_port = flag;
            return OK;
        case OPT_DONT_SEND_101:
            impl->dont_send_101 = flag;
            return OK;
        case OPT_USE_RPORT:
            impl->use_rport = flag;
            return OK;
        case OPT_SET_IPV4_FOR_GATEWAY:
            impl->gateway = static_cast<const char *>(value);
            return OK;
        default:
            return BAD_PARAMETER;
    }
}

void Stack::set_timing(const Timing &timing) {
    std::lock_guard lock(impl->mutex);
    impl->timing = timing;
    // The queue holds its own limit, so it has to follow T1: with t1_ms at 500, requests may wait
    // 500 ms.
    impl->intake.set_max_wait(std::chrono::milliseconds(timing.t1_ms));
}

void Stack::automatic_refresh() {
    // Refreshes concern client registrations and subscriptions, which the layer does not make.
}

Stack::Counts Stack::counts() {
    std::lock_guard lock(impl->mutex);
    Counts counts;
    counts.calls = impl->calls.size();
    counts.dialogs = impl->dialogs.size();
    counts.transactions = impl->transactions.size();
    return counts;
}

Stack::IntakeCounts Stack::intake_counts() {
    std::lock_guard lock(impl->mutex);
    // A reference into the queue, so the totals are copied out while the mutex is still held.
    const IntakeQueue::Counts &totals = impl->intake.counts();
    IntakeCounts counts;
    counts.waiting = impl->intake.size();
    counts.absorbed = totals.absorbed;
    counts.dropped_stale = totals.stale;
    counts.dropped_overflow = totals.overflow;
    counts.turned_away = totals.turned_away;
    return counts;
}

}  // namespace sipua

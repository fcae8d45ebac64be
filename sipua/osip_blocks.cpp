#include "sipua/osip_blocks.h"

#include <malloc.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include <osip2/osip.h>

namespace sipua {
namespace {

#if defined(__SANITIZE_ADDRESS__)  // GCC's name
#define UNDER_ADDRESS_SANITIZER
#elif defined(__has_feature)  // clang's test
#if __has_feature(address_sanitizer)
#define UNDER_ADDRESS_SANITIZER
#endif
#endif

// Enough for the transactions a burst opens and closes between two idle moments, and for the
// serialisation buffers of the threads that send at once. None under the address sanitizer,
// which catches a use after free only in memory really freed.
#if defined(UNDER_ADDRESS_SANITIZER)
constexpr size_t most_kept = 0;
constexpr size_t most_buffers_kept = 0;
#else
constexpr size_t most_kept = 64;
constexpr size_t most_buffers_kept = 4;
#endif

struct Blocks {
    std::mutex mutex;
    int users = 0;
    std::vector<void *> kept;
    std::vector<void *> buffers;
};

Blocks &blocks() {
    static Blocks shared;
    return shared;
}

// What malloc really gives for `size`: a freed block is recognised by it.
size_t usable_size_of(size_t size) {
    void *probe = malloc(size);
    const size_t usable = malloc_usable_size(probe);
    free(probe);
    return usable;
}

size_t block_size() {
    static const size_t size = usable_size_of(sizeof(osip_transaction_t));
    return size;
}

size_t buffer_size() {
    static const size_t size = usable_size_of(SIP_MESSAGE_MAX_LENGTH);
    return size;
}

void *take_kept(std::vector<void *> &kept) {
    Blocks &shared = blocks();
    std::lock_guard lock(shared.mutex);
    if (kept.empty()) {
        return nullptr;
    }
    void *block = kept.back();
    kept.pop_back();
    return block;
}

void *take(size_t size) {
    void *block = nullptr;
    if (size == sizeof(osip_transaction_t)) {
        block = take_kept(blocks().kept);
    } else if (size == SIP_MESSAGE_MAX_LENGTH) {
        block = take_kept(blocks().buffers);
    }
    return block != nullptr ? block : malloc(size);
}

void give(void *block) {
    const size_t usable = malloc_usable_size(block);
    if (usable == block_size() || usable == buffer_size()) {
        Blocks &shared = blocks();
        std::vector<void *> &kept = usable == block_size() ? shared.kept : shared.buffers;
        const size_t most = usable == block_size() ? most_kept : most_buffers_kept;
        std::lock_guard lock(shared.mutex);
        if (kept.size() < most) {
            kept.push_back(block);
            return;
        }
    }
    free(block);
}

void free_kept(Blocks &shared) {
    for (std::vector<void *> *kept : {&shared.kept, &shared.buffers}) {
        for (void *block : *kept) {
            free(block);
        }
        kept->clear();
    }
}

}  // namespace

void osip_blocks_attach() {
    Blocks &shared = blocks();
    block_size();
    buffer_size();
    std::lock_guard lock(shared.mutex);
    if (shared.users++ == 0) {
        shared.kept.reserve(most_kept);
        shared.buffers.reserve(most_buffers_kept);
        osip_set_allocators(take, nullptr, give);
    }
}

void osip_blocks_detach() {
    Blocks &shared = blocks();
    std::lock_guard lock(shared.mutex);
    if (--shared.users == 0) {
        osip_set_allocators(nullptr, nullptr, nullptr);
        free_kept(shared);
    }
}

void osip_blocks_release() {
    Blocks &shared = blocks();
    std::lock_guard lock(shared.mutex);
    free_kept(shared);
}

}  // namespace sipua

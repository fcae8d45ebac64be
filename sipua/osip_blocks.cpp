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

// Enough for the transactions a burst opens and closes between two idle moments. None under
// the address sanitizer, which catches a use after free only in memory really freed.
#if defined(UNDER_ADDRESS_SANITIZER)
constexpr size_t most_kept = 0;
#else
constexpr size_t most_kept = 64;
#endif

struct Blocks {
    std::mutex mutex;
    int users = 0;
    std::vector<void *> kept;
};

Blocks &blocks() {
    static Blocks shared;
    return shared;
}

// What malloc really gives for a transaction: a freed block is recognised by it.
size_t block_size() {
    static const size_t size = [] {
        void *probe = malloc(sizeof(osip_transaction_t));
        const size_t usable = malloc_usable_size(probe);
        free(probe);
        return usable;
    }();
    return size;
}

void *take(size_t size) {
    if (size == sizeof(osip_transaction_t)) {
        Blocks &shared = blocks();
        std::lock_guard lock(shared.mutex);
        if (!shared.kept.empty()) {
            void *block = shared.kept.back();
            shared.kept.pop_back();
            return block;
        }
    }
    return malloc(size);
}

void give(void *block) {
    if (malloc_usable_size(block) == block_size()) {
        Blocks &shared = blocks();
        std::lock_guard lock(shared.mutex);
        if (shared.kept.size() < most_kept) {
            shared.kept.push_back(block);
            return;
        }
    }
    free(block);
}

void free_kept(Blocks &shared) {
    for (void *block : shared.kept) {
        free(block);
    }
    shared.kept.clear();
}

}  // namespace

void osip_blocks_attach() {
    Blocks &shared = blocks();
    block_size();
    std::lock_guard lock(shared.mutex);
    if (shared.users++ == 0) {
        shared.kept.reserve(most_kept);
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

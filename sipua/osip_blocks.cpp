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

// What malloc really gives for `size`: a freed block is recognised by it.
size_t usable_size_of(size_t size) {
    void *probe = malloc(size);
    const size_t usable = malloc_usable_size(probe);
    free(probe);
    return usable;
}

// One size of block that is kept: what osip asks for, what malloc gives for it, how many.
struct Kind {
    explicit Kind(size_t asked, size_t most)
        : asked(asked), usable(usable_size_of(asked)), most(most) {}
    const size_t asked;
    const size_t usable;
    const size_t most;
    std::vector<void *> kept;
};

struct Blocks {
    std::mutex mutex;  // `users` and every kind's `kept`
    int users = 0;
    Kind kinds[2] = {Kind(sizeof(osip_transaction_t), most_kept),
                     Kind(SIP_MESSAGE_MAX_LENGTH, most_buffers_kept)};
};

Blocks &blocks() {
    static Blocks shared;
    return shared;
}

void *take(size_t size) {
    Blocks &shared = blocks();
    for (Kind &kind : shared.kinds) {
        if (size == kind.asked) {
            std::lock_guard lock(shared.mutex);
            if (!kind.kept.empty()) {
                void *block = kind.kept.back();
                kind.kept.pop_back();
                return block;
            }
            break;
        }
    }
    return malloc(size);
}

void give(void *block) {
    Blocks &shared = blocks();
    const size_t usable = malloc_usable_size(block);
    for (Kind &kind : shared.kinds) {
        if (usable == kind.usable) {
            std::lock_guard lock(shared.mutex);
            if (kind.kept.size() < kind.most) {
                kind.kept.push_back(block);
                return;
            }
            break;
        }
    }
    free(block);
}

void free_kept(Blocks &shared) {
    for (Kind &kind : shared.kinds) {
        for (void *block : kind.kept) {
            free(block);
        }
        kind.kept.clear();
    }
}

}  // namespace

void osip_blocks_attach() {
    Blocks &shared = blocks();
    std::lock_guard lock(shared.mutex);
    if (shared.users++ == 0) {
        for (Kind &kind : shared.kinds) {
            kind.kept.reserve(kind.most);
        }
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

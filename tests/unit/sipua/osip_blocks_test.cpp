// osip's transaction-sized blocks and serialisation buffers: kept for the next one while a
// layer runs, osip given back to malloc when the last one ends.
#include <gtest/gtest.h>

#include <ctime>

#include <osip2/osip.h>

#include "sipua/osip_blocks.h"

namespace {

void *transaction_block() {
    return osip_malloc(sizeof(osip_transaction_t));
}

TEST(OsipBlocks, TransactionBlocksComeBackWhileALayerRuns) {
    sipua::osip_blocks_attach();
    sipua::osip_blocks_attach();  // a second layer in the process
    void *first = transaction_block();
    osip_free(first);
    void *again = transaction_block();
#if !defined(__SANITIZE_ADDRESS__)  // which keeps none, so that it sees every free
    EXPECT_EQ(again, first) << "a freed transaction's block was not kept";
#endif
    osip_free(again);
    // The buffer each message is written out in.
    void *buffer = osip_malloc(SIP_MESSAGE_MAX_LENGTH);
    osip_free(buffer);
    void *buffer_again = osip_malloc(SIP_MESSAGE_MAX_LENGTH);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(buffer_again, buffer) << "a freed serialisation buffer was not kept";
#endif
    osip_free(buffer_again);
    char *text = osip_strdup("other sizes pass through malloc");
    osip_free(text);
    sipua::osip_blocks_release();
    sipua::osip_blocks_detach();
    EXPECT_NE(osip_malloc_func, nullptr) << "one layer still runs";
    sipua::osip_blocks_detach();
    EXPECT_EQ(osip_malloc_func, nullptr);
    EXPECT_EQ(osip_free_func, nullptr);
}

}  // namespace

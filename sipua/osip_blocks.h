// Blocks of the size of an osip transaction, kept when freed for the next transaction. One is
// 15 KB, far past malloc's caches of small chunks: malloc sorts every small chunk freed since
// its last large allocation before it can hand one out, which made each new transaction as
// dear as the rest of the request's handling together. The same for the buffer osip takes to
// write out each message it sends (SIP_MESSAGE_MAX_LENGTH bytes, freed once the text is
// copied): under a flood that sort ran once for every answer. osip's allocator is the
// process's, so the blocks are too; each Stack attaches while it runs.
#pragma once

namespace sipua {

void osip_blocks_attach();   // at init
void osip_blocks_detach();   // at quit: with the last Stack gone, osip allocates as before
void osip_blocks_release();  // when idle: gives the kept blocks back to malloc

}  // namespace sipua

// Work put off until the calling thread releases the global lock (within the platform only).
#pragma once

namespace vorn {

// Runs `work(argument)` once the calling thread's outermost hold of the global lock ends, or
// at once when it holds none; the same work asked twice within one hold runs once. `work`
// must not take the global lock.
void after_global_unlock(void (*work)(void *), void *argument);

}  // namespace vorn

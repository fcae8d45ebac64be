// A property a fuzz target checks beside the sanitizers: broken, it ends the process the way a
// crash does, so that the fuzzer keeps the input and the replay test fails on it.
#pragma once

#include <cstdio>
#include <cstdlib>

inline void require_property(bool holds, const char *what) {
    if (!holds) {
        fprintf(stderr, "property broken: %s\n", what);
        abort();
    }
}

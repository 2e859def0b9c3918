#pragma once

// The fuzz targets' assertion: a property that does not hold aborts, which
// libFuzzer reports as a crash with the input. The line goes to the report
// first, so that it says which property broke.

#include <cstdio>
#include <cstdlib>

namespace tovra::fuzz {

inline void check(bool condition, const char* file = __builtin_FILE(),
                  int line = __builtin_LINE()) {
    if (!condition) {
        std::fprintf(stderr, "check failed: %s:%d\n", file, line);
        std::abort();
    }
}

} // namespace tovra::fuzz

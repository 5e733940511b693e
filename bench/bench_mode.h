#pragma once

// The one switch of every benchmark: with CORVANE_BENCH_QUICK=1 (which
// `scripts/bench.sh --quick` sets, and CI runs after the tests) each one
// works on small sizes and ends within a few seconds. That run only shows
// that the benchmark still works; its figures are not comparable with the
// goals, which hold for the full sizes.

#include <cstdlib>
#include <string_view>

namespace corvane::bench {

inline bool quick() {
    const char* value = std::getenv("CORVANE_BENCH_QUICK");
    return value != nullptr && std::string_view(value) == "1";
}

// The full size, or the small one in the quick run.
template <typename T>
T sized(T full, T small) {
    return quick() ? small : full;
}

}  // namespace corvane::bench

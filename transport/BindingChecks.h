#pragma once
// Compile-time checks that a driver table's own declarations match the
// system's: a record field at the same offset with the same size, and a
// function pointer of the system's calling convention with the same arity,
// result size and argument sizes. Used where a table is bound to the system's
// functions (the WinMM table, the adapter's mixer table).
#include <cstddef>
#include <type_traits>

#include "transport/WinMMApi.h"  // ORVEX_WINAPI

#define ORVEX_SAME_FIELD(Ours, Real, field)                                   \
    static_assert(offsetof(Ours, field) == offsetof(Real, field), #field); \
    static_assert(sizeof(Ours::field) == sizeof(Real::field), #field)

namespace bindcheck {

// A result of void has no size: 0.
template <typename R>
constexpr size_t kSizeOf = sizeof(R);
template <>
constexpr size_t kSizeOf<void> = 0;

template <typename F>
struct Shape {
    static constexpr bool kWinApi = false;  // not a function pointer of the system's convention
};
template <typename R, typename... A>
struct Shape<R(ORVEX_WINAPI*)(A...)> {
    static constexpr bool kWinApi = true;
    static constexpr size_t kArity = sizeof...(A);
    static constexpr size_t kResult = kSizeOf<R>;
    static constexpr size_t kSizes[sizeof...(A) + 1] = {sizeof(A)..., 0};
    static constexpr bool kPointers[sizeof...(A) + 1] = {std::is_pointer_v<A>..., false};
};

template <typename Ours, typename Real>
constexpr bool SameShape() {
    using O = Shape<Ours>;
    using S = Shape<Real>;
    if (!O::kWinApi || !S::kWinApi) return false;
    if (O::kArity != S::kArity || O::kResult != S::kResult) return false;
    for (size_t i = 0; i < O::kArity; ++i)
        if (O::kSizes[i] != S::kSizes[i] || O::kPointers[i] != S::kPointers[i]) return false;
    return true;
}

}  // namespace bindcheck

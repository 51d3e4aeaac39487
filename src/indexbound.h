// What the ordering's index keeps of each record it bounds: the record, or only its key where
// the comparison looks at nothing else.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>

namespace ordering_detail {

// A comparison that orders records by one unsigned key and nothing else, with that key as
// Less::key: less(a, b) is exactly key(a) < key(b). The index then keeps keys rather than records:
// bounds that compare alike answer every query alike, and keys halve the index and let its joins
// run without branches.
template <class Less, class R>
concept OrdersByKey = requires(const R& r) {
    { Less::key(r) } -> std::same_as<uint32_t>;
};

// What the index keeps of a record: the record itself, or its key where less compares keys alone.
template <class R, class Less>
struct IndexBound {
    using Type = R;
    static const R& of(const R& r) { return r; }
    static bool less(Less& l, const R& a, const R& b) { return l(a, b); }
    static const R& lesser(Less& l, const R& a, const R& b) { return l(b, a) ? b : a; }
    static const R& greater(Less& l, const R& a, const R& b) { return l(a, b) ? b : a; }
};
template <class R, class Less>
requires OrdersByKey<Less, R>
struct IndexBound<R, Less> {
    using Type = uint32_t;
    static uint32_t of(const R& r) { return Less::key(r); }
    static bool less(Less&, uint32_t a, uint32_t b) { return a < b; }
    // Written as min and max, which the compiler does for many keys at once.
    static uint32_t lesser(Less&, uint32_t a, uint32_t b) { return std::min(a, b); }
    static uint32_t greater(Less&, uint32_t a, uint32_t b) { return std::max(a, b); }
};

}  // namespace ordering_detail

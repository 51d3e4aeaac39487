// What the ordering's index keeps of each record it bounds: the record, or only its key where
// the comparison looks at nothing else; and how a line of such bounds is joined into one.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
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

// The least (greatest) of the n bounds at c, by Bound's comparison: in rounds, each joining pairs
// at once, which the compiler does for many keys together; or in two chains side by side, one a
// half line, which a refresh of the same leaf over and over (the pivot's, on one-sided orders)
// runs faster.
template <class Bound, std::size_t n, bool kGreatest, bool kInRounds, class Less>
inline typename Bound::Type joinBounds(Less& less, const typename Bound::Type* c) {
    using B = typename Bound::Type;
    static_assert(n >= 4 && (n & (n - 1)) == 0, "the rounds halve a power of two");
    auto pick = [&](const B& x, const B& y) {
        return kGreatest ? Bound::greater(less, x, y) : Bound::lesser(less, x, y);
    };
    if constexpr (!kInRounds) {
        B low = c[0], high = c[n / 2];
        for (std::size_t i = 1; i < n / 2; ++i) {
            low = pick(low, c[i]);
            high = pick(high, c[i + n / 2]);
        }
        return pick(low, high);
    }
    B half[n / 2];
    for (std::size_t i = 0; i < n / 2; ++i)
        half[i] = pick(c[i], c[i + n / 2]);
    for (std::size_t width = n / 4; width != 0; width /= 2) {
        for (std::size_t i = 0; i < width; ++i)
            half[i] = pick(half[i], half[i + width]);
    }
    return half[0];
}

}  // namespace ordering_detail

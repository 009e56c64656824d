#include "native/exact_mean.hpp"

#include <bit>
#include <cmath>

namespace quenlo::native {

namespace {
using u64 = std::uint64_t;
__extension__ typedef unsigned __int128 u128;
}  // namespace

void ExactSum::add(double x) noexcept {
    const u64 bits = std::bit_cast<u64>(x);
    const unsigned biased = static_cast<unsigned>((bits >> 52) & 0x7ff);
    u64 mantissa = bits & ((u64(1) << 52) - 1);
    if (biased != 0) mantissa |= u64(1) << 52;
    if (mantissa == 0) return;
    // x = mantissa * 2^(biased - 1075) (subnormals: 2^-1074), that is mantissa shifted by this
    // many units of 2^-1074:
    const unsigned shift = biased == 0 ? 0 : biased - 1;
    const std::size_t at = shift / 64;
    const unsigned offset = shift % 64;
    const u64 low = mantissa << offset;
    const u64 high = offset ? mantissa >> (64 - offset) : 0;
    if (!(bits >> 63)) {
        u128 carry = u128(limbs_[at]) + low;
        limbs_[at] = static_cast<u64>(carry);
        carry = (carry >> 64) + limbs_[at + 1] + high;
        limbs_[at + 1] = static_cast<u64>(carry);
        for (std::size_t i = at + 2; (carry >> 64) && i < kLimbs; ++i) {
            carry = (carry >> 64) + limbs_[i];
            limbs_[i] = static_cast<u64>(carry);
        }
    } else {
        u64 borrow = limbs_[at] < low;
        limbs_[at] -= low;
        const u64 take = high + borrow;  // cannot overflow: high < 2^53
        borrow = limbs_[at + 1] < take;
        limbs_[at + 1] -= take;
        for (std::size_t i = at + 2; borrow && i < kLimbs; ++i) {
            borrow = limbs_[i] == 0;
            limbs_[i] -= 1;
        }
    }
}

double ExactSum::mean(u64 count) const noexcept {
    std::array<u64, kLimbs> q = limbs_;
    const bool negative = q[kLimbs - 1] >> 63;
    if (negative) {  // magnitude of the two's complement
        u64 carry = 1;
        for (u64& limb : q) {
            limb = ~limb + carry;
            carry = carry && limb == 0;
        }
    }
    // q = |sum| / count, r its remainder: the exact mean is (q + r / count) units.
    u64 r = 0;
    for (std::size_t i = kLimbs; i-- > 0;) {
        const u128 part = (u128(r) << 64) | q[i];
        q[i] = static_cast<u64>(part / count);
        r = static_cast<u64>(part % count);
    }
    std::size_t top = kLimbs;
    while (top > 0 && q[top - 1] == 0) --top;
    auto bit = [&](std::size_t k) { return (q[k / 64] >> (k % 64)) & 1; };

    double magnitude;
    if (top == 0 || (top == 1 && q[0] < (u64(1) << 53))) {
        // Fewer than 54 bits: q units are a double exactly (spacing 2^-1074 holds up to 2^-1021);
        // only the fraction r / count is rounded away, to the nearest unit, ties to even.
        u64 units = top ? q[0] : 0;
        const u128 twice = u128(r) * 2;
        if (twice > count || (twice == count && (units & 1))) ++units;
        magnitude = std::ldexp(static_cast<double>(units), -1074);
    } else {
        const std::size_t highest = (top - 1) * 64 + (63 - static_cast<std::size_t>(std::countl_zero(q[top - 1])));
        const std::size_t drop = highest - 52;  // bits below the 53 kept
        u64 kept = 0;
        for (std::size_t k = highest + 1; k-- > drop;) kept = (kept << 1) | bit(k);
        const bool half = bit(drop - 1);
        bool below = r != 0;
        for (std::size_t k = 0; !below && k + 1 < drop; ++k) {
            if (k % 64 == 0 && k + 64 < drop && q[k / 64] == 0) {
                k += 63;
                continue;
            }
            below = bit(k);
        }
        if (half && (below || (kept & 1))) ++kept;  // kept may become 2^53: still exact
        magnitude = std::ldexp(static_cast<double>(kept), static_cast<int>(drop) - 1074);
    }
    return negative ? -magnitude : magnitude;
}

double exact_mean(const double* values, std::size_t count, std::size_t stride) noexcept {
    ExactSum sum;
    for (std::size_t i = 0; i < count; ++i) sum.add(values[i * stride]);
    return sum.mean(count);
}

}  // namespace quenlo::native

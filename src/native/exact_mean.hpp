// The arithmetic mean of finite doubles, correctly rounded: the exact sum of the values divided
// by their count, rounded once to the nearest double (ties to even). This is what the standard
// library's statistics.mean gives for a sequence of floats (it sums exact fractions and divides
// those), at a fraction of its cost; a naive running sum drifts from it in the last bits.
//
//     ExactSum sum;
//     for (double x : column) sum.add(x);     // finite values only
//     double m = sum.mean(count);             // count >= 1
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quenlo::native {

class ExactSum {
public:
    // Adds a finite double exactly (NaN and infinities are the caller's to keep out).
    void add(double x) noexcept;
    // The correctly rounded value of sum / count; count >= 1.
    double mean(std::uint64_t count) const noexcept;
    void clear() noexcept { limbs_.fill(0); }

private:
    // A two's-complement fixed-point number in units of 2^-1074 (the smallest subnormal): wide
    // enough for 2^64 values of the largest double.
    static constexpr std::size_t kLimbs = 35;
    std::array<std::uint64_t, kLimbs> limbs_{};
};

// mean of values[0], values[stride], ... (count of them, count >= 1).
double exact_mean(const double* values, std::size_t count, std::size_t stride = 1) noexcept;

}  // namespace quenlo::native

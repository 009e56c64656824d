/*
 * Checks that exact_mean and ExactSum return the exactly rounded mean of a set of doubles. The
 * table covers cases where a plain running sum would go wrong: overflow past the largest double,
 * lost ulps, ties and subnormals. A strided read follows, then ExactSum's add, mean and clear on
 * one object. That object is cleared between cases so that each one starts from an empty sum.
 */
#include <cmath>
#include <limits>
#include <vector>

#include "harness.hpp"
#include "native/exact_mean.hpp"

using namespace quenlo::native;

// Expected means from the standard library's statistics.mean over the same floats (exact
// fractions, rounded once). "naive" notes where sum(values) / len(values) gives another double.
TEST_CASE("exact_mean rounds the exact mean once, as statistics.mean does") {
    // One case: a label for failures, the input values, and the one correctly rounded mean
    // expected for them.
    struct Row {
        const char* name;
        std::vector<double> values;
        double expected;
    };
    const std::vector<Row> rows = {
        {"one value", {0x1.999999999999ap-4}, 0x1.999999999999ap-4},
        {"a tie rounds to even", {0x1.0000000000000p+0, 0x1.0000000000001p+0}, 0x1.0000000000000p+0},
        {"cancellation past the largest double (naive: inf)",
         {0x1.1ccf385ebc8a0p+1023, 0x1.1ccf385ebc8a0p+1023, -0x1.1ccf385ebc8a0p+1023}, 0x1.7bbef5d3a60d5p+1021},
        {"largest double (naive: inf)", {0x1.fffffffffffffp+1023, 0x1.fffffffffffffp+1023, 0x1.fffffffffffffp+1023},
         0x1.fffffffffffffp+1023},
        {"near the largest, a tie", {0x1.fffffffffffffp+1023, 0x1.ffffffffffffep+1023}, 0x1.ffffffffffffep+1023},
        {"subnormals", {0x0.0000000000001p-1022, 0x0.0000000000001p-1022, 0x0.0p+0}, 0x0.0000000000001p-1022},
        {"half the smallest subnormal: tie to zero", {0x0.0000000000001p-1022, 0x0.0p+0}, 0x0.0p+0},
        {"three quarters of the smallest", {0x0.0000000000001p-1022, 0x0.0000000000001p-1022, 0x0.0000000000001p-1022, 0x0.0p+0},
         0x0.0000000000001p-1022},
        {"mixed magnitudes", {0x1.7e43c8800759cp+996, 0x1.56e1fc2f8f359p-997, -0x1.7e43c8800759cp+996, 0x1.8000000000000p+1},
         0x1.8000000000000p-1},
        {"tenths (naive: one ulp off)", {0x1.999999999999ap-4, 0x1.999999999999ap-3, 0x1.3333333333333p-2},
         0x1.999999999999ap-3},
        {"negative", {-0x1.999999999999ap-4, -0x1.6666666666666p-1, -0x1.4cccccccccccdp+0, -0x1.7333333333333p+1},
         -0x1.4000000000000p+0},
        {"random magnitudes",
         {0x1.a1dc62a6a6ba4p-434, -0x1.0514f7c9e7f3fp-241, 0x1.efb065f938885p+706, -0x1.342dc8ccc74f7p-241,
          0x1.449c683a5b160p-338, 0x1.a10be79f07e38p+364, 0x1.08e307dcf4803p-227, -0x1.ea0a9fd64c2dcp+676,
          -0x1.f4136a9e770a0p-903, 0x1.60cbebad69a77p-47, -0x1.fd56ca66ef40dp-344, 0x1.49527819aa748p+171,
          -0x1.137c001185847p+186, 0x1.49a08e986a8f8p+242, -0x1.9158bd23a34b0p-652, -0x1.31e5d6fcaea0ap-330,
          -0x1.c73ae74055e9fp+642, 0x1.a966fbde1d354p-996},
         0x1.b89ccc64f21a8p+702},
    };
    for (const Row& row : rows) {
        harness::Scope scope(row.name);
        // The two-argument call reads the values as one contiguous run.
        CHECK(harness::same_double(exact_mean(row.values.data(), row.values.size()), row.expected));
    }
}

TEST_CASE("exact_mean reads every stride-th value") {
    // The array is stored row-major, so from element [0][0] a stride of 2 reads 1, 2 and 6, whose
    // mean is 9 / 3 = 3. From element [0][1] it reads 100, 200 and 600, whose mean is 300.
    const double matrix[3][2] = {{1.0, 100.0}, {2.0, 200.0}, {6.0, 600.0}};
    CHECK(exact_mean(&matrix[0][0], 3, 2) == 3.0);
    CHECK(exact_mean(&matrix[0][1], 3, 2) == 300.0);
}

TEST_CASE("ExactSum keeps small terms that a running sum would lose") {
    // 1e16 + 1 + 1 - 1e16 - ... : a double running sum loses the ones
    ExactSum sum;
    // Doubles near 1e16 are 2 apart, so 1e16 + 1 rounds back to 1e16. A double running sum would
    // therefore end near 0, while the exact total is 1000 over 3000 terms.
    const double big = 1e16;
    for (int i = 0; i < 1000; ++i) {
        sum.add(big);
        sum.add(1.0);
        sum.add(-big);
    }
    CHECK(sum.mean(3000) == 1.0 / 3.0);
    sum.clear();
    // The == comparison holds for either sign of zero, so this checks the value and not the sign.
    sum.add(-0.0);
    CHECK(sum.mean(1) == 0.0);
    // the same value many times is that value exactly
    sum.clear();
    // The exact sum is 100000 times the double nearest 0.1, so dividing by the count recovers that
    // double exactly. A running double sum drifts instead.
    for (int i = 0; i < 100000; ++i) sum.add(0.1);
    CHECK(sum.mean(100000) == 0.1);
    sum.clear();
    // The exact total is about -1000 times the largest double, far outside the double range. The
    // mean still has to come back as -max.
    for (int i = 0; i < 1000; ++i) sum.add(-std::numeric_limits<double>::max());
    CHECK(sum.mean(1000) == -std::numeric_limits<double>::max());
}

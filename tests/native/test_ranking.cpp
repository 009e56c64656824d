/*
 * Tests two ranking helpers. slice_stop gives the stop of a prefix slice for an optional top_k:
 * none keeps all items, a non-negative value caps the count, and a negative value drops that many
 * from the end, clamped at zero. keep_best is compared with a stable sort by score, highest first
 * and NaN last, cut to the kept length. Inputs are shuffled, so ties must come out in index order.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>

#include "harness.hpp"
#include "native/ranking.hpp"

using namespace quenlo::native;

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The reference rule: a stable sort by score, highest first, NaN after every number.
std::vector<Scored> stable_reference(std::vector<Scored> items) {
    // Two NaNs compare equal here, and so do -0.0 and 0.0, because > is false both ways. Such ties
    // keep their input order under stable_sort.
    std::stable_sort(items.begin(), items.end(), [](const Scored& a, const Scored& b) {
        if (std::isnan(a.score) || std::isnan(b.score)) return !std::isnan(a.score) && std::isnan(b.score);
        return a.score > b.score;
    });
    return items;
}

}  // namespace

TEST_CASE("slice_stop follows the prefix-slice rule") {
    struct Row {
        std::size_t n;
        TopK top_k;
        std::size_t expected;
    } rows[] = {
        {3, std::nullopt, 3}, {0, std::nullopt, 0}, {3, 0, 0},      {3, 2, 2},
        {3, 3, 3},            {3, 50, 3},           {3, -1, 2},     {3, -2, 1},
        {3, -3, 0},           {3, -4, 0},           {0, -1, 0},     {0, 5, 0},
        {3, kMax, 3},         {3, kMin, 0},         {5, kMin + 1, 0},
    };
    // For example, n=3 with top_k=-1 stops at 3 - 1 = 2, and top_k=-4 would reach -1, so it is
    // clamped to 0.
    for (const Row& r : rows) {
        harness::Scope scope("n=", r.n, " top_k=", r.top_k ? std::to_string(*r.top_k) : "None");
        CHECK_EQ(slice_stop(r.n, r.top_k), r.expected);
    }
    // The most negative value must not overflow when the count is huge.
    const std::size_t huge = std::numeric_limits<std::size_t>::max();
    // Negating kMin overflows int64, so the stop has to be formed in unsigned arithmetic: max +
    // kMin = max - 2^63.
    CHECK_EQ(slice_stop(huge, kMin), huge - (std::size_t{1} << 63));
}

TEST_CASE("keep_best equals a stable sort cut to length, ties and NaN included") {
    std::mt19937_64 rng(7);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Few distinct values so that ties are everywhere; -0.0 ties with 0.0.
    const double values[] = {1.0, 0.5, 0.0, -0.0, -0.5, nan, inf, -inf};
    for (std::size_t n : {0u, 1u, 2u, 7u, 40u, 333u}) {
        std::vector<Scored> items(n);
        // Each item's index records its original position, which is how the expected order of ties
        // is checked.
        for (std::size_t i = 0; i < n; ++i) items[i] = Scored{values[rng() % std::size(values)], i};
        const std::vector<Scored> expected = stable_reference(items);
        // keep runs to n + 1 to cover asking for more items than exist.
        for (std::size_t keep = 0; keep <= n + 1; ++keep) {
            harness::Scope scope("n=", n, " keep=", keep);
            std::vector<Scored> got = items;
            // expected comes from the unshuffled order, so keep_best must order equal scores by
            // index rather than by position in its input.
            std::shuffle(got.begin(), got.end(), rng);  // input order must not matter
            keep_best(got, keep);
            REQUIRE(got.size() == std::min(keep, n));
            for (std::size_t i = 0; i < got.size(); ++i) {
                CHECK_EQ(got[i].index, expected[i].index);
                CHECK(harness::same_double(got[i].score, expected[i].score));
            }
        }
    }
}

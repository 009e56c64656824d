#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

#include "harness.hpp"
#include "native/rank_fusion.hpp"

using namespace quenlo::native;
using Lists = std::vector<std::vector<std::int64_t>>;

namespace {

// The fusion rule written the obvious way: an insertion-ordered score table filled in
// walk order, a stable sort by score, then the prefix slice.
std::vector<FusedKey> reference_fusion(const Lists& lists, std::int64_t k, TopK top_k) {
    std::vector<FusedKey> table;
    std::map<std::int64_t, std::size_t> slot;
    std::size_t pos = 0;
    for (const auto& list : lists) {
        for (std::size_t rank = 0; rank < list.size(); ++rank, ++pos) {
            const double add = 1.0 / static_cast<double>(k + static_cast<std::int64_t>(rank) + 1);
            auto [it, fresh] = slot.try_emplace(list[rank], table.size());
            if (fresh) table.push_back({list[rank], 0.0, pos});
            table[it->second].score = table[it->second].score + add;
            table[it->second].last_position = pos;
        }
    }
    std::stable_sort(table.begin(), table.end(),
                     [](const FusedKey& a, const FusedKey& b) { return a.score > b.score; });
    table.resize(slice_stop(table.size(), top_k));
    return table;
}

void check_same(const std::vector<FusedKey>& got, const std::vector<FusedKey>& expected) {
    REQUIRE(got.size() == expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        harness::Scope scope("entry ", i);
        CHECK_EQ(got[i].key, expected[i].key);
        CHECK(harness::same_double(got[i].score, expected[i].score));
        CHECK_EQ(got[i].last_position, expected[i].last_position);
    }
}

std::vector<std::int64_t> keys_of(const std::vector<FusedKey>& fused) {
    std::vector<std::int64_t> keys;
    for (const FusedKey& f : fused) keys.push_back(f.key);
    return keys;
}

}  // namespace

TEST_CASE("fusion of the worked example and its tie") {
    const std::int64_t x = 0, y = 1, z = 2;
    const auto fused = reciprocal_rank_fusion(Lists{{x, y}, {y, z}}, 60, 20);
    CHECK(keys_of(fused) == (std::vector<std::int64_t>{y, x, z}));
    CHECK(harness::same_double(fused[0].score, (0.0 + 1.0 / 62) + 1.0 / 61));  // added in walk order
    CHECK(harness::same_double(fused[1].score, 1.0 / 61));
    CHECK(harness::same_double(fused[2].score, 1.0 / 62));
    CHECK_EQ(fused[0].last_position, 2u);  // y's object comes from the second list

    // Equal scores keep first-seen order, whatever the key values.
    CHECK(keys_of(reciprocal_rank_fusion(Lists{{x}, {y}}, 60, 20)) == (std::vector<std::int64_t>{x, y}));
    CHECK(keys_of(reciprocal_rank_fusion(Lists{{9}, {4}, {-7}}, 60, std::nullopt)) ==
          (std::vector<std::int64_t>{9, 4, -7}));

    // A key twice in one list adds both ranks; its last occurrence is reported.
    const auto twice = reciprocal_rank_fusion(Lists{{5, 6, 5}}, 60, std::nullopt);
    CHECK(keys_of(twice) == (std::vector<std::int64_t>{5, 6}));
    CHECK(harness::same_double(twice[0].score, (0.0 + 1.0 / 61) + 1.0 / 63));
    CHECK_EQ(twice[0].last_position, 2u);

    CHECK(reciprocal_rank_fusion(Lists{}, 60, 20).empty());
    CHECK(reciprocal_rank_fusion(Lists{{}, {}}, 60, 20).empty());
}

TEST_CASE("fusion cuts with the prefix-slice rule") {
    const Lists lists = {{1, 2, 3}, {4, 5}};
    struct Row {
        TopK top_k;
        std::vector<std::int64_t> expected;
    } rows[] = {
        {0, {}},
        {2, {1, 4}},
        {-1, {1, 4, 2, 5}},
        {-5, {}},
        {-9, {}},
        {std::nullopt, {1, 4, 2, 5, 3}},
        {std::numeric_limits<std::int64_t>::max(), {1, 4, 2, 5, 3}},
    };
    for (const Row& r : rows) {
        harness::Scope scope("top_k=", r.top_k ? std::to_string(*r.top_k) : "None");
        CHECK(keys_of(reciprocal_rank_fusion(lists, 60, r.top_k)) == r.expected);
    }
}

TEST_CASE("fusion matches the reference rule on random lists, dense or sparse keys") {
    std::mt19937_64 rng(21);
    for (int round = 0; round < 200; ++round) {
        Lists lists(rng() % 5);
        const std::int64_t universe = 1 + static_cast<std::int64_t>(rng() % 30);
        for (auto& list : lists) {
            list.resize(rng() % 25);
            for (auto& key : list) key = static_cast<std::int64_t>(rng() % universe);
        }
        // The same lists with keys spread over the whole int64 range take the hashed path
        // and must rank identically.
        auto spread = [](std::int64_t key) {
            // An odd multiplier is a bijection modulo 2^64.
            return static_cast<std::int64_t>(static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ULL);
        };
        Lists sparse = lists;
        for (auto& list : sparse)
            for (auto& key : list) key = spread(key);
        const std::int64_t k = static_cast<std::int64_t>(rng() % 80);
        const TopK top_k = round % 3 == 0 ? TopK{} : TopK{static_cast<std::int64_t>(rng() % 40) - 20};
        harness::Scope scope("round ", round, " k=", k);
        const auto expected = reference_fusion(lists, k, top_k);
        check_same(reciprocal_rank_fusion(lists, k, top_k), expected);
        const auto got_sparse = reciprocal_rank_fusion(sparse, k, top_k);
        REQUIRE(got_sparse.size() == expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            CHECK_EQ(got_sparse[i].key, spread(expected[i].key));
            CHECK(harness::same_double(got_sparse[i].score, expected[i].score));
        }
        // An integral k given as a float gives the same sums.
        check_same(reciprocal_rank_fusion(lists, static_cast<double>(k), top_k), expected);
    }
}

TEST_CASE("fusion constants at the edges") {
    // A zero denominator fails only when a list is long enough to reach it.
    CHECK_THROWS_AS(reciprocal_rank_fusion(Lists{{1}}, -1, 5), division_by_zero);
    CHECK_THROWS_AS(reciprocal_rank_fusion(Lists{{1}, {1, 2, 3}}, -3, 5), division_by_zero);
    CHECK_THROWS_AS(reciprocal_rank_fusion(Lists{{1, 2, 3}}, -3.0, 5), division_by_zero);
    const auto negative = reciprocal_rank_fusion(Lists{{1, 2}}, -3, std::nullopt);
    CHECK(keys_of(negative) == (std::vector<std::int64_t>{1, 2}));  // -0.5 ranks above -1.0
    CHECK_EQ(negative[1].score, -1.0);

    // k + rank + 1 beyond int64 is formed exactly: 2^63 and 2^63 + 1 both round to 2^63.
    const auto big = reciprocal_rank_fusion(Lists{{1, 2}}, std::numeric_limits<std::int64_t>::max(), 5);
    CHECK_EQ(big[0].score, std::ldexp(1.0, -63));
    CHECK_EQ(big[1].score, std::ldexp(1.0, -63));
    CHECK(keys_of(big) == (std::vector<std::int64_t>{1, 2}));

    // At 2^53 the two rules part: integer k forms 2^53 + 2 exactly, while a float k
    // rounds 2^53 + 1 back to 2^53 before adding the last 1.
    const double two53 = std::ldexp(1.0, 53);
    const auto as_int = reciprocal_rank_fusion(Lists{{1, 2}}, std::int64_t{1} << 53, 5);
    const auto as_float = reciprocal_rank_fusion(Lists{{1, 2}}, two53, 5);
    CHECK_EQ(as_int[1].score, 1.0 / (two53 + 2));
    CHECK_EQ(as_float[1].score, 1.0 / two53);
    CHECK_EQ(as_float[0].score, 1.0 / two53);

    // A NaN constant makes every score NaN: first-seen order remains.
    const auto nan = reciprocal_rank_fusion(Lists{{3, 1}, {2}}, std::numeric_limits<double>::quiet_NaN(), 5);
    CHECK(keys_of(nan) == (std::vector<std::int64_t>{3, 1, 2}));
    CHECK(std::isnan(nan[0].score));

    // Flat form: lengths must account for every key.
    const std::vector<std::int64_t> flat = {1, 2, 3};
    CHECK_THROWS_AS(reciprocal_rank_fusion(flat, std::vector<std::size_t>{1, 1}, 60, 5), std::invalid_argument);
    CHECK_THROWS_AS(reciprocal_rank_fusion(flat, std::vector<std::size_t>{2, 2}, 60, 5), std::invalid_argument);
    CHECK_EQ(reciprocal_rank_fusion(flat, std::vector<std::size_t>{0, 3, 0}, 60, 5).size(), 3u);
}

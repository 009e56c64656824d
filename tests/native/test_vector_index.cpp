/*
 * Checks the vector index against a sequential reference: reference_cosine and reference_search
 * spell out the scoring rule, index_of builds an index by appending rows in order, and
 * check_same_hits compares each hit's row index and score through harness::same_double. The first
 * group of cases covers exact search: the cosine rule, stable ranking, NaN order, candidate
 * validation, appends, removal, memory, copies and moves. The second group covers the int8 screen,
 * where Scoring::automatic must return the same hits as Scoring::exact and SearchStats records
 * whether the screen ran. ThreadLimit sets the shared thread cap for one scope and passes 0 to
 * set_max_threads when it ends, so runs under 1, 3 and 8 threads are held to the same results.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include "harness.hpp"
#include "native/parallel.hpp"
#include "native/vector_index.hpp"

using namespace quenlo::native;
using Vec = std::vector<double>;

namespace {

// NaN and infinity components build rows and queries whose cosine is NaN, which the ranking must
// place after every number.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The store's rule written the obvious way: one sequential sum per quantity, a stable
// sort, then the prefix slice.
double reference_cosine(const Vec& a, const Vec& b) {
    double dot = 0, na = 0, nb = 0;
    // The dot product runs only over the shorter length, while both norms cover whole vectors: for
    // {3,4} and {3,4,12} the dot is 25 and the norms are 5 and 13, giving 25/65.
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) dot += a[i] * b[i];
    for (double x : a) na += x * x;
    for (double x : b) nb += x * x;
    na = std::sqrt(na);
    nb = std::sqrt(nb);
    // The zero check comes before the division, so a zero norm yields 0.0 even when the other
    // vector holds NaN: {NaN} against {0} has nb == 0 and returns 0.0 without dividing.
    if (na == 0 || nb == 0) return 0.0;
    return dot / (na * nb);
}

// Scores each candidate in the order given, ranks them, and keeps the prefix that slice_stop
// allows for top_k.
std::vector<Scored> reference_search(const std::vector<Vec>& rows, const Vec& query, TopK top_k,
                                     const std::vector<std::size_t>& candidates) {
    std::vector<Scored> hits;
    for (std::size_t r : candidates) hits.push_back({reference_cosine(query, rows[r]), r});
    std::stable_sort(hits.begin(), hits.end(), [](const Scored& a, const Scored& b) {
        // NaN is never "greater": a number before a NaN compares true, and two NaNs compare false
        // both ways, so stable_sort leaves NaN hits at the end in candidate order.
        if (std::isnan(a.score) || std::isnan(b.score)) return !std::isnan(a.score) && std::isnan(b.score);
        return a.score > b.score;
    });
    // slice_stop maps top_k to a prefix length; the NaN case below shows -2 keeping four of six
    // hits, so negative values cut from the end.
    hits.resize(slice_stop(hits.size(), top_k));
    return hits;
}

// Builds the identity candidate list 0..n-1, which stands for searching every row.
std::vector<std::size_t> all_rows(std::size_t n) {
    std::vector<std::size_t> rows(n);
    for (std::size_t i = 0; i < n; ++i) rows[i] = i;
    return rows;
}

void check_same_hits(const std::vector<Scored>& got, const std::vector<Scored>& expected) {
    // REQUIRE stops the case on a size mismatch, so the loop never indexes past the shorter
    // vector.
    REQUIRE(got.size() == expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        harness::Scope scope("hit ", i);
        CHECK_EQ(got[i].index, expected[i].index);
        // Scores go through harness::same_double rather than a tolerance, because the index must
        // reproduce the reference's exact arithmetic.
        CHECK(harness::same_double(got[i].score, expected[i].score));
    }
}

// Appends in order, so row r of the index is rows[r] and hit indices can be compared directly with
// reference positions.
VectorIndex index_of(const std::vector<Vec>& rows) {
    VectorIndex index;
    for (const Vec& r : rows) index.append(r);
    return index;
}

// Small integers keep every product and sum exact, so the lane order of the kernel and
// the sequential reference must agree to the last bit, ties included.
Vec small_int_vector(std::mt19937_64& rng, std::size_t len, int spread) {
    Vec v(len);
    // rng() % (2*spread+1) - spread yields integers in [-spread, spread]; for spread 2 the
    // remainder 0..4 becomes -2..2.
    for (double& x : v) x = static_cast<double>(static_cast<int>(rng() % (2 * spread + 1)) - spread);
    return v;
}

// Caps worker threads for the lifetime of the object; the destructor's 0 restores the cap even
// when a REQUIRE leaves the scope early.
struct ThreadLimit {
    explicit ThreadLimit(unsigned n) { set_max_threads(n); }
    ~ThreadLimit() { set_max_threads(0); }
};

// nullopt keeps every hit, 0 none, negatives cut from the end, 1000000 exceeds every row count
// used here, and the int64 minimum probes the far negative edge.
const TopK kTopKs[] = {std::nullopt, 0, 1, 3, 20, -1, -5, 1000000, std::numeric_limits<std::int64_t>::min()};

}  // namespace

TEST_CASE("cosine follows the shorter-length dot and whole-vector norms") {
    struct Row {
        Vec a, b;
        double expected;
    } rows[] = {
        {{3, 4}, {4, 3}, 0.96},
        {{3, 4}, {3, 4, 12}, 25.0 / 65.0},
        {{3, 4, 12}, {3, 4}, 25.0 / 65.0},
        {{3, 4}, {-3, -4}, -1.0},
        {{3, 4}, {0, 0}, 0.0},
        {{0, 0, 0}, {1, 2, 3}, 0.0},
        {{3, 4}, {}, 0.0},
        {{}, {}, 0.0},
        {{0, 5}, {7}, 0.0},  // no shared non-zero component, norms still non-zero
        {{1e-200, 1e-200}, {1e-200}, 0.0},  // squares underflow: zero norm, not a division by zero
    };
    for (const Row& r : rows) {
        harness::Scope scope("a.size=", r.a.size(), " b.size=", r.b.size());
        // The tolerance absorbs rounding in cases such as 0.96 and 25/65, which have no exact
        // double.
        CHECK_NEAR(cosine(r.a, r.b), r.expected, 1e-15);
    }
    CHECK(std::isnan(cosine(Vec{1, kNaN}, Vec{1, 1})));
    // The infinite component makes the dot and the norm of a both infinite, and inf/inf is NaN.
    CHECK(std::isnan(cosine(Vec{kInf, 1}, Vec{1, 1})));
    CHECK_EQ(cosine(Vec{kNaN}, Vec{0.0}), 0.0);  // a zero norm decides before NaN arithmetic
}

TEST_CASE("search ranks the worked example, zero and empty vectors included") {
    // Against the query {3,4} of norm 5: {4,3} scores 24/25 = 0.96, {3,4,12} scores 25/65, {-3,-4}
    // scores -1, and {0,0} and {} score 0, which gives the order checked below.
    const std::vector<Vec> rows = {{4, 3}, {3, 4, 12}, {-3, -4}, {0, 0}, {}, {4, 3}};
    const VectorIndex index = index_of(rows);
    const std::vector<Scored> hits = index.search(Vec{3, 4}, std::nullopt);
    std::vector<std::size_t> order;
    for (const Scored& h : hits) order.push_back(h.index);
    // Equal scores keep insertion order: 0 before 5, and 3 before 4.
    CHECK(order == (std::vector<std::size_t>{0, 5, 1, 3, 4, 2}));
    CHECK_NEAR(hits[0].score, 0.96, 1e-15);
    CHECK_NEAR(hits[2].score, 25.0 / 65.0, 1e-15);
    CHECK_EQ(hits.back().score, -1.0);

    // An empty or all-zero query has norm 0, so every row scores 0.0 and the ranking falls back to
    // insertion order.
    for (const Vec& query : {Vec{}, Vec{0, 0, 0}}) {
        const std::vector<Scored> zero = index.search(query, std::nullopt);
        REQUIRE(zero.size() == rows.size());
        for (std::size_t i = 0; i < zero.size(); ++i) {
            CHECK_EQ(zero[i].index, i);
            CHECK(harness::same_double(zero[i].score, 0.0));
        }
    }
    // Searching an empty index yields no hits even when top_k asks for five.
    CHECK(VectorIndex().search(Vec{1, 2}, 5).empty());
}

TEST_CASE("search matches the reference rule for every top_k and candidate set") {
    // Fixed seeds make every shape, query and subset reproducible from run to run.
    std::mt19937_64 rng(11);
    // Lengths straddle the 16-lane blocks; 4000 x 300 also crosses the parallel threshold.
    struct Shape {
        std::size_t rows, min_len, max_len;
        int spread;
    } shapes[] = {{1, 0, 3, 2}, {57, 0, 40, 2}, {300, 15, 17, 1}, {4000, 300, 300, 3}};
    for (const Shape& shape : shapes) {
        std::vector<Vec> rows;
        for (std::size_t i = 0; i < shape.rows; ++i)
            rows.push_back(small_int_vector(rng, shape.min_len + rng() % (shape.max_len - shape.min_len + 1),
                                            shape.spread));
        const VectorIndex index = index_of(rows);
        for (int q = 0; q < 3; ++q) {
            // Queries of max_len, max_len-1 and max_len-2 components, so rows may be longer or
            // shorter than the query.
            const Vec query = small_int_vector(rng, shape.max_len - q, shape.spread);
            std::vector<std::size_t> subset;
            std::vector<std::uint8_t> mask(shape.rows, 0);
            // Rows are pushed in increasing order, which keeps the subset sorted and free of
            // duplicates, as search_rows requires; the mask marks the same rows, so both paths
            // must give the same hits.
            for (std::size_t r = 0; r < shape.rows; ++r)
                if (rng() % 3 == 0) {
                    subset.push_back(r);
                    mask[r] = 1;
                }
            for (TopK top_k : kTopKs) {
                harness::Scope scope("rows=", shape.rows, " query=", q, " top_k=",
                                     top_k ? std::to_string(*top_k) : "None");
                // The reference answers are computed once per top_k and reused for every thread
                // count, since the thread count must not change them.
                const auto expected_all = reference_search(rows, query, top_k, all_rows(rows.size()));
                const auto expected_subset = reference_search(rows, query, top_k, subset);
                for (unsigned threads : {1u, 3u, 8u}) {
                    // Declared inside the loop, so each thread count is lifted again before the
                    // next iteration.
                    ThreadLimit limit(threads);
                    harness::Scope scope_threads("threads=", threads);
                    check_same_hits(index.search(query, top_k), expected_all);
                    check_same_hits(index.search_rows(query, top_k, subset), expected_subset);
                    check_same_hits(index.search_mask(query, top_k, mask), expected_subset);
                }
            }
        }
    }
}

TEST_CASE("equal vectors tie exactly wherever they are stored") {
    // Real-valued components make the lane order matter: a duplicate must still score
    // bit-for-bit the same as its original, on any thread, and rank right after it.
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal;
    std::vector<Vec> rows;
    for (std::size_t i = 0; i < 3000; ++i) {
        // Every third row gets 391 components and the rest 384, so the rows do not all share one
        // length.
        Vec v(384 + (i % 3 == 0 ? 7 : 0));
        for (double& x : v) x = normal(rng);
        rows.push_back(v);
    }
    // Each source i, a multiple of 97, is copied to (i*31+1500) % 3000; for i = 97 that is 4507 %
    // 3000 = 1507.
    for (std::size_t i = 0; i < 3000; i += 97) rows[(i * 31 + 1500) % 3000] = rows[i];
    const VectorIndex index = index_of(rows);
    // 390 components is longer than the 384-component rows and shorter than the 391-component
    // ones, so both sides of the shorter-length dot are exercised.
    Vec query(390);
    for (double& x : query) x = normal(rng);

    ThreadLimit limit(8);
    const std::vector<Scored> hits = index.search(query, std::nullopt);
    std::vector<double> score_of(rows.size());
    // score_of indexes scores by row so that duplicates can be compared wherever they landed in
    // the ranking.
    for (const Scored& h : hits) score_of[h.index] = h.score;
    for (std::size_t i = 0; i < 3000; i += 97) {
        const std::size_t j = (i * 31 + 1500) % 3000;
        harness::Scope scope("rows ", i, " and ", j);
        CHECK(harness::same_double(score_of[i], score_of[j]));
        // A tolerance is used against the reference because real-valued components summed in a
        // different order round differently.
        CHECK_NEAR(score_of[i], reference_cosine(query, rows[i]), 1e-12);
    }
    // Wherever two neighbouring hits tie, the smaller row index must come first.
    for (std::size_t k = 1; k < hits.size(); ++k)
        if (hits[k].score == hits[k - 1].score) CHECK(hits[k - 1].index < hits[k].index);

    // The single-thread cap overrides the scope's eight threads; the ThreadLimit destructor still
    // resets the cap when the case ends.
    set_max_threads(1);
    // The top 20 under one thread must equal the first 20 of the full eight-thread ranking, scores
    // included.
    check_same_hits(index.search(query, 20), std::vector<Scored>(hits.begin(), hits.begin() + 20));
}

TEST_CASE("NaN scores rank after every number and keep insertion order") {
    // Against {1,0}: row 1 scores 1, row 5 (zero) scores 0, row 3 scores -1, and rows 0, 2 and 4
    // are NaN through a NaN or infinite norm, so they follow in insertion order.
    const std::vector<Vec> rows = {{1, kNaN}, {1, 0}, {kInf, 1}, {-1, 0}, {kNaN}, {0, 0}};
    const VectorIndex index = index_of(rows);
    std::vector<std::size_t> order;
    for (const Scored& h : index.search(Vec{1, 0}, std::nullopt)) order.push_back(h.index);
    CHECK(order == (std::vector<std::size_t>{1, 5, 3, 0, 2, 4}));
    std::vector<std::size_t> cut;
    // Six hits with top_k -2 keep the first four, which drops two of the NaN rows.
    for (const Scored& h : index.search(Vec{1, 0}, -2)) cut.push_back(h.index);
    CHECK(cut == (std::vector<std::size_t>{1, 5, 3, 0}));

    // A NaN query makes every non-zero row NaN; zero rows still score 0.0 and lead.
    order.clear();
    // The query norm is NaN, so every row with a non-zero norm scores NaN; row 5 has norm 0 and
    // scores 0.0 by the zero check.
    for (const Scored& h : index.search(Vec{kNaN, 1}, std::nullopt)) order.push_back(h.index);
    CHECK(order == (std::vector<std::size_t>{5, 0, 1, 2, 3, 4}));
}

TEST_CASE("candidate lists and masks are validated") {
    const VectorIndex index = index_of({{1, 0}, {0, 1}, {1, 1}});
    const Vec q{1, 0};
    // Candidate 3 is out of range for a three-row index.
    CHECK_THROWS_AS(index.search_rows(q, 2, std::vector<std::size_t>{0, 3}), std::invalid_argument);
    // A repeated candidate is rejected.
    CHECK_THROWS_AS(index.search_rows(q, 2, std::vector<std::size_t>{1, 1}), std::invalid_argument);
    // Candidates out of ascending order are rejected.
    CHECK_THROWS_AS(index.search_rows(q, 2, std::vector<std::size_t>{2, 0}), std::invalid_argument);
    // A mask must have one entry per row; two entries for three rows throws.
    CHECK_THROWS_AS(index.search_mask(q, 2, std::vector<std::uint8_t>{1, 1}), std::invalid_argument);
    CHECK(index.search_rows(q, 2, std::vector<std::size_t>{}).empty());
    // A mask value of 2 counts as selected, so rows 1 and 2 are searched: {1,1} scores about 0.707
    // against {1,0}, ahead of {0,1} at 0.
    const auto hits = index.search_mask(q, std::nullopt, std::vector<std::uint8_t>{0, 2, 1});
    REQUIRE(hits.size() == 2);
    CHECK_EQ(hits[0].index, 2u);
    CHECK_EQ(hits[1].index, 1u);
}

TEST_CASE("appending copies rows, batches equal single appends, bad batches change nothing") {
    std::mt19937_64 rng(3);
    std::vector<Vec> rows;
    std::vector<double> flat;
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i < 50; ++i) {
        rows.push_back(small_int_vector(rng, rng() % 20, 5));
        // flat concatenates all rows and lengths records where each row ends, which is the layout
        // append_batch takes.
        flat.insert(flat.end(), rows.back().begin(), rows.back().end());
        lengths.push_back(rows.back().size());
    }
    VectorIndex batch;
    batch.append_batch(flat, lengths);
    std::fill(flat.begin(), flat.end(), 99.0);  // the index holds its own copy
    REQUIRE(batch.size() == rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        CHECK(std::equal(rows[i].begin(), rows[i].end(), batch.row(i).begin(), batch.row(i).end()));
        double squares = 0;
        for (double x : rows[i]) squares += x * x;
        // Small integer components make the sum of squares exact, so row_norm must match the
        // square root of the sequential sum exactly.
        CHECK_EQ(batch.row_norm(i), std::sqrt(squares));
    }
    const Vec query = small_int_vector(rng, 20, 5);
    // The batch-built index must rank exactly like one built by single appends.
    check_same_hits(batch.search(query, std::nullopt), index_of(rows).search(query, std::nullopt));

    const std::size_t components = batch.components();
    // The lengths sum to 2 while three values are given.
    CHECK_THROWS_AS(batch.append_batch(Vec{1, 2, 3}, std::vector<std::size_t>{1, 1}), std::invalid_argument);
    // The lengths sum to 6 while only two values are given.
    CHECK_THROWS_AS(batch.append_batch(Vec{1, 2}, std::vector<std::size_t>{1, 5}), std::invalid_argument);
    // size_t(-1) + 3 wraps to 2, which equals the two values given, so the sum of lengths must be
    // checked for overflow rather than simply added.
    CHECK_THROWS_AS(batch.append_batch(Vec{1, 2}, std::vector<std::size_t>{std::size_t(-1), 3}),
                    std::invalid_argument);
    // After three rejected batches the size and the component count are unchanged, so nothing was
    // partly appended.
    CHECK_EQ(batch.size(), rows.size());
    CHECK_EQ(batch.components(), components);

    // An empty value list with two zero lengths appends two empty rows.
    batch.append_batch({}, std::vector<std::size_t>{0, 0});  // two empty rows
    CHECK_EQ(batch.size(), rows.size() + 2);
    CHECK_EQ(batch.row_length(rows.size() + 1), 0u);
}

TEST_CASE("appending a row of the same index survives reallocation") {
    VectorIndex index;
    index.append(Vec{1, 2, 3, 4, 5});
    // Each append copies a row that lives inside the index itself while its storage grows, and
    // every copy must still read {1,2,3,4,5}.
    for (int i = 0; i < 200; ++i) index.append(index.row(static_cast<std::size_t>(i) / 2));
    REQUIRE(index.size() == 201);
    for (std::size_t i = 0; i < index.size(); ++i) {
        const auto r = index.row(i);
        CHECK((std::vector<double>(r.begin(), r.end()) == Vec{1, 2, 3, 4, 5}));
    }
}

TEST_CASE("remove_rows compacts storage and equals an index of the kept rows") {
    std::mt19937_64 rng(9);
    for (int round = 0; round < 4; ++round) {
        std::vector<Vec> rows;
        for (std::size_t i = 0; i < 120; ++i) rows.push_back(small_int_vector(rng, rng() % 30, 3));
        VectorIndex index = index_of(rows);
        std::vector<std::uint8_t> keep(rows.size());
        std::vector<Vec> kept;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // Round 0 keeps everything, round 1 nothing, the others a random part.
            keep[i] = round == 0 ? 1 : round == 1 ? 0 : static_cast<std::uint8_t>(rng() % 2);
            if (keep[i]) kept.push_back(rows[i]);
        }
        harness::Scope scope("round ", round);
        // remove_rows returns the number of rows it dropped.
        CHECK_EQ(index.remove_rows(keep), rows.size() - kept.size());
        REQUIRE(index.size() == kept.size());
        std::size_t components = 0;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            CHECK(std::equal(kept[i].begin(), kept[i].end(), index.row(i).begin(), index.row(i).end()));
            components += kept[i].size();
        }
        // The component count must shrink to the total length of the kept rows.
        CHECK_EQ(index.components(), components);
        const Vec query = small_int_vector(rng, 30, 3);
        for (TopK top_k : kTopKs)
            check_same_hits(index.search(query, top_k), reference_search(kept, query, top_k, all_rows(kept.size())));
        index.append(Vec{1, 1});  // still usable after compaction
        CHECK_EQ(index.size(), kept.size() + 1);
    }

    VectorIndex index = index_of({{1}, {2}});
    // A one-entry mask for two rows throws and leaves both rows in place.
    CHECK_THROWS_AS(index.remove_rows(std::vector<std::uint8_t>{0}), std::invalid_argument);
    CHECK_EQ(index.size(), 2u);
    CHECK_EQ(index.row(1)[0], 2.0);
}

TEST_CASE("reserved memory stays within 1.2x of the stored components") {
    const std::size_t dim = 384;
    VectorIndex index;
    Vec v(dim, 0.25);
    double worst = 0;  // reserved / stored bytes, over every size once past a few rows
    for (std::size_t i = 0; i < 2000; ++i) {
        // Writing i into one component makes every appended row differ from the last.
        v[i % dim] = static_cast<double>(i);
        index.append(v);
        const double raw = static_cast<double>(index.components() * sizeof(double));
        // The first 16 rows are skipped, so small-size overhead does not count towards the 1.2
        // ratio.
        if (i >= 16) worst = std::max(worst, static_cast<double>(index.memory_bytes()) / raw);
    }
    CHECK(worst <= 1.2);
    std::vector<std::uint8_t> keep(index.size(), 0);
    // Keeping every tenth of 2000 rows leaves 200, and memory must shrink with them, not keep the
    // old capacity.
    for (std::size_t i = 0; i < keep.size(); i += 10) keep[i] = 1;
    index.remove_rows(keep);
    CHECK_EQ(index.size(), 200u);
    CHECK(index.memory_bytes() <= 1.2 * static_cast<double>(index.components() * sizeof(double)));
}

TEST_CASE("copies are independent, moves leave an empty usable index, clear empties") {
    std::mt19937_64 rng(11);
    std::vector<Vec> rows;
    for (std::size_t i = 0; i < 300; ++i) rows.push_back(small_int_vector(rng, 1 + rng() % 40, 4));
    VectorIndex original = index_of(rows);
    VectorIndex copy = original;
    // Appending to the original must leave the copy's size and search results unchanged.
    original.append(Vec{7, 7});
    CHECK_EQ(copy.size(), rows.size());
    const Vec query = small_int_vector(rng, 40, 4);
    check_same_hits(copy.search(query, std::nullopt), reference_search(rows, query, std::nullopt, all_rows(rows.size())));

    VectorIndex moved = std::move(copy);
    CHECK_EQ(moved.size(), rows.size());
    // The moved-from index reports no rows, no components and no memory, and it accepts appends
    // afterwards.
    CHECK(copy.empty() && copy.components() == 0 && copy.memory_bytes() == 0);  // NOLINT(bugprone-use-after-move)
    copy.append(Vec{1, 2});
    CHECK_EQ(copy.search(Vec{1, 2}, std::nullopt).size(), 1u);
    // Copy-assigning over a non-empty index replaces its contents.
    copy = moved;  // copy assignment over a non-empty index
    CHECK_EQ(copy.components(), moved.components());
    check_same_hits(copy.search(query, 5), moved.search(query, 5));

    moved.clear();
    // clear releases memory as well as rows, and the index stays usable afterwards.
    CHECK(moved.empty() && moved.memory_bytes() == 0);
    moved.append(Vec{3, 4});
    CHECK_EQ(moved.row(0)[1], 4.0);
}

// ---- the int8 screen ------------------------------------------------------------------------

namespace {

// Normal components multiplied by scale, used both as ordinary data and at extreme magnitudes.
Vec gaussian_vector(std::mt19937_64& rng, std::size_t len, double scale = 1.0) {
    std::normal_distribution<double> normal;
    Vec v(len);
    for (double& x : v) x = scale * normal(rng);
    return v;
}

// A query of +-1 (0 first) whose signs the "aligned" rows' residuals follow: for it the
// Cauchy-Schwarz step of the bound is tight, so a bound that is too narrow drops rows.
Vec aligned_query(std::size_t dim) {
    Vec q(dim);
    // Since 7 ≡ 1 mod 3, the sign is -1 exactly at multiples of 3: q[3] = -1, q[1] = q[2] = 1, and
    // q[0] stays 0.
    for (std::size_t i = 1; i < dim; ++i) q[i] = (i * 7) % 3 == 0 ? -1.0 : 1.0;
    return q;
}

// Data sets on which a screen with a wrong bound, a wrong threshold or a wrong tie rule would
// drop a row of the top k or change a score.
std::vector<Vec> make_rows(const std::string& kind, std::mt19937_64& rng, std::size_t count, std::size_t dim) {
    std::vector<Vec> rows;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    if (kind == "gaussian") {
        for (std::size_t i = 0; i < count; ++i) rows.push_back(gaussian_vector(rng, dim));
    } else if (kind == "clustered") {
        // Tight clusters around a few centres: many rows within the bound's width of each other.
        std::vector<Vec> centres;
        for (int c = 0; c < 5; ++c) centres.push_back(gaussian_vector(rng, dim));
        for (std::size_t i = 0; i < count; ++i) {
            // Rows cycle through five centres, with noise of 1e-3 on every third row and 1e-12 on
            // the rest.
            Vec v = centres[i % centres.size()];
            const Vec noise = gaussian_vector(rng, dim, i % 3 == 0 ? 1e-3 : 1e-12);
            for (std::size_t j = 0; j < dim; ++j) v[j] += noise[j];
            rows.push_back(v);
        }
    } else if (kind == "duplicates") {
        // Exact copies and copies scaled by powers of two score exactly equal: ties decided by row.
        for (std::size_t i = 0; i < count / 10; ++i) rows.push_back(gaussian_vector(rng, dim));
        while (rows.size() < count) {
            Vec v = rows[rng() % (count / 10)];
            // The scale is 2 raised to a value in -4..4, from 1/16 to 16.
            const double scale = std::ldexp(1.0, static_cast<int>(rng() % 9) - 4);
            for (double& x : v) x *= scale;
            rows.push_back(v);
        }
    } else if (kind == "aligned") {
        // x = s (c + 0.49 sigma) or s (c' - 0.49 sigma) with integer codes: the codes round to c,
        // and the residual, 0.49 s per component, lies along the query's signs or against them,
        // where the bound is tight. c' leans towards the query by one step on 80 components, so
        // the rows "against" are estimated about 1.7 eps above the rows "along" yet score
        // 0.3 eps below them: only a bound of full width keeps the rows "along", the true top.
        // Component 0 is the largest and exact, so it fixes the scale.
        const Vec sigma = aligned_query(dim);
        std::vector<int> base(dim);
        // Every row starts from the same codes in [-100, 100].
        for (int& c : base) c = static_cast<int>(rng() % 201) - 100;
        for (std::size_t i = 0; i < count; ++i) {
            const bool along = i % 2 == 0;
            std::vector<int> c = base;
            // The loop condition is false for "along" rows, so only "against" rows get the shift
            // on components 1..80.
            for (std::size_t j = 1; j < dim && !along; ++j)
                if (j <= 80) c[j] += static_cast<int>(sigma[j]);
            // Three random components in 1..dim-1 are nudged by ±1, so rows of the same kind
            // differ.
            for (int k = 0; k < 3; ++k) c[1 + rng() % (dim - 1)] += rng() % 2 ? 1 : -1;
            Vec v(dim);
            v[0] = 127;
            // "Along" rows add 0.49 sigma and "against" rows subtract it, which puts the residual
            // on the query's signs or against them.
            for (std::size_t j = 1; j < dim; ++j) v[j] = c[j] + (along ? 0.49 : -0.49) * sigma[j];
            rows.push_back(v);
        }
    } else if (kind == "adversarial") {
        for (std::size_t i = 0; i < count; ++i) {
            Vec v = gaussian_vector(rng, dim);
            switch (i % 12) {
                case 0: std::fill(v.begin(), v.end(), 0.0); break;             // zero row
                case 1: v[rng() % dim] = kNaN; break;                          // NaN
                case 2: v[rng() % dim] = (rng() % 2 ? kInf : -kInf); break;    // +-inf
                // Rows with i % 24 == 3 are scaled by 1e-200 and the other rows of this case by
                // 1e-153.
                case 3: for (double& x : v) x *= (i % 24 == 3 ? 1e-200 : 1e-153); break;  // norm 0; below range
                case 4: for (double& x : v) x *= 1e200; break;                 // above it
                case 5: for (double& x : v) x *= 1e-149; break;                // just inside, tiny residuals
                case 6: for (double& x : v) x *= 1e148; break;                 // just inside, huge
                case 7: std::fill(v.begin(), v.end(), 0.0); v[i % dim] = 1.0; break;  // one spike: residual 0
                case 8: v[0] = 1e6; break;                                     // one huge component: coarse codes
                case 9: for (double& x : v) x = std::ldexp(x, -1060); break;   // subnormal: squares underflow to 0
                default: break;
            }
            rows.push_back(v);
        }
    }
    return rows;
}

}  // namespace

TEST_CASE("screened search equals exact search bit for bit on random, clustered, duplicate and adversarial data") {
    const std::size_t dim = 96, count = 1600;
    for (const std::string kind : {"gaussian", "clustered", "duplicates", "aligned", "adversarial"}) {
        // The seed is derived from the kind's name, so every kind gets its own reproducible data.
        std::mt19937_64 rng(std::hash<std::string>()(kind));
        const std::vector<Vec> rows = make_rows(kind, rng, count, dim);
        const VectorIndex index = index_of(rows);
        // The queries include two stored rows, which tie with themselves and their duplicates, and
        // one of norm about 1e-140.
        std::vector<Vec> queries = {gaussian_vector(rng, dim), rows[7], rows[count / 2], gaussian_vector(rng, dim, 1e-140)};
        Vec near = rows[11];
        near[3] += 1e-9;  // a query a hair away from a stored row (and its duplicates)
        queries.push_back(near);
        queries.push_back(aligned_query(dim));
        std::vector<std::size_t> subset;
        for (std::size_t r = 0; r < count; ++r)
            if (rng() % 4 != 0) subset.push_back(r);
        for (std::size_t q = 0; q < queries.size(); ++q) {
            // count/8 = 200 sits exactly at an eighth of all rows, and -(1600 - 160) keeps the
            // first 160 hits.
            for (TopK top_k : {TopK(1), TopK(3), TopK(20), TopK(count / 8), TopK(-std::int64_t(count - count / 10))}) {
                for (unsigned threads : {1u, 8u}) {
                    ThreadLimit limit(threads);
                    harness::Scope scope(kind, " query ", q, " top_k ", *top_k, " threads ", threads);
                    SearchStats stats;
                    check_same_hits(index.search(queries[q], top_k, Scoring::automatic, &stats),
                                    index.search(queries[q], top_k, Scoring::exact));
                    // For the full index every kind, query and top_k listed here must take the
                    // screened path.
                    CHECK(stats.screened);  // otherwise this compares the exact path with itself
                    SearchStats subset_stats;
                    check_same_hits(index.search_rows(queries[q], top_k, subset, Scoring::automatic, &subset_stats),
                                    index.search_rows(queries[q], top_k, subset, Scoring::exact));
                    // Past an eighth of the candidates the screen stands aside (and with none wanted
                    // nothing runs).
                    const std::size_t keep = slice_stop(subset.size(), top_k);
                    // The subset holds about three quarters of 1600 rows: top_k 20 gives 160 ≤
                    // ~1200, so the screen runs, while 200 gives 1600 > ~1200, so it stands aside.
                    CHECK_EQ(subset_stats.screened, keep > 0 && keep * 8 <= subset.size());
                }
            }
        }
    }
}

TEST_CASE("the screen rescores few rows of ordinary data, and the results stay exact at scale") {
    std::mt19937_64 rng(21);
    const std::size_t dim = 384;
    // 20000 rows of 384 components give the screen enough rows to drop.
    const std::vector<Vec> rows = make_rows("gaussian", rng, 20000, dim);
    const VectorIndex index = index_of(rows);
    for (unsigned threads : {1u, 3u, 8u}) {
        ThreadLimit limit(threads);
        for (int q = 0; q < 3; ++q) {
            harness::Scope scope("threads ", threads, " query ", q);
            const Vec query = gaussian_vector(rng, dim);
            SearchStats stats;
            const auto hits = index.search(query, 20, Scoring::automatic, &stats);
            check_same_hits(hits, index.search(query, 20, Scoring::exact));
            // The reference sums in another order: same rows, scores equal up to rounding.
            const auto expected = reference_search(rows, query, 20, all_rows(rows.size()));
            for (std::size_t i = 0; i < hits.size(); ++i) {
                CHECK_EQ(hits[i].index, expected[i].index);
                CHECK_NEAR(hits[i].score, expected[i].score, 1e-12);
            }
            CHECK(stats.screened);
            // The rescored rows must include at least the 20 hits returned.
            CHECK(stats.rescored >= 20);
            CHECK(stats.rescored < 1000);  // the screen did drop rows
        }
    }
}

TEST_CASE("the screen stands aside where its bound does not apply, with the same results") {
    std::mt19937_64 rng(8);
    const std::size_t dim = 40;
    std::vector<Vec> rows = make_rows("gaussian", rng, 400, dim);
    const VectorIndex uniform = index_of(rows);
    std::vector<Vec> mixed_rows = rows;
    // A single extra component makes the row lengths mixed.
    mixed_rows[5].push_back(1.0);  // one row longer than the others
    const VectorIndex mixed = index_of(mixed_rows);
    Vec with_nan = gaussian_vector(rng, dim);
    with_nan[2] = kNaN;
    // 513 components, one past the limit the case below names.
    const std::vector<Vec> long_rows = make_rows("gaussian", rng, 400, 513);
    const VectorIndex long_index = index_of(long_rows);

    struct Case {
        const char* what;
        const VectorIndex* index;
        Vec query;
        TopK top_k;
        bool screened;
    } cases[] = {
        {"ordinary", &uniform, gaussian_vector(rng, dim), 20, true},
        {"k at an eighth of the rows", &uniform, gaussian_vector(rng, dim), 50, true},
        {"k above an eighth of the rows", &uniform, gaussian_vector(rng, dim), 51, false},
        {"every row wanted", &uniform, gaussian_vector(rng, dim), std::nullopt, false},
        {"rows of mixed lengths", &mixed, gaussian_vector(rng, dim), 5, false},
        {"query shorter than the rows", &uniform, gaussian_vector(rng, dim - 1), 5, false},
        {"query longer than the rows", &uniform, gaussian_vector(rng, dim + 1), 5, false},
        {"query with NaN", &uniform, with_nan, 5, false},
        {"zero query", &uniform, Vec(dim, 0.0), 5, false},
        {"query of tiny norm", &uniform, gaussian_vector(rng, dim, 1e-170), 5, false},
        {"query of huge norm", &uniform, gaussian_vector(rng, dim, 1e170), 5, false},
        {"more than 512 components", &long_index, gaussian_vector(rng, 513), 5, false},
    };
    for (const Case& c : cases) {
        harness::Scope scope(c.what);
        SearchStats stats;
        check_same_hits(c.index->search(c.query, c.top_k, Scoring::automatic, &stats),
                        c.index->search(c.query, c.top_k, Scoring::exact));
        CHECK_EQ(stats.screened, c.screened);
    }
}

TEST_CASE("codes follow their rows through deletes, mixed appends and copies") {
    std::mt19937_64 rng(31);
    const std::size_t dim = 64;
    // 900 adversarial rows, so the codes cover zero, NaN, infinite, tiny and huge rows.
    std::vector<Vec> rows = make_rows("adversarial", rng, 900, dim);
    VectorIndex index = index_of(rows);
    index.append(gaussian_vector(rng, dim + 3));  // mixed lengths: the screen stands aside...
    // A placeholder keeps rows aligned with the index row numbers after the longer row is
    // appended.
    rows.push_back(Vec{});
    std::vector<std::uint8_t> keep(index.size());
    std::vector<Vec> kept;
    // The loop stops before the last row, whose keep entry stays 0, so the longer row is always
    // deleted.
    for (std::size_t i = 0; i + 1 < keep.size(); ++i) {
        keep[i] = rng() % 3 != 0;
        if (keep[i]) kept.push_back(rows[i]);
    }
    index.remove_rows(keep);  // ...until the odd row is deleted with a third of the others
    // An index built from the kept rows alone gives the codes and hits the compacted index must
    // reproduce.
    const VectorIndex fresh = index_of(kept);
    const VectorIndex copy = index;
    for (int q = 0; q < 4; ++q) {
        harness::Scope scope("query ", q);
        std::size_t plain = 0;  // a stored row the bound covers, as a query that ties with itself
        while (!(fresh.row_code(plain).eps > 0 && std::isfinite(fresh.row_code(plain).eps))) ++plain;
        // Query 0 is that stored row itself; the others are random.
        const Vec query = q == 0 ? kept[plain] : gaussian_vector(rng, dim);
        // The compacted index and its copy must both screen and both match exact search on the
        // fresh index.
        for (const VectorIndex* ix : {static_cast<const VectorIndex*>(&index), &copy}) {
            SearchStats stats;
            const auto hits = ix->search(query, 10, Scoring::automatic, &stats);
            CHECK(stats.screened);
            check_same_hits(hits, fresh.search(query, 10, Scoring::exact));
        }
        for (std::size_t r = 0; r < kept.size(); r += 37) {
            // Every 37th row's codes and eps must be identical to those computed from scratch for
            // the same row.
            CHECK((std::vector<std::int8_t>(index.row_codes(r).begin(), index.row_codes(r).end()) ==
                   std::vector<std::int8_t>(fresh.row_codes(r).begin(), fresh.row_codes(r).end())));
            CHECK(harness::same_double(index.row_code(r).eps, fresh.row_code(r).eps));
        }
    }
}

TEST_CASE("row codes bound the row's error and mark rows outside the bound") {
    std::mt19937_64 rng(4);
    struct Row {
        const char* what;
        Vec v;
        bool bounded;
    } cases[] = {
        {"gaussian", gaussian_vector(rng, 384), true},
        {"small integers", small_int_vector(rng, 100, 127), true},
        {"tiny", gaussian_vector(rng, 50, 1e-149), true},
        {"norm 1e-153", gaussian_vector(rng, 50, 1e-154), false},
        {"zero", Vec(20, 0.0), true},
        {"empty, in an index that stores no component", Vec{}, true},
        {"NaN", Vec{1, kNaN, 2}, false},
        {"inf", Vec{1, kInf, 2}, false},
        {"squares underflow: norm 0", gaussian_vector(rng, 50, 1e-200), true},
        {"norm 1e200", gaussian_vector(rng, 50, 1e200), false},
    };
    for (const Row& c : cases) {
        harness::Scope scope(c.what);
        VectorIndex index;
        index.append(c.v);
        // beta and eps belong to row 0; codes holds one int8 per component.
        const RowCode rc = index.row_code(0);
        const auto codes = index.row_codes(0);
        // Only rows whose eps is finite count as covered by the bound; the others are skipped
        // after this check.
        CHECK_EQ(std::isfinite(rc.eps), c.bounded);
        if (!c.bounded) continue;
        const double norm = index.row_norm(0);
        double residual = 0, top = 0;
        for (std::size_t i = 0; i < c.v.size(); ++i) {
            CHECK(codes[i] != -128);  // symmetric range
            top = std::max(top, static_cast<double>(std::abs(codes[i])));
            // In long double, well away from the rounding the stored bound covers.
            const long double r = static_cast<long double>(c.v[i]) -
                                  static_cast<long double>(rc.beta) * norm * codes[i];
            residual += static_cast<double>(r * r);
        }
        // The residual norm must stay within eps times the row norm; the small slack covers
        // rounding and the 1e-300 covers zero rows.
        CHECK(std::sqrt(residual) <= rc.eps * norm * (1 + 1e-6) + 1e-300);
        if (norm != 0) {
            CHECK_EQ(top, 127.0);  // max-abs scale: the largest component uses the whole range
            // For rows of non-zero norm the relative error bound stays under 5%.
            CHECK(rc.eps < 0.05);
        }
    }
}

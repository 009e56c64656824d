// Timings of the kernels beside straightforward single-threaded loops of the same rules.
// Not a test: run by hand, e.g. build/native/bench_native.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "native/parallel.hpp"
#include "native/rank_fusion.hpp"
#include "native/text_windows.hpp"
#include "native/vector_index.hpp"

using namespace quenlo::native;
using Clock = std::chrono::steady_clock;

// Warms up with a tenth as many untimed calls as the timed reps, and at least one, so reps below
// 10 still warm up. It then returns the mean steady-clock milliseconds per call. E.g. reps 20
// makes 2 untimed calls, then divides the time of 20 calls by 20.
template <class F>
double ms_per_call(int reps, F&& f) {
    for (int i = 0; i < std::max(1, reps / 10); ++i) f();
    const auto t0 = Clock::now();
    for (int i = 0; i < reps; ++i) f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / reps;
}

int main() {
    // A fixed seed of 1 builds the same vectors and query on every run, so timings from different
    // runs compare like for like.
    std::mt19937_64 rng(1);
    std::normal_distribution<double> normal;
    const std::size_t rows = 10000, dim = 384;
    std::vector<std::vector<double>> vectors(rows, std::vector<double>(dim));
    VectorIndex index;
    for (auto& v : vectors) {
        for (double& x : v) x = normal(rng);
        index.append(v);
    }
    std::vector<double> query(dim);
    for (double& x : query) x = normal(rng);

    // Each timed body adds its result into this volatile sink, so the optimizer cannot drop the
    // work as unused.
    volatile double sink = 0;
    // The baseline recomputes both norms for every row on every call and sorts all 10000 rows
    // rather than keeping only 20. It reads the same vectors the index was filled from.
    const double naive = ms_per_call(20, [&] {
        std::vector<std::pair<double, std::size_t>> scored;
        for (std::size_t r = 0; r < rows; ++r) {
            double dot = 0, na = 0, nb = 0;
            for (std::size_t i = 0; i < dim; ++i) {
                dot += query[i] * vectors[r][i];
                na += query[i] * query[i];
                nb += vectors[r][i] * vectors[r][i];
            }
            scored.emplace_back(dot / (std::sqrt(na) * std::sqrt(nb)), r);
        }
        // Sorts in descending order of cosine; the stable sort keeps row order among equal scores.
        std::stable_sort(scored.begin(), scored.end(), [](auto& a, auto& b) { return a.first > b.first; });
        sink = sink + scored[0].first;
    });
    std::printf("search %zux%zu top 20: naive loop %.3f ms\n", rows, dim, naive);
    // Screened (int8 scan, exact rescoring) beside scoring every row exactly, at two sizes.
    for (std::size_t size : {rows, rows * 10}) {
        // The index keeps the rows from the previous size and only grows, so the second pass
        // appends 90000 fresh rows to reach 100000. The vectors array is not grown, so the naive
        // loop is timed only at 10000 rows.
        while (index.size() < size) {
            std::vector<double> v(dim);
            for (double& x : v) x = normal(rng);
            index.append(v);
        }
        // The line prints max_threads() rather than the loop value, so it shows the count actually
        // in effect, including for the final 0.
        for (unsigned threads : {1u, 2u, 4u, 0u}) {
            set_max_threads(threads);
            SearchStats stats;
            // At the larger size exact scoring runs 20 reps instead of 200, so it takes less wall
            // time.
            const double exact = ms_per_call(size > rows ? 20 : 200, [&] {
                sink = sink + index.search(query, 20, Scoring::exact)[0].score;
            });
            const double screened = ms_per_call(200, [&] { sink = sink + index.search(query, 20)[0].score; });
            // This untimed extra search passes &stats, only to fill stats.rescored for the printed
            // line.
            index.search(query, 20, Scoring::automatic, &stats);
            std::printf("  %zu rows, %s, %u threads: exact %.3f ms, screened %.3f ms (%zu rows rescored)\n", size,
                        simd_path(), max_threads(), exact, screened, stats.rescored);
        }
        // Divides the index's bytes by rows × dim × 8. At 10000×384 the denominator is 30,720,000
        // bytes.
        std::printf("  memory %.3fx of the raw float64 bytes\n",
                    static_cast<double>(index.memory_bytes()) / static_cast<double>(size * dim * sizeof(double)));
    }
    set_max_threads(0);

    // 10 << 20 gives 10,485,760 code points, all 'x'. Two settings are timed: size 1000 with
    // overlap 200, and size 1 with no overlap.
    const std::size_t text_len = 10u << 20;
    std::vector<char32_t> text(text_len, U'x');
    for (auto [size, overlap] : {std::pair<std::size_t, std::size_t>{1000, 200}, {1, 0}}) {
        const double t = ms_per_call(5, [&] {
            std::size_t total = 0;
            for_each_window(std::span<const char32_t>(text), size, overlap,
                            [&](TextWindow, std::span<const char32_t> s) { total += s.size(); });
            sink = sink + static_cast<double>(total);
        });
        std::printf("windows of 10M code points, size %zu overlap %zu: %.3f ms\n", size, overlap, t);
    }

    // Three lists of 100 ids drawn from 0..199, so ids repeat within and across lists.
    std::vector<std::vector<std::int64_t>> lists(3, std::vector<std::int64_t>(100));
    for (auto& l : lists)
        for (auto& k : l) k = static_cast<std::int64_t>(rng() % 200);
    const double t = ms_per_call(2000, [&] { sink = sink + reciprocal_rank_fusion(lists, 60, 20)[0].score; });
    std::printf("fusion of 3 lists x 100: %.4f ms\n", t);
    return 0;
}

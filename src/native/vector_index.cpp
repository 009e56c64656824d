#include "vector_index.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>
#include <stdexcept>

#include "parallel.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUENLO_X86_DISPATCH 1
#endif

namespace quenlo::native {
namespace {

// Dot products accumulate in 16 lanes (lane j takes the components whose index is j
// modulo 16), then combine the lanes in a fixed tree and add the leftover components in
// order. Four independent 4-wide accumulators hide the latency of the multiply-adds; the
// fixed shape makes a row's score a function of its values alone, whatever its position
// or the thread that computes it, so equal rows tie exactly.
constexpr std::size_t kLanes = 16;

double dot_generic(const double* a, const double* b, std::size_t n) noexcept {
    double acc[kLanes] = {};
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (std::size_t j = 0; j < kLanes; ++j) acc[j] += a[i + j] * b[i + j];
    // Same tree as the AVX2 path: vectors of 4 lanes are summed pairwise, then the four
    // lanes of the result.
    double v[4];
    for (std::size_t j = 0; j < 4; ++j) v[j] = (acc[j] + acc[4 + j]) + (acc[8 + j] + acc[12 + j]);
    double tail = 0.0;
    for (; i < n; ++i) tail += a[i] * b[i];
    return ((v[0] + v[1]) + (v[2] + v[3])) + tail;
}

#ifdef QUENLO_X86_DISPATCH
__attribute__((target("avx2,fma"))) double dot_avx2(const double* a, const double* b,
                                                    std::size_t n) noexcept {
    __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        s0 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i), s0);
        s1 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i + 4), _mm256_loadu_pd(b + i + 4), s1);
        s2 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i + 8), _mm256_loadu_pd(b + i + 8), s2);
        s3 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i + 12), _mm256_loadu_pd(b + i + 12), s3);
    }
    const __m256d s = _mm256_add_pd(_mm256_add_pd(s0, s1), _mm256_add_pd(s2, s3));
    alignas(32) double v[4];
    _mm256_store_pd(v, s);
    double tail = 0.0;
    for (; i < n; ++i) tail = std::fma(a[i], b[i], tail);
    return ((v[0] + v[1]) + (v[2] + v[3])) + tail;
}
#endif

// ---- int8 screen -------------------------------------------------------------------------

// Σ b_i c_i with int16 query codes and int8 row codes. |b_i| <= 32767 and |c_i| <= 127, so
// the sum, and every partial sum, is exact in int32 for up to kMaxScreenLength components.
constexpr std::size_t kMaxScreenLength = 512;

std::int32_t idot_generic(const std::int16_t* b, const std::int8_t* c, std::size_t n) noexcept {
    // Written for the vectoriser: a widening multiply-add over a plain counted loop.
    std::int32_t s = 0;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<std::int32_t>(b[i]) * static_cast<std::int32_t>(c[i]);
    return s;
}

#ifdef QUENLO_X86_DISPATCH
__attribute__((target("avx2"))) std::int32_t idot_avx2(const std::int16_t* b, const std::int8_t* c,
                                                       std::size_t n) noexcept {
    __m256i s0 = _mm256_setzero_si256(), s1 = s0;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i c0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i)));
        const __m256i c1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i + 16)));
        s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(c0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i))));
        s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(c1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + 16))));
    }
    for (; i + 16 <= n; i += 16) {
        const __m256i c0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i)));
        s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(c0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i))));
    }
    __m256i s = _mm256_add_epi32(s0, s1);
    __m128i h = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0x4e));
    h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0xb1));
    std::int32_t total = _mm_cvtsi128_si32(h);
    for (; i < n; ++i) total += static_cast<std::int32_t>(b[i]) * static_cast<std::int32_t>(c[i]);
    return total;
}
#endif

// One scan task's state: the k best lower bounds it has seen (a min-heap, so its top is the
// task's running threshold) and the rows that may still be in the top k with their upper bounds.
struct ScanTask {
    std::vector<double> best_lower;
    std::vector<std::pair<std::size_t, double>> candidates;
};

// What one screen needs, shared read-only by the scan tasks.
struct ScanJob {
    const std::int8_t* codes;
    const RowCode* row_codes;
    const std::size_t* rows;  // rows to screen, or nullptr for all rows in order
    std::size_t length;       // every row's length (the query's)
    const std::int16_t* query_codes;
    double query_scale;       // t / |q|: a = query_scale * beta * D
    double eps_factor;        // 1 + rho
    double err_base;          // rho + delta
    std::size_t keep;
};

// The screen's loop, written once per arithmetic path so that the integer dot inlines. A row
// whose upper bound is below the task's threshold (its k-th best lower bound so far, never above
// the global one) has k rows that score strictly higher and is dropped on the spot.
#define QUENLO_SCAN_RANGE_BODY(IDOT)                                                             \
    std::vector<double>& heap = task.best_lower;                                                 \
    heap.clear();                                                                                \
    heap.reserve(job.keep);                                                                      \
    double threshold = -std::numeric_limits<double>::infinity();                                 \
    const std::greater<double> min_heap;                                                         \
    for (std::size_t i = begin; i < end; ++i) {                                                  \
        const std::size_t r = job.rows ? job.rows[i] : i;                                        \
        const std::int32_t d = IDOT(job.query_codes, job.codes + r * job.length, job.length);    \
        const RowCode rc = job.row_codes[r];                                                     \
        const double a = job.query_scale * rc.beta * static_cast<double>(d);                     \
        const double err = rc.eps * job.eps_factor + job.err_base;                               \
        const double upper = a + err;                                                            \
        if (upper < threshold) continue;                                                         \
        task.candidates.emplace_back(r, upper);                                                  \
        const double lower = a - err;                                                            \
        if (heap.size() < job.keep) {                                                            \
            heap.push_back(lower);                                                               \
            std::push_heap(heap.begin(), heap.end(), min_heap);                                  \
            if (heap.size() == job.keep) threshold = heap.front();                               \
        } else if (lower > heap.front()) {                                                       \
            std::pop_heap(heap.begin(), heap.end(), min_heap);                                   \
            heap.back() = lower;                                                                 \
            std::push_heap(heap.begin(), heap.end(), min_heap);                                  \
            threshold = heap.front();                                                            \
        }                                                                                        \
    }

void scan_range_generic(const ScanJob& job, ScanTask& task, std::size_t begin, std::size_t end) {
    QUENLO_SCAN_RANGE_BODY(idot_generic)
}

#ifdef QUENLO_X86_DISPATCH
__attribute__((target("avx2"))) void scan_range_avx2(const ScanJob& job, ScanTask& task, std::size_t begin,
                                                     std::size_t end) {
    QUENLO_SCAN_RANGE_BODY(idot_avx2)
}
#endif
#undef QUENLO_SCAN_RANGE_BODY

// What one search needs, shared read-only by the worker tasks.
struct ScoreJob {
    const double* data;
    const std::size_t* ends;
    const double* norms;
    const double* query;
    std::size_t query_len;
    double query_norm;
    const std::size_t* rows;  // rows to score, or nullptr for all rows in order
    Scored* out;
};

// A non-zero norm is at least the square root of the smallest subnormal, so the
// product of two non-zero norms never underflows to zero and the division is safe.
inline double finish_cosine(double dot, double na, double nb) noexcept {
    if (na == 0.0 || nb == 0.0) return 0.0;
    return dot / (na * nb);
}

// The row loop is written once per arithmetic path so that the dot product inlines.
#define QUENLO_SCORE_RANGE_BODY(DOT)                                                    \
    for (std::size_t i = begin; i < end; ++i) {                                         \
        const std::size_t r = job.rows ? job.rows[i] : i;                               \
        const std::size_t start = r ? job.ends[r - 1] : 0;                              \
        const std::size_t len = job.ends[r] - start;                                    \
        const double dot = DOT(job.query, job.data + start, std::min(len, job.query_len)); \
        job.out[i] = Scored{finish_cosine(dot, job.query_norm, job.norms[r]), r};      \
    }

void score_range_generic(const ScoreJob& job, std::size_t begin, std::size_t end) noexcept {
    QUENLO_SCORE_RANGE_BODY(dot_generic)
}

#ifdef QUENLO_X86_DISPATCH
__attribute__((target("avx2,fma"))) void score_range_avx2(const ScoreJob& job, std::size_t begin,
                                                          std::size_t end) noexcept {
    QUENLO_SCORE_RANGE_BODY(dot_avx2)
}
#endif
#undef QUENLO_SCORE_RANGE_BODY

struct Kernels {
    const char* name;
    double (*dot)(const double*, const double*, std::size_t) noexcept;
    void (*score_range)(const ScoreJob&, std::size_t, std::size_t) noexcept;
    void (*scan_range)(const ScanJob&, ScanTask&, std::size_t, std::size_t);
};

Kernels pick_kernels() noexcept {
    const Kernels generic{"generic", dot_generic, score_range_generic, scan_range_generic};
    const char* forced = std::getenv("QUENLO_NATIVE_SIMD");
    if (forced != nullptr && std::strcmp(forced, "generic") == 0) return generic;
#ifdef QUENLO_X86_DISPATCH
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        return Kernels{"avx2-fma", dot_avx2, score_range_avx2, scan_range_avx2};
    }
#endif
    return generic;
}

const Kernels& kernels() noexcept {
    static const Kernels chosen = pick_kernels();
    return chosen;
}

double norm_of(const double* v, std::size_t n) noexcept { return std::sqrt(kernels().dot(v, v, n)); }

// Below this many components a search stays on the calling thread: waking helpers costs
// more than it saves.
constexpr std::size_t kParallelMinComponents = std::size_t{1} << 20;
constexpr std::size_t kTaskMinComponents = std::size_t{1} << 15;
// The int8 screen reads one byte per component. Each thread gets at least this many: waking a
// helper costs about what one thread screens of this in the time saved, so a 10k x 384 store
// is screened by three threads and a 100k one by all.
constexpr std::size_t kScanBytesPerThread = std::size_t{5} << 20 >> 2;

// Norms inside this range keep every square, product and quotient of the bound's arithmetic
// clear of overflow and of underflow that would matter; rows outside it are always scored exactly.
constexpr double kMinBoundNorm = 1e-150;
constexpr double kMaxBoundNorm = 1e150;
// The bounds are inflated by this relative amount, and by kAbsoluteSlack, to cover the rounding
// of their own computation (the norm they divide by, the square root) and gradual underflow of
// tiny residual components.
constexpr double kRelativeSlack = 1e-9;
constexpr double kAbsoluteSlack = 1e-12;

bool norm_in_bound_range(double norm) noexcept { return norm >= kMinBoundNorm && norm <= kMaxBoundNorm; }

// Largest |v_i|, or NaN if any component is NaN or infinite.
double max_abs_finite(const double* v, std::size_t n) noexcept {
    double m = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = std::fabs(v[i]);
        if (!(a <= std::numeric_limits<double>::max())) return std::numeric_limits<double>::quiet_NaN();
        m = std::max(m, a);
    }
    return m;
}

// Rounds x (largest magnitude `top` > 0) to integer codes in [-levels, levels], x = step c + r,
// and returns the step and a bound on |r| / norm from above (the residual by fused multiply-adds,
// one rounding each, then inflated by the slack). Rows (int8) and queries (int16) alike.
template <class Code>
std::pair<double, double> quantise(const double* x, std::size_t n, double top, double norm, double levels,
                                   Code* codes) noexcept {
    const double step = top / levels;
    const double inv = levels / top;
    double residual = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double c = std::clamp(std::nearbyint(x[i] * inv), -levels, levels);
        codes[i] = static_cast<Code>(c);
        const double r = std::fma(-step, c, x[i]);
        residual = std::fma(r, r, residual);
    }
    return {step, std::sqrt(residual) / norm * (1.0 + kRelativeSlack) + kAbsoluteSlack};
}

// The int8 codes of a row with norm `norm` and their RowCode. Write x = s c + r: eps bounds
// |r| / |x| from above, with the residual computed by a fused multiply-add (one rounding).
RowCode quantise_row(const double* x, std::size_t n, double norm, std::int8_t* codes) noexcept {
    if (norm == 0.0) {  // scores 0.0 against anything, exactly: a = 0, err ~ rho
        std::fill_n(codes, n, std::int8_t{0});  // codes is null for an index with no component
        return RowCode{0.0, 0.0};
    }
    const double top = max_abs_finite(x, n);
    if (!norm_in_bound_range(norm) || !(top > 0.0)) {
        std::fill_n(codes, n, std::int8_t{0});
        return RowCode{0.0, std::numeric_limits<double>::infinity()};
    }
    const auto [s, eps] = quantise(x, n, top, norm, 127.0, codes);
    return RowCode{s / norm, eps};
}

// Growth in small steps keeps reserved memory close to what is stored (the store's memory
// budget) while appends stay amortised O(1).
template <class Buffer>
void reserve_for(Buffer& v, std::size_t extra) {
    const std::size_t need = v.size() + extra;
    if (need <= v.capacity()) return;
    v.reserve(v.grown_capacity(need));
}

template <class Buffer>
void release_slack(Buffer& v) noexcept {
    if (v.capacity() > v.size() + v.size() / Buffer::kGrowthDivisor + 64) v.shrink_to_fit();
}

}  // namespace

const char* simd_path() noexcept { return kernels().name; }

double cosine(std::span<const double> a, std::span<const double> b) noexcept {
    const Kernels& k = kernels();
    const double dot = k.dot(a.data(), b.data(), std::min(a.size(), b.size()));
    return finish_cosine(dot, norm_of(a.data(), a.size()), norm_of(b.data(), b.size()));
}

std::size_t VectorIndex::memory_bytes() const noexcept {
    return data_.capacity() * sizeof(double) + codes_.capacity() * sizeof(std::int8_t) +
           ends_.capacity() * sizeof(std::size_t) + norms_.capacity() * sizeof(double) +
           row_codes_.capacity() * sizeof(RowCode);
}

void VectorIndex::grow_for(std::size_t rows, std::size_t components) {
    // Reserve everything before changing anything: an allocation failure leaves the
    // index exactly as it was.
    reserve_for(data_, components);
    reserve_for(codes_, components);
    reserve_for(ends_, rows);
    reserve_for(norms_, rows);
    reserve_for(row_codes_, rows);
}

void VectorIndex::recompute_uniform_length() noexcept {
    uniform_length_ = kMixed;
    const std::size_t n = size();
    if (n == 0) return;
    const std::size_t len = ends_[0];
    for (std::size_t r = 1; r < n; ++r)
        if (ends_[r] - ends_[r - 1] != len) return;
    uniform_length_ = len;
}

void VectorIndex::append(std::span<const double> vector) {
    const std::size_t one = vector.size();
    append_batch(vector, std::span<const std::size_t>(&one, 1));
}

void VectorIndex::append_batch(std::span<const double> components,
                               std::span<const std::size_t> lengths) {
    std::size_t total = 0;
    for (std::size_t len : lengths) {
        if (len > components.size() - total)
            throw std::invalid_argument("row lengths exceed the components given");
        total += len;
    }
    if (total != components.size())
        throw std::invalid_argument("row lengths do not add up to the components given");
    const std::less<const double*> before;
    if (!components.empty() && !before(components.data(), data_.data()) &&
        before(components.data(), data_.data() + data_.size())) {
        // Copying rows of this index into itself: growing could move the source.
        const std::vector<double> copy(components.begin(), components.end());
        append_batch(copy, lengths);
        return;
    }
    grow_for(lengths.size(), components.size());
    // Nothing below allocates: the rows go in whole.
    const std::size_t first_row = size();
    const std::size_t first_component = data_.size();
    std::size_t pos = first_component;
    for (std::size_t len : lengths) {
        pos += len;
        ends_.push_back(pos);
    }
    data_.append(components.data(), components.size());
    codes_.set_size(data_.size());
    norms_.set_size(first_row + lengths.size());
    row_codes_.set_size(first_row + lengths.size());

    // Each row's norm, then its codes; rows are independent, so a large batch is spread over
    // the pool.
    struct Fill {
        VectorIndex* self;
        std::size_t first_row, rows;
        void operator()(std::size_t begin, std::size_t end) const {
            for (std::size_t r = first_row + begin; r < first_row + end; ++r) {
                const std::size_t start = self->row_start(r);
                const std::size_t len = self->ends_[r] - start;
                const double* x = self->data_.data() + start;
                const double norm = norm_of(x, len);
                self->norms_[r] = norm;
                self->row_codes_[r] = quantise_row(x, len, norm, self->codes_.data() + start);
            }
        }
    } fill{this, first_row, lengths.size()};
    const std::size_t tasks =
        std::min<std::size_t>(lengths.size(), components.size() / kParallelMinComponents * 4 + 1);
    if (tasks <= 1) {
        fill(0, lengths.size());
    } else {
        auto run = [&](std::size_t t) noexcept { fill(fill.rows * t / tasks, fill.rows * (t + 1) / tasks); };
        parallel_for(tasks, run);  // cannot throw: the body does not
    }

    if (first_row == 0) {
        recompute_uniform_length();
    } else if (uniform_length_ != kMixed) {
        for (std::size_t len : lengths)
            if (len != uniform_length_) {
                uniform_length_ = kMixed;
                break;
            }
    }
}

std::size_t VectorIndex::remove_rows(std::span<const std::uint8_t> keep) {
    const std::size_t n = size();
    if (keep.size() != n) throw std::invalid_argument("keep mask length differs from the row count");
    std::size_t kept = 0;
    std::size_t write = 0;  // next free component slot
    for (std::size_t r = 0; r < n; ++r) {
        if (!keep[r]) continue;
        const std::size_t start = row_start(r);
        const std::size_t len = ends_[r] - start;
        if (write != start && len != 0) {
            std::memmove(data_.data() + write, data_.data() + start, len * sizeof(double));
            std::memmove(codes_.data() + write, codes_.data() + start, len);
        }
        write += len;
        ends_[kept] = write;
        norms_[kept] = norms_[r];
        row_codes_[kept] = row_codes_[r];
        ++kept;
    }
    data_.truncate(write);
    codes_.truncate(write);
    ends_.truncate(kept);
    norms_.truncate(kept);
    row_codes_.truncate(kept);
    release_slack(data_);
    release_slack(codes_);
    release_slack(ends_);
    release_slack(norms_);
    release_slack(row_codes_);
    recompute_uniform_length();
    return n - kept;
}

void VectorIndex::clear() noexcept {
    data_ = ComponentBuffer();
    codes_ = ReallocBuffer<std::int8_t>();
    ends_ = ReallocBuffer<std::size_t>();
    norms_ = ReallocBuffer<double>();
    row_codes_ = ReallocBuffer<RowCode>();
    uniform_length_ = kMixed;
}

std::vector<Scored> VectorIndex::rank_exact(std::span<const double> query, double query_norm, std::size_t keep,
                                            const std::size_t* rows, std::size_t count) const {
    std::vector<Scored> scored(count);
    const Kernels& k = kernels();
    const ScoreJob job{data_.data(), ends_.data(), norms_.data(), query.data(), query.size(),
                       query_norm, rows, scored.data()};

    const std::size_t avg_len = size() ? components() / size() : 0;
    const std::size_t work = count * std::max<std::size_t>(avg_len, 1);
    const unsigned threads = work >= kParallelMinComponents ? max_threads() : 1;
    if (threads <= 1) {
        k.score_range(job, 0, count);
    } else {
        // A few tasks per thread even out rows of unequal length and busy cores.
        std::size_t tasks = std::min<std::size_t>(std::size_t{threads} * 4,
                                                  std::max<std::size_t>(work / kTaskMinComponents, 1));
        tasks = std::min(tasks, count);
        auto run = [&](std::size_t t) {
            k.score_range(job, count * t / tasks, count * (t + 1) / tasks);
        };
        parallel_for(tasks, run);
    }
    keep_best(scored, keep);
    return scored;
}

std::vector<Scored> VectorIndex::rank(std::span<const double> query, TopK top_k, const std::size_t* rows,
                                      std::size_t count, Scoring scoring, SearchStats* stats) const {
    SearchStats local;
    SearchStats& st = stats ? *stats : local;
    st = SearchStats{};
    const std::size_t keep = slice_stop(count, top_k);
    if (keep == 0) return {};
    const std::size_t n = query.size();
    const double query_norm = norm_of(query.data(), n);

    // The screen applies when every row is as long as the query (so the dot covers whole
    // vectors), the query is short enough for exact int32 sums and its norm is in range, and
    // few enough rows are wanted for the screen to drop most of them.
    const double query_top = max_abs_finite(query.data(), n);
    const bool screen = scoring == Scoring::automatic && n == uniform_length_ && n <= kMaxScreenLength &&
                        keep <= count / 8 && norm_in_bound_range(query_norm) && query_top > 0.0;
    if (!screen) {
        st.rescored = count;
        return rank_exact(query, query_norm, keep, rows, count);
    }

    // The query's int16 codes b (q = t b + p) and rho >= |p| / |q|.
    alignas(32) std::int16_t query_codes[kMaxScreenLength];
    const auto [t, rho] = quantise(query.data(), n, query_top, query_norm, 32767.0, query_codes);
    // |cos - a| <= eps (1 + rho) + rho in real arithmetic; delta covers the rounding of the
    // exact score, of a and of the bounds.
    const double delta = 8.0 * static_cast<double>(n + 16) * std::ldexp(1.0, -53);
    const ScanJob job{codes_.data(), row_codes_.data(), rows, n, query_codes, t / query_norm, 1.0 + rho,
                      rho + delta, keep};

    const Kernels& k = kernels();
    const std::size_t bytes = count * std::max<std::size_t>(n, 1);
    const unsigned threads = static_cast<unsigned>(
        std::clamp<std::size_t>(bytes / kScanBytesPerThread, 1, std::max(1u, max_threads())));
    std::vector<ScanTask> tasks(threads);
    if (threads == 1) {
        k.scan_range(job, tasks[0], 0, count);
    } else {
        auto run = [&](std::size_t t) { k.scan_range(job, tasks[t], count * t / threads, count * (t + 1) / threads); };
        parallel_for(threads, run);
    }

    // tau: the k-th best lower bound overall. Every row among the k best of each task is in
    // that task's heap, so the union of the heaps holds the k best overall.
    std::vector<double> lowers;
    for (const ScanTask& task : tasks) lowers.insert(lowers.end(), task.best_lower.begin(), task.best_lower.end());
    double tau = -std::numeric_limits<double>::infinity();
    if (lowers.size() >= keep) {
        std::nth_element(lowers.begin(), lowers.begin() + static_cast<std::ptrdiff_t>(keep - 1), lowers.end(),
                         std::greater<double>());
        tau = lowers[keep - 1];
    }
    // A row whose upper bound is below tau has k rows that score strictly higher: it is outside
    // the top k under any tie rule. The rest get the exact score. Tasks cover increasing row
    // ranges, so the candidates stay in row order.
    std::vector<std::size_t> candidates;
    for (const ScanTask& task : tasks)
        for (const auto& [row, upper] : task.candidates)
            if (!(upper < tau)) candidates.push_back(row);
    st.screened = true;
    st.rescored = candidates.size();
    return rank_exact(query, query_norm, keep, candidates.data(), candidates.size());
}

std::vector<Scored> VectorIndex::search(std::span<const double> query, TopK top_k, Scoring scoring,
                                        SearchStats* stats) const {
    return rank(query, top_k, nullptr, size(), scoring, stats);
}

std::vector<Scored> VectorIndex::search_rows(std::span<const double> query, TopK top_k,
                                             std::span<const std::size_t> rows, Scoring scoring,
                                             SearchStats* stats) const {
    const std::size_t n = size();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] >= n) throw std::invalid_argument("candidate row out of range");
        if (i && rows[i] <= rows[i - 1])
            throw std::invalid_argument("candidate rows must be strictly increasing");
    }
    return rank(query, top_k, rows.data(), rows.size(), scoring, stats);
}

std::vector<Scored> VectorIndex::search_mask(std::span<const double> query, TopK top_k,
                                             std::span<const std::uint8_t> mask, Scoring scoring,
                                             SearchStats* stats) const {
    if (mask.size() != size()) throw std::invalid_argument("candidate mask length differs from the row count");
    std::vector<std::size_t> rows;
    rows.reserve(static_cast<std::size_t>(std::count_if(mask.begin(), mask.end(),
                                                        [](std::uint8_t m) { return m != 0; })));
    for (std::size_t r = 0; r < mask.size(); ++r)
        if (mask[r]) rows.push_back(r);
    return rank(query, top_k, rows.data(), rows.size(), scoring, stats);
}

}  // namespace quenlo::native

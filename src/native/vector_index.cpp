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
};

Kernels pick_kernels() noexcept {
    const Kernels generic{"generic", dot_generic, score_range_generic};
    const char* forced = std::getenv("QUENLO_NATIVE_SIMD");
    if (forced != nullptr && std::strcmp(forced, "generic") == 0) return generic;
#ifdef QUENLO_X86_DISPATCH
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        return Kernels{"avx2-fma", dot_avx2, score_range_avx2};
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

// Growth by an eighth keeps reserved memory close to what is stored (the store's memory
// budget) while appends stay amortised O(1).
template <class Buffer>
void reserve_for(Buffer& v, std::size_t extra) {
    const std::size_t need = v.size() + extra;
    if (need <= v.capacity()) return;
    v.reserve(std::max(need, v.capacity() + v.capacity() / 8));
}

template <class Buffer>
void release_slack(Buffer& v) noexcept {
    if (v.capacity() > v.size() + v.size() / 8 + 64) {
        try {
            v.shrink_to_fit();
        } catch (...) {
            // Keeping the larger buffer is harmless.
        }
    }
}

}  // namespace

ComponentBuffer::ComponentBuffer(const ComponentBuffer& other) {
    reserve(other.size_);
    append(other.data_, other.size_);
}

ComponentBuffer::ComponentBuffer(ComponentBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ComponentBuffer& ComponentBuffer::operator=(ComponentBuffer other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
}

ComponentBuffer::~ComponentBuffer() { std::free(data_); }

void ComponentBuffer::reserve(std::size_t n) {
    if (n <= capacity_) return;
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(double)) throw std::bad_alloc();
    void* grown = std::realloc(data_, n * sizeof(double));
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<double*>(grown);
    capacity_ = n;
}

void ComponentBuffer::append(const double* src, std::size_t n) {
    if (n == 0) return;
    if (n > capacity_ - size_) reserve(std::max(size_ + n, capacity_ + capacity_ / 8));
    std::memcpy(data_ + size_, src, n * sizeof(double));
    size_ += n;
}

void ComponentBuffer::truncate(std::size_t n) noexcept { size_ = std::min(size_, n); }

void ComponentBuffer::shrink_to_fit() noexcept {
    if (size_ == capacity_) return;
    if (size_ == 0) {
        std::free(data_);
        data_ = nullptr;
        capacity_ = 0;
        return;
    }
    if (void* shrunk = std::realloc(data_, size_ * sizeof(double))) {
        data_ = static_cast<double*>(shrunk);
        capacity_ = size_;
    }
}

const char* simd_path() noexcept { return kernels().name; }

double cosine(std::span<const double> a, std::span<const double> b) noexcept {
    const Kernels& k = kernels();
    const double dot = k.dot(a.data(), b.data(), std::min(a.size(), b.size()));
    return finish_cosine(dot, norm_of(a.data(), a.size()), norm_of(b.data(), b.size()));
}

std::size_t VectorIndex::memory_bytes() const noexcept {
    return data_.capacity() * sizeof(double) + ends_.capacity() * sizeof(std::size_t) +
           norms_.capacity() * sizeof(double);
}

void VectorIndex::grow_for(std::size_t rows, std::size_t components) {
    // Reserve everything before changing anything: an allocation failure leaves the
    // index exactly as it was.
    reserve_for(data_, components);
    reserve_for(ends_, rows);
    reserve_for(norms_, rows);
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
    std::size_t pos = 0;
    for (std::size_t len : lengths) {
        const double* src = components.data() + pos;
        data_.append(src, len);
        ends_.push_back(data_.size());
        norms_.push_back(norm_of(src, len));
        pos += len;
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
        if (write != start && len != 0)
            std::memmove(data_.data() + write, data_.data() + start, len * sizeof(double));
        write += len;
        ends_[kept] = write;
        norms_[kept] = norms_[r];
        ++kept;
    }
    data_.truncate(write);
    ends_.resize(kept);
    norms_.resize(kept);
    release_slack(data_);
    release_slack(ends_);
    release_slack(norms_);
    return n - kept;
}

void VectorIndex::clear() noexcept {
    // `v = {}` would pick the initializer-list assignment, which keeps the capacity.
    data_ = ComponentBuffer();
    ends_ = std::vector<std::size_t>();
    norms_ = std::vector<double>();
}

std::vector<Scored> VectorIndex::rank(std::span<const double> query, TopK top_k,
                                      const std::size_t* rows, std::size_t count) const {
    const std::size_t keep = slice_stop(count, top_k);
    if (keep == 0) return {};
    std::vector<Scored> scored(count);
    const Kernels& k = kernels();
    const ScoreJob job{data_.data(), ends_.data(), norms_.data(), query.data(), query.size(),
                       norm_of(query.data(), query.size()), rows, scored.data()};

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

std::vector<Scored> VectorIndex::search(std::span<const double> query, TopK top_k) const {
    return rank(query, top_k, nullptr, size());
}

std::vector<Scored> VectorIndex::search_rows(std::span<const double> query, TopK top_k,
                                             std::span<const std::size_t> rows) const {
    const std::size_t n = size();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] >= n) throw std::invalid_argument("candidate row out of range");
        if (i && rows[i] <= rows[i - 1])
            throw std::invalid_argument("candidate rows must be strictly increasing");
    }
    return rank(query, top_k, rows.data(), rows.size());
}

std::vector<Scored> VectorIndex::search_mask(std::span<const double> query, TopK top_k,
                                             std::span<const std::uint8_t> mask) const {
    if (mask.size() != size()) throw std::invalid_argument("candidate mask length differs from the row count");
    std::vector<std::size_t> rows;
    rows.reserve(static_cast<std::size_t>(std::count_if(mask.begin(), mask.end(),
                                                        [](std::uint8_t m) { return m != 0; })));
    for (std::size_t r = 0; r < mask.size(); ++r)
        if (mask[r]) rows.push_back(r);
    return rank(query, top_k, rows.data(), rows.size());
}

}  // namespace quenlo::native

// Native storage and brute-force cosine search for the in-process vector store.
//
// The store keeps its Python objects (chunks, metadata) beside a VectorIndex: row i of
// the index is the embedding of the i-th stored chunk. Embeddings are copied once, when
// added, into one contiguous float64 array, and each row's norm is computed at that
// moment, so a search never touches Python.
//
// Beside each row the index keeps an int8 copy of it and a proven bound on that copy's error.
// A search first scores every row from the int8 copies (an eighth of the bytes, integer
// arithmetic), which bounds each exact score from below and above; only rows whose upper bound
// reaches the k-th best lower bound can be in the top k, and only those get the exact float64
// score. Results, scores included, are bit for bit those of scoring every row exactly.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "ranking.hpp"

namespace quenlo::native {

// Cosine similarity with the store's rules: the dot product covers the leading
// components the two vectors share, each norm covers its whole vector, and a vector
// whose norm is 0 (all zeros, or empty) scores 0.0 against anything. NaN components give
// NaN, and infinities whatever IEEE arithmetic makes of them; nothing throws.
double cosine(std::span<const double> a, std::span<const double> b) noexcept;

// Name of the arithmetic path chosen for this CPU ("avx2-fma" or "generic"). Setting the
// environment variable QUENLO_NATIVE_SIMD=generic before first use forces the portable
// path. Scores from the two paths agree up to rounding; within one process every score
// comes from the same path, so equal vectors always score exactly equal.
const char* simd_path() noexcept;

// Growable storage of trivially copyable values that grows with realloc. Large blocks live in
// their own mappings, which the C library grows by remapping pages instead of copying them, so
// appending to a big index does not briefly hold the old and the new array at once (a std::vector
// would, doubling the peak memory of a store at each growth step). A failed growth leaves the
// contents intact.
template <class T>
class ReallocBuffer {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    ReallocBuffer() = default;
    ReallocBuffer(const ReallocBuffer& other) {
        reserve(other.size_);
        append(other.data_, other.size_);
    }
    ReallocBuffer(ReallocBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    ReallocBuffer& operator=(ReallocBuffer other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        return *this;
    }
    ~ReallocBuffer() { std::free(data_); }

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }

    // std::bad_alloc, contents unchanged, on failure.
    void reserve(std::size_t n) {
        if (n <= capacity_) return;
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        void* grown = std::realloc(static_cast<void*>(data_), n * sizeof(T));
        if (grown == nullptr) throw std::bad_alloc();
        data_ = static_cast<T*>(grown);
        capacity_ = n;
    }
    // The capacity a buffer holding `n` values grows to: a small step, so that what is reserved
    // stays close to what is stored (the store's memory budget), still geometric so that appends
    // stay amortised O(1).
    std::size_t grown_capacity(std::size_t n) const noexcept {
        return std::max(n, capacity_ + capacity_ / kGrowthDivisor);
    }
    // reserve(size() + n) first to avoid growth here.
    void append(const T* src, std::size_t n) {
        if (n == 0) return;
        if (n > capacity_ - size_) reserve(grown_capacity(size_ + n));
        std::memcpy(static_cast<void*>(data_ + size_), src, n * sizeof(T));
        size_ += n;
    }
    void push_back(const T& value) { append(&value, 1); }
    // Makes the size n (<= capacity()); values past the old size are left for the caller to write.
    void set_size(std::size_t n) noexcept { size_ = n; }
    void truncate(std::size_t n) noexcept { size_ = std::min(size_, n); }
    // Keeps the larger block if shrinking fails.
    void shrink_to_fit() noexcept {
        if (size_ == capacity_) return;
        if (size_ == 0) {
            std::free(data_);
            data_ = nullptr;
            capacity_ = 0;
            return;
        }
        if (void* shrunk = std::realloc(static_cast<void*>(data_), size_ * sizeof(T))) {
            data_ = static_cast<T*>(shrunk);
            capacity_ = size_;
        }
    }

    // Growth steps add capacity / kGrowthDivisor.
    static constexpr std::size_t kGrowthDivisor = 32;

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

using ComponentBuffer = ReallocBuffer<double>;

// How a search scores. `automatic` screens the rows with their int8 codes first and computes the
// exact score only for rows that can reach the top; `exact` computes it for every row. Both give
// the same result bit for bit; `exact` is there to check that and to measure the difference.
enum class Scoring { automatic, exact };

// What a search did, for tests and benchmarks.
struct SearchStats {
    bool screened = false;  // the int8 screen ran (otherwise every row was scored exactly)
    std::size_t rescored = 0;  // rows whose exact score was computed
};

// The int8 summary of one stored row x (norm N): the codes c (stored beside the components)
// approximate x / s with s = max|x_i| / 127, beta = s / N, and eps bounds |x - s c| / N from
// above. eps is +inf for rows the bound does not cover (non-finite values, extreme norms), which
// are always scored exactly.
struct RowCode {
    double beta;
    double eps;
};

class VectorIndex {
public:
    VectorIndex() = default;

    std::size_t size() const noexcept { return norms_.size(); }
    bool empty() const noexcept { return norms_.size() == 0; }
    std::size_t row_length(std::size_t row) const { return ends_[row] - row_start(row); }
    std::span<const double> row(std::size_t row) const {
        return {data_.data() + row_start(row), row_length(row)};
    }
    double row_norm(std::size_t row) const { return norms_[row]; }
    std::span<const std::int8_t> row_codes(std::size_t row) const {
        return {codes_.data() + row_start(row), row_length(row)};
    }
    RowCode row_code(std::size_t row) const { return row_codes_[row]; }
    // Components stored, summed over all rows.
    std::size_t components() const noexcept { return data_.size(); }
    // Bytes currently reserved by the storage (capacity, not size).
    std::size_t memory_bytes() const noexcept;

    // Appends one row (copied); rows may have any length, including 0.
    void append(std::span<const double> vector);
    // Appends lengths.size() rows whose components lie back to back in `components`.
    // Throws std::invalid_argument, adding nothing, when the lengths do not add up to
    // components.size(). Either every row is added or (on allocation failure) none.
    void append_batch(std::span<const double> components, std::span<const std::size_t> lengths);

    // Keeps row i exactly when keep[i] != 0, preserving order, and compacts the storage in
    // place. keep.size() must equal size() (std::invalid_argument otherwise, nothing
    // removed). Returns the number of rows removed. Never fails after validation.
    std::size_t remove_rows(std::span<const std::uint8_t> keep);

    void clear() noexcept;

    // Ranks rows against `query` by cosine(query, row): highest score first, equal scores
    // by row (earlier added first), NaN scores after all numbers (by row), cut by
    // slice_stop(count, top_k). Each result's index is the row number.
    std::vector<Scored> search(std::span<const double> query, TopK top_k, Scoring scoring = Scoring::automatic,
                               SearchStats* stats = nullptr) const;
    // The same over the given rows only, which must be strictly increasing and in range
    // (std::invalid_argument otherwise). Use it for rows that passed a metadata filter.
    std::vector<Scored> search_rows(std::span<const double> query, TopK top_k, std::span<const std::size_t> rows,
                                    Scoring scoring = Scoring::automatic, SearchStats* stats = nullptr) const;
    // The same over the rows whose mask byte is non-zero; mask.size() must equal size().
    std::vector<Scored> search_mask(std::span<const double> query, TopK top_k, std::span<const std::uint8_t> mask,
                                    Scoring scoring = Scoring::automatic, SearchStats* stats = nullptr) const;

private:
    std::vector<Scored> rank(std::span<const double> query, TopK top_k, const std::size_t* rows, std::size_t count,
                             Scoring scoring, SearchStats* stats) const;
    std::vector<Scored> rank_exact(std::span<const double> query, double query_norm, std::size_t keep,
                                   const std::size_t* rows, std::size_t count) const;
    void grow_for(std::size_t rows, std::size_t components);
    std::size_t row_start(std::size_t row) const { return row ? ends_[row - 1] : 0; }
    void recompute_uniform_length() noexcept;

    // Row i is data_[row_start(i), ends_[i]). Storing ends rather than starts keeps an
    // empty (or moved-from) index valid without a leading sentinel. codes_ has the same layout.
    ComponentBuffer data_;
    ReallocBuffer<std::int8_t> codes_;
    ReallocBuffer<std::size_t> ends_;
    ReallocBuffer<double> norms_;  // Euclidean norm of each whole row
    ReallocBuffer<RowCode> row_codes_;
    // The length every row has, or kMixed when lengths differ (or there are no rows): the int8
    // screen needs row r at codes_[r * length].
    static constexpr std::size_t kMixed = static_cast<std::size_t>(-1);
    std::size_t uniform_length_ = kMixed;
};

}  // namespace quenlo::native

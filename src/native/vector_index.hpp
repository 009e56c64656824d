// Native storage and brute-force cosine search for the in-process vector store.
//
// The store keeps its Python objects (chunks, metadata) beside a VectorIndex: row i of
// the index is the embedding of the i-th stored chunk. Embeddings are copied once, when
// added, into one contiguous float64 array, and each row's norm is computed at that
// moment, so a search reads every component exactly once and never touches Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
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

// Growable storage of doubles that grows with realloc. Large blocks live in their own mappings,
// which the C library grows by remapping pages instead of copying them, so appending to a big
// index does not briefly hold the old and the new array at once (a std::vector would, doubling
// the peak memory of a store at each growth step). A failed growth leaves the contents intact.
class ComponentBuffer {
public:
    ComponentBuffer() = default;
    ComponentBuffer(const ComponentBuffer& other);
    ComponentBuffer(ComponentBuffer&& other) noexcept;
    ComponentBuffer& operator=(ComponentBuffer other) noexcept;
    ~ComponentBuffer();

    double* data() noexcept { return data_; }
    const double* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }

    void reserve(std::size_t n);                      // std::bad_alloc, contents unchanged, on failure
    void append(const double* src, std::size_t n);    // reserve(size() + n) first to avoid growth here
    void truncate(std::size_t n) noexcept;            // n <= size()
    void shrink_to_fit() noexcept;                    // keeps the larger block if shrinking fails

private:
    double* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

class VectorIndex {
public:
    VectorIndex() = default;

    std::size_t size() const noexcept { return norms_.size(); }
    bool empty() const noexcept { return norms_.empty(); }
    std::size_t row_length(std::size_t row) const { return ends_[row] - row_start(row); }
    std::span<const double> row(std::size_t row) const {
        return {data_.data() + row_start(row), row_length(row)};
    }
    double row_norm(std::size_t row) const { return norms_[row]; }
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
    std::vector<Scored> search(std::span<const double> query, TopK top_k) const;
    // The same over the given rows only, which must be strictly increasing and in range
    // (std::invalid_argument otherwise). Use it for rows that passed a metadata filter.
    std::vector<Scored> search_rows(std::span<const double> query, TopK top_k,
                                    std::span<const std::size_t> rows) const;
    // The same over the rows whose mask byte is non-zero; mask.size() must equal size().
    std::vector<Scored> search_mask(std::span<const double> query, TopK top_k,
                                    std::span<const std::uint8_t> mask) const;

private:
    std::vector<Scored> rank(std::span<const double> query, TopK top_k, const std::size_t* rows,
                             std::size_t count) const;
    void grow_for(std::size_t rows, std::size_t components);
    std::size_t row_start(std::size_t row) const { return row ? ends_[row - 1] : 0; }

    // Row i is data_[row_start(i), ends_[i]). Storing ends rather than starts keeps an
    // empty (or moved-from) index valid without a leading sentinel.
    ComponentBuffer data_;
    std::vector<std::size_t> ends_;
    std::vector<double> norms_;  // Euclidean norm of each whole row
};

}  // namespace quenlo::native

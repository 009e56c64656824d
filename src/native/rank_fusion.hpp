// Reciprocal rank fusion of several ranked lists of keys.
//
// Each occurrence of a key at position `rank` (from 0) in a list adds 1.0 / (k + rank + 1)
// to that key's fused score. Contributions are added in walk order (lists in order, each
// front to back) starting from 0.0, so the float sums are the ones a sequential loop
// produces. Keys are ranked by fused score, highest first; equal scores keep the order in
// which their keys were first seen; NaN scores (only a NaN k produces them) come last.
//
// The caller maps its own item identities to int64 keys (any values) and keeps, per
// key, the item seen last: `last_position` says where that occurrence is.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ranking.hpp"

namespace quenlo::native {

struct FusedKey {
    std::int64_t key;
    double score;
    // Index, in the flattened keys, of the key's last occurrence.
    std::size_t last_position;
};

// `keys` holds all lists back to back; `list_lengths` gives each list's length, in order
// (empty lists allowed). std::invalid_argument if the lengths do not add up to
// keys.size(). The result is cut by slice_stop(distinct keys, top_k).
//
// With an integer k, k + rank + 1 is formed exactly and then converted to double (as
// host integers are); with a floating k it is (k + rank) + 1.0 in doubles (as host
// floats are). Either way a zero denominator throws division_by_zero, at the first
// occurrence that meets it.
std::vector<FusedKey> reciprocal_rank_fusion(std::span<const std::int64_t> keys,
                                             std::span<const std::size_t> list_lengths,
                                             std::int64_t k, TopK top_k);
std::vector<FusedKey> reciprocal_rank_fusion_float_k(std::span<const std::int64_t> keys,
                                                     std::span<const std::size_t> list_lengths,
                                                     double k, TopK top_k);

// Convenience for callers (and tests) holding separate lists; an integral k takes the
// exact-integer rule, a floating k the float rule.
template <class K>
    requires std::integral<K> || std::floating_point<K>
std::vector<FusedKey> reciprocal_rank_fusion(const std::vector<std::vector<std::int64_t>>& lists, K k,
                                             TopK top_k) {
    std::vector<std::int64_t> flat;
    std::vector<std::size_t> lengths;
    lengths.reserve(lists.size());
    for (const auto& list : lists) {
        flat.insert(flat.end(), list.begin(), list.end());
        lengths.push_back(list.size());
    }
    if constexpr (std::floating_point<K>)
        return reciprocal_rank_fusion_float_k(flat, lengths, static_cast<double>(k), top_k);
    else
        return reciprocal_rank_fusion(flat, lengths, static_cast<std::int64_t>(k), top_k);
}

}  // namespace quenlo::native

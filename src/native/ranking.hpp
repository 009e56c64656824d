// Ordering and cutting of scored results, shared by the vector index and rank fusion.
//
// Every ranked result list in quenlo follows the same contract: best score first, equal
// scores in the order the items were produced (their index), scores that are not numbers
// after all numeric ones, and the length cut with the host language's prefix-slice rule
// (`items[:top_k]`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace quenlo::native {

// How many leading entries to keep. std::nullopt keeps everything; 0 keeps nothing; a
// negative value -n keeps all but the last n. Callers holding an unbounded integer
// saturate it to the int64 range first: the outcome is the same for any value beyond
// the number of items.
using TopK = std::optional<std::int64_t>;

// Raised where the host would raise its division-by-zero error, so the binding can
// translate it to that exception type (message "float division by zero").
class division_by_zero : public std::domain_error {
public:
    division_by_zero() : std::domain_error("float division by zero") {}
};

// Number of entries kept from a list of n items by the prefix slice `[:top_k]`.
std::size_t slice_stop(std::size_t n, TopK top_k) noexcept;

struct Scored {
    double score;
    std::size_t index;  // production order; breaks ties
};

// Strict total order used for every ranking: higher score first, any NaN after every
// number, then lower index first. Because no two items share an index this is total,
// so an unstable sort or partial selection under it yields the stable-sort result.
inline bool ranks_before(const Scored& a, const Scored& b) noexcept {
    if (a.score > b.score) return true;
    if (a.score < b.score) return false;
    const bool a_nan = a.score != a.score;
    const bool b_nan = b.score != b.score;
    if (a_nan != b_nan) return b_nan;
    return a.index < b.index;
}

// Reorders `items` so that its first `keep` entries are the best ones in ranking order,
// then drops the rest. Cost O(n log keep) for a small cut, O(n log n) at worst.
void keep_best(std::vector<Scored>& items, std::size_t keep);

}  // namespace quenlo::native

#include "ranking.hpp"

#include <algorithm>

namespace quenlo::native {

std::size_t slice_stop(std::size_t n, TopK top_k) noexcept {
    if (!top_k) return n;
    const std::int64_t k = *top_k;
    if (k >= 0) return static_cast<std::uint64_t>(k) < n ? static_cast<std::size_t>(k) : n;
    // -n drops n entries from the end; -k cannot overflow as an unsigned magnitude.
    const std::uint64_t drop = static_cast<std::uint64_t>(-(k + 1)) + 1;
    return drop >= n ? 0 : n - static_cast<std::size_t>(drop);
}

void keep_best(std::vector<Scored>& items, std::size_t keep) {
    const std::size_t n = items.size();
    if (keep >= n) {
        std::sort(items.begin(), items.end(), ranks_before);
        return;
    }
    if (keep == 0) {
        items.clear();
        return;
    }
    const auto cut = items.begin() + static_cast<std::ptrdiff_t>(keep);
    if (keep <= n / 8) {
        // Heap of the current best: most items lose a single comparison with its top.
        std::partial_sort(items.begin(), cut, items.end(), ranks_before);
    } else {
        std::nth_element(items.begin(), cut, items.end(), ranks_before);
        std::sort(items.begin(), cut, ranks_before);
    }
    items.erase(cut, items.end());
}

}  // namespace quenlo::native

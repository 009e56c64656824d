/*
 * Fuses ranked lists stored back to back by reciprocal rank. fuse checks that the list lengths add
 * up to the keys, then walks every occurrence once, lists in order and each front to back. For
 * each occurrence it asks a rank rule (IntegerK or FloatK) for the contribution and a SlotMap for
 * the key's slot in a FusedKey vector kept in first-seen order. Each slot number then becomes the
 * tie-breaking index of a Scored entry, so keep_best orders and cuts the result. The two public
 * functions differ only in the rule they pass.
 */
#include "rank_fusion.hpp"

#include <stdexcept>
#include <unordered_map>

namespace quenlo::native {
namespace {

// Wide enough to hold k + rank + 1 exactly for any int64 k and any rank below 2^64.
__extension__ typedef __int128 int128;

struct IntegerK {
    std::int64_t k;
    // Example: k = 60 at rank 0 gives 1/61; k = -1 at rank 0 gives a zero denominator, which
    // throws.
    double contribution(std::size_t rank) const {
        // k + rank + 1 can leave the int64 range for extreme k; 128 bits hold it exactly
        // and the conversion to double rounds once, like the host's int-to-float.
        const int128 den = static_cast<int128>(k) + static_cast<int128>(rank) + 1;
        if (den == 0) throw division_by_zero();
        return 1.0 / static_cast<double>(den);
    }
};

struct FloatK {
    double k;
    double contribution(std::size_t rank) const {
        // Example: k = 0.5 at rank 2 gives (0.5 + 2) + 1 = 3.5, so the contribution is 1 / 3.5.
        const double den = (k + static_cast<double>(rank)) + 1.0;
        if (den == 0.0) throw division_by_zero();
        return 1.0 / den;
    }
};

// Key -> slot in first-seen order. Callers usually number their ids 0, 1, 2, ... in the
// order they meet them, so a direct table serves small non-negative keys; anything else
// goes through a hash map.
class SlotMap {
public:
    explicit SlotMap(std::span<const std::int64_t> keys) {
        // The table is dense only if every key lies in [0, 4n + 64), so it never exceeds that many
        // slots. One key outside, such as -1 or 10^6 among three keys, sends every lookup to the
        // hash map.
        const std::uint64_t limit = 4 * static_cast<std::uint64_t>(keys.size()) + 64;
        dense_ = true;
        std::uint64_t max_key = 0;
        for (std::int64_t key : keys) {
            if (key < 0 || static_cast<std::uint64_t>(key) >= limit) {
                dense_ = false;
                break;
            }
            if (static_cast<std::uint64_t>(key) > max_key) max_key = static_cast<std::uint64_t>(key);
        }
        if (dense_)
            table_.assign(keys.empty() ? 0 : static_cast<std::size_t>(max_key) + 1, kNone);
        else
            map_.reserve(keys.size());
    }

    // Slot of `key`, or `fresh` after recording that the key now has that slot.
    std::size_t find_or_add(std::int64_t key, std::size_t fresh) {
        if (dense_) {
            // In range: the constructor saw every key fuse will look up, since both use the same
            // span.
            std::size_t& slot = table_[static_cast<std::size_t>(key)];
            if (slot == kNone) slot = fresh;
            return slot;
        }
        return map_.try_emplace(key, fresh).first->second;
    }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    bool dense_ = false;
    std::vector<std::size_t> table_;
    std::unordered_map<std::int64_t, std::size_t> map_;
};

template <class Rule>
std::vector<FusedKey> fuse(std::span<const std::int64_t> keys, std::span<const std::size_t> list_lengths,
                           Rule rule, TopK top_k) {
    std::size_t total = 0;
    for (std::size_t len : list_lengths) {
        // Comparing against the keys not yet claimed avoids overflowing total. For 5 keys and
        // lengths {3, 3}, the second list throws here.
        if (len > keys.size() - total) throw std::invalid_argument("list lengths exceed the keys given");
        total += len;
    }
    if (total != keys.size()) throw std::invalid_argument("list lengths do not add up to the keys given");

    SlotMap slots(keys);
    std::vector<FusedKey> fused;  // in first-seen order
    std::size_t pos = 0;
    for (std::size_t len : list_lengths) {
        for (std::size_t rank = 0; rank < len; ++rank, ++pos) {
            // Computed before the key is recorded, so a zero denominator throws at its first
            // occurrence.
            const double add = rule.contribution(rank);
            const std::size_t slot = slots.find_or_add(keys[pos], fused.size());
            // A slot equal to the current size can only be one just granted, since every existing
            // slot is smaller.
            if (slot == fused.size()) fused.push_back(FusedKey{keys[pos], 0.0, pos});
            FusedKey& entry = fused[slot];
            entry.score = entry.score + add;
            entry.last_position = pos;
        }
    }

    std::vector<Scored> order(fused.size());
    for (std::size_t i = 0; i < fused.size(); ++i) order[i] = Scored{fused[i].score, i};
    keep_best(order, slice_stop(order.size(), top_k));
    std::vector<FusedKey> out;
    out.reserve(order.size());
    for (const Scored& s : order) out.push_back(fused[s.index]);
    return out;
}

}  // namespace

std::vector<FusedKey> reciprocal_rank_fusion(std::span<const std::int64_t> keys,
                                             std::span<const std::size_t> list_lengths, std::int64_t k,
                                             TopK top_k) {
    return fuse(keys, list_lengths, IntegerK{k}, top_k);
}

std::vector<FusedKey> reciprocal_rank_fusion_float_k(std::span<const std::int64_t> keys,
                                                     std::span<const std::size_t> list_lengths, double k,
                                                     TopK top_k) {
    return fuse(keys, list_lengths, FloatK{k}, top_k);
}

}  // namespace quenlo::native

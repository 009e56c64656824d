// SHA-256 as FIPS 180-4 defines it: 64-byte blocks, big-endian words, the length in bits in the
// last 8 bytes of the padding. Blocks are compressed with the processor's SHA instructions where it
// has them (chosen at run time, about four times faster on long texts), else in portable C++;
// QUENLO_NATIVE_SIMD=generic in the environment forces the portable path.
#include "native/sha256.hpp"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define QUENLO_X86_DISPATCH 1
#endif

namespace quenlo::native {

namespace {

// One constant per round: added into t1 in compress_block, and four at a time into each message
// group of the SHA-extension path.
constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Every call here passes n between 2 and 25, so neither shift reaches 32 bits.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Compresses one 64-byte block into state in place. The block's 16 big-endian words are extended
// to a 64-word schedule and run through 64 rounds on working copies. The result is then added
// back, so successive calls chain block after block.
void compress_block(std::uint32_t state[8], const std::uint8_t* block) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = (std::uint32_t(block[4 * i]) << 24) | (std::uint32_t(block[4 * i + 1]) << 16) |
               (std::uint32_t(block[4 * i + 2]) << 8) | std::uint32_t(block[4 * i + 3]);
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

// A block count of zero does nothing, which digest_with relies on for inputs shorter than 64
// bytes.
void compress_portable(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
    for (; blocks; --blocks, data += 64) compress_block(state, data);
}

#ifdef QUENLO_X86_DISPATCH
// The SHA extensions keep the state as two lanes of words, ABEF and CDGH; each sha256rnds2 does
// two rounds, msg1/msg2 extend the message schedule four words at a time.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_sha_extensions(std::uint32_t state[8],
                                                                          const std::uint8_t* data,
                                                                          std::size_t blocks) {
    // Byte shuffle applied to each 16-byte load so that every 32-bit lane holds a big-endian
    // message word, as compress_block builds them with shifts.
    const __m128i byte_order = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0])), 0xB1);  // CDAB
    __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4])), 0x1B);  // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);                                                       // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);                                                            // CDGH
    for (; blocks; --blocks, data += 64) {
        const __m128i abef = state0, cdgh = state1;
        __m128i words[4];
#pragma GCC unroll 16
        // words is a ring of four groups of schedule words. current is this group's, previous the
        // one before, and next the slot of group - 3, which is overwritten with the words of group
        // + 1.
        for (int group = 0; group < 16; ++group) {  // rounds 4*group .. 4*group + 3
            __m128i& current = words[group % 4];
            __m128i& previous = words[(group + 3) % 4];
            __m128i& next = words[(group + 1) % 4];
            if (group < 4)
                current = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * group)), byte_order);
            __m128i message = _mm_add_epi32(current, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRound[4 * group])));
            // sha256rnds2 returns the new ABEF from the old CDGH and ABEF. After two rounds the
            // old ABEF is the new CDGH, so writing the first result to state1 and the second to
            // state0 leaves both in their roles after each group. The second call gets the
            // message's upper two words, moved down by the 0x0E shuffle.
            state1 = _mm_sha256rnds2_epu32(state1, state0, message);
            // Groups 4 to 15 are derived from earlier ones. next already holds msg1 of group - 3,
            // the align adds the words seven back, and msg2 adds the part drawn from this group's
            // words. Group + 1 must not pass 15, hence the bounds.
            if (group >= 3 && group <= 14) {  // the schedule's words 16..63
                next = _mm_add_epi32(next, _mm_alignr_epi8(current, previous, 4));
                next = _mm_sha256msg2_epu32(next, current);
            }
            message = _mm_shuffle_epi32(message, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, message);
            // msg1 prepares previous to seed the group four later, so it is needed only while that
            // group is at most 15 and previous exists.
            if (group >= 1 && group <= 12) previous = _mm_sha256msg1_epu32(previous, current);
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }
    // Turns the ABEF and CDGH lanes back into state's word order before storing.
    tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

// True only when CPUID reports SSSE3, SSE4.1 and the SHA extensions, the three targets
// compress_sha_extensions is built for. A CPU without leaf 7 gives false.
bool has_sha_extensions() noexcept {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & (1u << 29));
}
#endif

using Compress = void (*)(std::uint32_t*, const std::uint8_t*, std::size_t);

Compress pick_compress() noexcept {
    const char* forced = std::getenv("QUENLO_NATIVE_SIMD");
    // Only the exact text generic forces the portable path; any other value falls through to
    // detection.
    if (forced != nullptr && std::strcmp(forced, "generic") == 0) return compress_portable;
#ifdef QUENLO_X86_DISPATCH
    if (has_sha_extensions()) return compress_sha_extensions;
#endif
    return compress_portable;
}

// Chosen at the first digest (no Python is involved, so the static's guard is harmless).
Compress compress_blocks() noexcept {
    // Initialized once, so the environment and the CPU are read at the first call, and later
    // changes to the variable have no effect.
    static const Compress chosen = pick_compress();
    return chosen;
}

}  // namespace

const char* sha256_kernel() noexcept {
    return compress_blocks() == compress_portable ? "portable" : "sha-extensions";
}

namespace {

std::array<std::uint8_t, kSha256DigestSize> digest_with(Compress compress, const void* data, std::size_t size) noexcept {
    std::uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Whole blocks are compressed straight from the input; only the remaining rest bytes are
    // copied.
    const std::size_t whole = size - size % 64;
    compress(state, bytes, whole / 64);

    // The tail, the 0x80 marker and the bit length: one block, or two when fewer than 9 bytes
    // of the first are left for the marker and the length.
    std::uint8_t tail[128] = {};
    const std::size_t rest = size - whole;
    if (rest) std::memcpy(tail, bytes + whole, rest);
    tail[rest] = 0x80;
    // Example: 55 tail bytes leave 9 for marker and length, so one block; 56 need a second block.
    // An empty input gives one block holding just the marker and the length.
    const std::size_t blocks = rest + 9 <= 64 ? 1 : 2;
    const std::uint64_t bits = static_cast<std::uint64_t>(size) * 8;
    // The bit length goes big-endian into the last 8 bytes of the last block. tail starts zeroed,
    // so every byte between the marker and the length is zero.
    for (int i = 0; i < 8; ++i) tail[blocks * 64 - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    compress(state, tail, blocks);

    std::array<std::uint8_t, kSha256DigestSize> digest{};
    // Each state word is written most significant byte first.
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<std::uint8_t>(state[i] >> (24 - 8 * j));
    return digest;
}

}  // namespace

std::array<std::uint8_t, kSha256DigestSize> sha256(const void* data, std::size_t size) noexcept {
    return digest_with(compress_blocks(), data, size);
}

std::array<std::uint8_t, kSha256DigestSize> sha256_portable(const void* data, std::size_t size) noexcept {
    // Skips the dispatch: always the portable compression, whatever the CPU or the environment
    // variable.
    return digest_with(compress_portable, data, size);
}

std::array<char, kSha256HexLength> sha256_hex(const void* data, std::size_t size) noexcept {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto digest = sha256(data, size);
    std::array<char, kSha256HexLength> text{};
    // Two lower-case hex characters per byte, high nibble first.
    for (std::size_t i = 0; i < digest.size(); ++i) {
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 15];
    }
    return text;
}

}  // namespace quenlo::native

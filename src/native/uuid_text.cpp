/*
 * Turns 16 random bytes into the 36-character text of a version-4 UUID: a local copy gets its
 * version and variant bits set, then each byte becomes two lower-case hex digits.
 */
#include "native/uuid_text.hpp"

namespace quenlo::native {

std::array<char, kUuidTextLength> uuid4_text(const unsigned char* random16) noexcept {
    unsigned char b[16];
    for (int i = 0; i < 16; ++i) b[i] = random16[i];
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::array<char, kUuidTextLength> out{};
    std::size_t o = 0;
    for (int i = 0; i < 16; ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, so 32 digits and 4 dashes give groups of
        // 8-4-4-4-12.
        if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
        out[o++] = hex[b[i] >> 4];
        out[o++] = hex[b[i] & 0x0F];
    }
    return out;
}

}  // namespace quenlo::native

// The canonical text of a random version-4 UUID, from 16 random bytes: what the standard
// library's uuid4() gives for the same bytes (version and variant bits set, lower-case
// hexadecimal in groups of 8-4-4-4-12).
#pragma once

#include <array>
#include <cstddef>

namespace quenlo::native {

constexpr std::size_t kUuidTextLength = 36;

std::array<char, kUuidTextLength> uuid4_text(const unsigned char* random16) noexcept;

}  // namespace quenlo::native

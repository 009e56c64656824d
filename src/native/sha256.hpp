// SHA-256 of a byte string, and its text as 64 lower-case hexadecimal characters (what the
// standard library's hashlib.sha256(data).hexdigest() gives for the same bytes). Used for cache
// keys, where a digest per looked-up text should cost no allocation and no call into Python.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quenlo::native {

constexpr std::size_t kSha256DigestSize = 32;
constexpr std::size_t kSha256HexLength = 64;

std::array<std::uint8_t, kSha256DigestSize> sha256(const void* data, std::size_t size) noexcept;
std::array<char, kSha256HexLength> sha256_hex(const void* data, std::size_t size) noexcept;

// The digest by the portable block function, whatever the processor has (for the tests).
std::array<std::uint8_t, kSha256DigestSize> sha256_portable(const void* data, std::size_t size) noexcept;

// Which block function sha256 runs: "sha-extensions" (the processor's SHA instructions) or "portable".
const char* sha256_kernel() noexcept;

}  // namespace quenlo::native

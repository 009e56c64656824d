/*
 * Checks the SHA-256 functions against known digests. sha256_hex is tested at lengths on each side
 * of the padding boundaries, and sha256's raw bytes must match the order of the hex text. sha256,
 * which the test names tie to the processor's SHA instructions, must agree with sha256_portable on
 * every length from 0 to 1100.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "harness.hpp"
#include "native/sha256.hpp"

using namespace quenlo::native;

namespace {
// Copies the hex result into a std::string so it can be compared with the expected text.
std::string hex_of(const std::string& bytes) {
    const auto text = sha256_hex(bytes.data(), bytes.size());
    return std::string(text.data(), text.size());
}
}  // namespace

// Digests from the standard library's hashlib.sha256(...).hexdigest(). The lengths straddle the
// padding's edges: 55 bytes still fit the marker and the length in one block, 56 need a second;
// 64 is one whole block with a padding block after it, 119/120 the same edge one block later.
TEST_CASE("sha256_hex matches the standard digests around every padding edge") {
    struct Row {
        std::string input;
        const char* expected;
    };
    // 768 bytes holding each of the 256 byte values three times, so that bytes above 0x7F also
    // pass through char.
    std::string all_bytes;
    for (int round = 0; round < 3; ++round)
        for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
    const std::vector<Row> rows = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
        {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {all_bytes, "f3a25aa93aa2fbba28d79260535bbd6a5eb0fc1c24a8b0f04e12b484c1dfe363"},
    };
    for (const Row& row : rows) {
        harness::Scope scope("length ", row.input.size());
        CHECK_EQ(hex_of(row.input), std::string(row.expected));
    }
}

TEST_CASE("sha256 gives the digest bytes that the hex text spells") {
    const std::string input = "abc";
    const auto digest = sha256(input.data(), input.size());
    // The raw digest is in the same order as the hex text: byte 0 is its first two digits and byte
    // 31 its last two.
    CHECK(digest[0] == 0xba);
    CHECK(digest[1] == 0x78);
    CHECK(digest[31] == 0xad);
}

TEST_CASE("the processor's SHA instructions and the portable path give the same digests") {
    // Logs which kernel sha256 picked, so a run shows whether two different paths were really
    // compared.
    std::printf("sha256 kernel: %s\n", sha256_kernel());
    std::string bytes;
    unsigned state = 12345;
    // Each length's input is the previous one plus one byte, so every length modulo 64 is reached
    // many times over several block counts.
    for (std::size_t length = 0; length <= 1100; ++length) {
        harness::Scope scope("length ", length);
        CHECK(sha256(bytes.data(), bytes.size()) == sha256_portable(bytes.data(), bytes.size()));
        state = state * 1103515245u + 12345u;
        // Takes the state's higher bits for the new byte.
        bytes.push_back(static_cast<char>(state >> 16));
    }
    const std::string million(1000000, 'a');
    const auto portable = sha256_portable(million.data(), million.size());
    // The portable path is checked alone against the first and last bytes of the million-'a'
    // digest in the table above.
    CHECK(portable[0] == 0xcd && portable[31] == 0xd0);
}

#include <string>

#include "harness.hpp"
#include "native/uuid_text.hpp"

using namespace quenlo::native;

TEST_CASE("uuid4_text sets the version and variant bits and formats 8-4-4-4-12") {
    struct Row {
        unsigned char fill;  // 0 means bytes 0..15
        const char* expected;
    };
    // The same bytes through the standard library's UUID(bytes=..., version=4).
    const Row rows[] = {
        {0, "00010203-0405-4607-8809-0a0b0c0d0e0f"},
        {0xff, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
    };
    for (const Row& row : rows) {
        unsigned char bytes[16];
        for (int i = 0; i < 16; ++i) bytes[i] = row.fill ? row.fill : static_cast<unsigned char>(i);
        const auto text = uuid4_text(bytes);
        CHECK(std::string(text.data(), text.size()) == row.expected);
        CHECK(bytes[6] == (row.fill ? 0xff : 6));  // the caller's bytes are left alone
    }
}

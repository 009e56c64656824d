/*
 * Tests how text is cut into overlapping windows [start, end). Windows start every size - overlap
 * units, and the last one is clipped to the length. text_windows and window_count must agree on
 * small and saturated inputs, and check_window_params must refuse bad sizes with fixed messages.
 * for_each_window must pass spans of 1, 2 and 4-byte units that point into the input. utf8_windows
 * counts windows in code points and maps each to the byte range that encodes it, including for
 * malformed bytes.
 */
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.hpp"
#include "native/text_windows.hpp"

using namespace quenlo::native;

namespace {

// Prints windows as half-open ranges when a CHECK_EQ on them fails.
std::ostream& operator<<(std::ostream& out, const std::vector<TextWindow>& ws) {
    for (const TextWindow& w : ws) out << "[" << w.start << "," << w.end << ")";
    return out;
}

std::ostream& operator<<(std::ostream& out, const std::vector<Utf8Window>& ws) {
    for (const Utf8Window& w : ws) out << "[" << w.start << "," << w.end << ") bytes [" << w.byte_start << "," << w.byte_end << ")";
    return out;
}

// Returns an empty string when the parameters are accepted, otherwise the exception's message.
std::string message_of(std::size_t size, std::size_t overlap) {
    try {
        check_window_params(size, overlap);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// UTF-8 encoding, to build byte inputs from code points.
std::vector<unsigned char> utf8(const std::u32string& text) {
    // Picks 1 to 4 bytes by code point range. For example, U+00E9 becomes 0xC0|(0xE9>>6) = 0xC3,
    // then 0x80|(0xE9&0x3F) = 0xA9.
    std::vector<unsigned char> out;
    for (char32_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<unsigned char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<unsigned char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<unsigned char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<unsigned char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<unsigned char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<unsigned char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<unsigned char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace

TEST_CASE("windows for representative lengths, sizes and overlaps") {
    using W = std::vector<TextWindow>;
    // For {25, 10, 3} the step is 7, so windows start at 0, 7, 14 and 21. [14, 24) stops short of
    // 25, so a fourth window is needed, and it is clipped to [21, 25).
    struct Row {
        std::size_t length, size, overlap;
        W expected;
    } rows[] = {
        {0, 10, 3, {}},
        {7, 10, 0, {{0, 7}}},
        {10, 10, 0, {{0, 10}}},
        {10, 10, 5, {{0, 10}}},  // no second window from offset 5
        {20, 10, 0, {{0, 10}, {10, 20}}},
        {25, 10, 3, {{0, 10}, {7, 17}, {14, 24}, {21, 25}}},
        {11, 4, 0, {{0, 4}, {4, 8}, {8, 11}}},
        {3, 1, 0, {{0, 1}, {1, 2}, {2, 3}}},
        {12, 10, 9, {{0, 10}, {1, 11}, {2, 12}}},
    };
    for (const Row& r : rows) {
        harness::Scope scope("length=", r.length, " size=", r.size, " overlap=", r.overlap);
        CHECK_EQ(text_windows(r.length, r.size, r.overlap), r.expected);
        CHECK_EQ(window_count(r.length, r.size, r.overlap), r.expected.size());
    }
}

TEST_CASE("window layout holds for every small length, size and overlap") {
    for (std::size_t size = 1; size <= 9; ++size) {
        for (std::size_t overlap = 0; overlap < size; ++overlap) {
            const std::size_t step = size - overlap;
            for (std::size_t length = 0; length <= 40; ++length) {
                harness::Scope scope("length=", length, " size=", size, " overlap=", overlap);
                const std::vector<TextWindow> ws = text_windows(length, size, overlap);
                const std::size_t expected_count =
                    length == 0 ? 0 : length <= size ? 1 : 1 + (length - size + step - 1) / step;
                REQUIRE(ws.size() == expected_count);
                REQUIRE(window_count(length, size, overlap) == expected_count);
                for (std::size_t k = 0; k < ws.size(); ++k) {
                    const bool last = k + 1 == ws.size();
                    CHECK_EQ(ws[k].start, k * step);
                    // Every window but the last is exactly size long, and the last runs to the end
                    // of the text.
                    CHECK_EQ(ws[k].end - ws[k].start, last ? length - ws[k].start : size);
                    CHECK_EQ(ws[k].end == length, last);  // only the last window touches the end
                    if (k > 0) {
                        // Consecutive windows share exactly overlap units, and each reaches
                        // further than the one before it.
                        CHECK_EQ(ws[k - 1].end - ws[k].start, overlap);  // shared characters
                        CHECK(ws[k].end > ws[k - 1].end);              // something new each time
                    }
                }
            }
        }
    }
}

TEST_CASE("invalid parameters are refused with the constructor's messages") {
    const std::string size_msg = "chunk_size must be > 0.";
    const std::string overlap_msg = "chunk_overlap must be >= 0 and < chunk_size.";
    CHECK_EQ(message_of(0, 0), size_msg);
    // With both values bad, only the size message appears.
    CHECK_EQ(message_of(0, 5), size_msg);  // size is checked first
    CHECK_EQ(message_of(10, 10), overlap_msg);
    CHECK_EQ(message_of(10, 11), overlap_msg);
    CHECK_EQ(message_of(10, 9), std::string());
    CHECK_THROWS_AS(text_windows(5, 3, 3), std::invalid_argument);
    // Parameters are checked even when the input is empty.
    CHECK_THROWS_AS(utf8_windows({}, 0, 0), std::invalid_argument);
}

TEST_CASE("saturated sizes give one window without overflow") {
    const std::size_t max = std::numeric_limits<std::size_t>::max();
    // A step of 1, but the length fits in one window, so no second window is made.
    CHECK_EQ(text_windows(1000, max, max - 1), (std::vector<TextWindow>{{0, 1000}}));
    CHECK_EQ(window_count(1000, max, max - 1), 1u);
    CHECK_EQ(text_windows(max, max, 0), (std::vector<TextWindow>{{0, max}}));
    // Near the top of the range the next start must not wrap around.
    CHECK_EQ(window_count(max, max - 1, 0), 2u);
    CHECK_EQ(text_windows(max, max - 1, 0), (std::vector<TextWindow>{{0, max - 1}, {max - 1, max}}));

    const std::u32string text = U"abcdef";
    for (std::size_t overlap : {std::size_t{0}, max - 1}) {
        std::vector<TextWindow> seen;
        for_each_window(std::span<const char32_t>(text.data(), text.size()), max, overlap,
                        [&](TextWindow w, std::span<const char32_t> s) {
                            seen.push_back(w);
                            CHECK_EQ(s.size(), text.size());
                        });
        CHECK_EQ(seen, (std::vector<TextWindow>{{0, 6}}));
    }
    // Three code points, each é taking 2 bytes, so one window covers bytes [0, 5).
    CHECK_EQ(utf8_windows(utf8(U"été"), max, max - 1), (std::vector<Utf8Window>{{0, 3, 0, 5}}));
}

TEST_CASE("code-unit windows cut Latin-1, UCS-2 and UCS-4 text at code points") {
    // Astral-plane characters are one UCS-4 unit each, never split.
    const std::u32string ucs4 = U"a\U0001F600b\U00010348\u00e9\u4e2dcd\U0001F9EAe";
    std::vector<std::u32string> pieces;
    for_each_window(std::span<const char32_t>(ucs4.data(), ucs4.size()), 4, 1,
                    [&](TextWindow w, std::span<const char32_t> s) {
                        CHECK_EQ(s.size(), w.end - w.start);
                        // The span points into the caller's text rather than at a copy.
                        CHECK(s.data() == ucs4.data() + w.start);
                        pieces.emplace_back(s.begin(), s.end());
                    });
    const std::vector<std::u32string> expected = {U"a\U0001F600b\U00010348", U"\U00010348\u00e9\u4e2dc",
                                                  U"cd\U0001F9EAe"};
    CHECK(pieces == expected);

    // One byte per character, so the windows are the plain text_windows over the byte count.
    const std::vector<std::uint8_t> latin1 = {'h', 'e', 0xE9, 'l', 'l', 0xF6, '!'};
    std::vector<TextWindow> seen;
    for_each_window(std::span<const std::uint8_t>(latin1), 3, 0,
                    [&](TextWindow w, std::span<const std::uint8_t>) { seen.push_back(w); });
    CHECK_EQ(seen, text_windows(latin1.size(), 3, 0));

    const std::vector<std::uint16_t> ucs2 = {0x4E2D, 0x6587, 0x00E9, 0x0041};
    std::vector<std::vector<std::uint16_t>> parts;
    for_each_window(std::span<const std::uint16_t>(ucs2), 2, 0,
                    [&](TextWindow, std::span<const std::uint16_t> s) { parts.emplace_back(s.begin(), s.end()); });
    CHECK(parts == (std::vector<std::vector<std::uint16_t>>{{0x4E2D, 0x6587}, {0x00E9, 0x0041}}));

    int calls = 0;
    // An empty span produces no windows and never calls the callback.
    for_each_window(std::span<const char32_t>(), 4, 0, [&](TextWindow, std::span<const char32_t>) { ++calls; });
    CHECK_EQ(calls, 0);
}

TEST_CASE("UTF-8 windows count code points and map to whole byte sequences") {
    // Ten code points outside ASCII (2, 3 and 4 bytes each), then a mixed text.
    const std::u32string texts[] = {
        U"\u00e9\u00e8\u4e2d\u6587\U0001F600\U0001F601\u00fc\u4e16\U00010348\u03a9",
        U"x\U0001F600y\u00e9z\u4e2d" U"abc\U0010FFFF",
        U"",
    };
    for (const std::u32string& text : texts) {
        const std::vector<unsigned char> bytes = utf8(text);
        // utf8_length counts code points, not bytes.
        CHECK_EQ(utf8_length(bytes), text.size());
        for (std::size_t size = 1; size <= 5; ++size) {
            for (std::size_t overlap = 0; overlap < size; ++overlap) {
                harness::Scope scope("code points=", text.size(), " size=", size, " overlap=", overlap);
                const std::vector<Utf8Window> ws = utf8_windows(bytes, size, overlap);
                const std::vector<TextWindow> cps = text_windows(text.size(), size, overlap);
                REQUIRE(ws.size() == cps.size());
                for (std::size_t k = 0; k < ws.size(); ++k) {
                    CHECK_EQ(ws[k].start, cps[k].start);
                    CHECK_EQ(ws[k].end, cps[k].end);
                    // Guards the slice below against reading outside the buffer.
                    REQUIRE(ws[k].byte_start <= ws[k].byte_end && ws[k].byte_end <= bytes.size());
                    // The byte range is exactly the encoding of the window's code points.
                    const std::vector<unsigned char> slice(bytes.begin() + ws[k].byte_start,
                                                           bytes.begin() + ws[k].byte_end);
                    CHECK(slice == utf8(text.substr(cps[k].start, cps[k].end - cps[k].start)));
                }
            }
        }
    }
    const std::u32string ten = texts[0];
    // Ten code points with size 4 and no overlap give [0,4), [4,8) and [8,10), so the last window
    // holds 2.
    const std::vector<Utf8Window> ws = utf8_windows(utf8(ten), 4, 0);
    REQUIRE(ws.size() == 3);
    CHECK_EQ(ws[0].end - ws[0].start, 4u);
    CHECK_EQ(ws[2].end - ws[2].start, 2u);
}

TEST_CASE("malformed UTF-8 stays within the buffer") {
    // Stray continuation bytes first, a truncated 4-byte sequence last.
    const std::vector<unsigned char> bytes = {0x80, 0xBF, 'a', 0xE4, 0xB8, 0xAD, 'b', 0xF0, 0x9F};
    // The two stray continuation bytes count as nothing. The truncated 0xF0 0x9F counts as a
    // single code point.
    CHECK_EQ(utf8_length(bytes), 4u);  // a, U+4E2D, b, and the truncated lead byte
    const std::vector<Utf8Window> ws = utf8_windows(bytes, 1, 0);
    REQUIRE(ws.size() == 4);
    // The first window skips the stray bytes and starts at 'a', byte 2. The second covers the
    // 3-byte sequence in bytes [3, 6).
    CHECK_EQ(ws[0].byte_start, 2u);
    CHECK_EQ(ws[1].byte_start, 3u);
    CHECK_EQ(ws[1].byte_end, 6u);
    // The truncated sequence's window is clipped to the buffer end instead of the 4 bytes its lead
    // byte announces.
    CHECK_EQ(ws[3].byte_end, bytes.size());
    const std::vector<unsigned char> only_continuations = {0x80, 0x80};
    // Continuation bytes alone hold no code points, so no window is made.
    CHECK(utf8_windows(only_continuations, 3, 0).empty());
}

// Window boundaries for the fixed-size character chunker.
//
// Window k starts at k * step (step = chunk_size - overlap) and ends chunk_size
// characters later or at the end of the text, whichever comes first; the first window
// that reaches the end of the text is the last one, so no trailing window lies wholly
// inside the previous window's overlap. Offsets count code points. An empty text has
// no window.
//
// Python stores a str as one code unit per code point (1, 2 or 4 bytes wide), so for such
// buffers code-point offsets are also unit offsets and the windows can be cut directly
// with for_each_window. For UTF-8 input, utf8_windows also reports byte offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quenlo::native {

struct TextWindow {
    std::size_t start;  // first code point, inclusive
    std::size_t end;    // one past the last code point
    bool operator==(const TextWindow&) const = default;
};

// Throws std::invalid_argument unless chunk_size > 0 and overlap < chunk_size. Callers
// with unbounded integers may saturate both to SIZE_MAX - 1 and SIZE_MAX: once
// chunk_size reaches the text length the result is one window whatever the overlap.
void check_window_params(std::size_t chunk_size, std::size_t overlap);

// Number of windows: 0 for an empty text, 1 when length <= chunk_size, otherwise
// 1 + ceil((length - chunk_size) / step).
std::size_t window_count(std::size_t length, std::size_t chunk_size, std::size_t overlap);

// All windows of a text of `length` code points, in order.
std::vector<TextWindow> text_windows(std::size_t length, std::size_t chunk_size, std::size_t overlap);

// Calls fn(TextWindow, std::span<const Unit>) for each window of `text`, in order, where
// every unit is one code point (Latin-1 bytes, UCS-2 or UCS-4 units). Builds no list, so
// a caller can create its substrings straight from the buffer. A callback that throws
// stops the walk.
template <class Unit, class Fn>
void for_each_window(std::span<const Unit> text, std::size_t chunk_size, std::size_t overlap, Fn&& fn) {
    check_window_params(chunk_size, overlap);
    const std::size_t n = text.size();
    const std::size_t step = chunk_size - overlap;
    std::size_t start = 0;
    while (start < n) {
        // chunk_size may exceed what fits after start; compare before adding.
        const std::size_t end = chunk_size >= n - start ? n : start + chunk_size;
        fn(TextWindow{start, end}, text.subspan(start, end - start));
        if (end == n) break;
        start += step;
    }
}

// Code points in a UTF-8 buffer: every byte that is not a continuation byte (10xxxxxx)
// starts one. Malformed input is counted by the same rule and never read out of bounds.
std::size_t utf8_length(std::span<const unsigned char> text) noexcept;

struct Utf8Window {
    std::size_t start;       // code-point offsets, as in TextWindow
    std::size_t end;
    std::size_t byte_start;  // matching byte offsets into the UTF-8 buffer
    std::size_t byte_end;
    bool operator==(const Utf8Window&) const = default;
};

// Windows of a UTF-8 text, counted in code points, with their byte ranges, computed in
// one pass over the bytes; no window cuts a multi-byte sequence.
std::vector<Utf8Window> utf8_windows(std::span<const unsigned char> text, std::size_t chunk_size,
                                     std::size_t overlap);

}  // namespace quenlo::native

#include "text_windows.hpp"

#include <stdexcept>

namespace quenlo::native {

void check_window_params(std::size_t chunk_size, std::size_t overlap) {
    if (chunk_size == 0) throw std::invalid_argument("chunk_size must be > 0.");
    if (overlap >= chunk_size) throw std::invalid_argument("chunk_overlap must be >= 0 and < chunk_size.");
}

std::size_t window_count(std::size_t length, std::size_t chunk_size, std::size_t overlap) {
    check_window_params(chunk_size, overlap);
    if (length == 0) return 0;
    if (length <= chunk_size) return 1;
    const std::size_t step = chunk_size - overlap;
    const std::size_t rest = length - chunk_size;
    return 1 + rest / step + (rest % step != 0);
}

std::vector<TextWindow> text_windows(std::size_t length, std::size_t chunk_size, std::size_t overlap) {
    std::vector<TextWindow> out;
    out.reserve(window_count(length, chunk_size, overlap));
    const std::size_t step = chunk_size - overlap;
    std::size_t start = 0;
    while (start < length) {
        const std::size_t end = chunk_size >= length - start ? length : start + chunk_size;
        out.push_back(TextWindow{start, end});
        if (end == length) break;
        start += step;
    }
    return out;
}

namespace {
inline bool starts_code_point(unsigned char byte) noexcept { return (byte & 0xC0u) != 0x80u; }
}  // namespace

std::size_t utf8_length(std::span<const unsigned char> text) noexcept {
    std::size_t count = 0;
    for (unsigned char byte : text) count += starts_code_point(byte);
    return count;
}

std::vector<Utf8Window> utf8_windows(std::span<const unsigned char> text, std::size_t chunk_size,
                                     std::size_t overlap) {
    const std::size_t length = utf8_length(text);
    const std::vector<TextWindow> windows = text_windows(length, chunk_size, overlap);
    std::vector<Utf8Window> out;
    out.reserve(windows.size());
    // Both the starts and the ends increase from window to window, so two cursors that
    // only move forward translate them to byte offsets in one pass each.
    struct Cursor {
        std::span<const unsigned char> text;
        std::size_t cp = 0;
        std::size_t byte = 0;
        // Byte offset of code point `target` (>= cp), or text.size() for the end.
        std::size_t seek(std::size_t target) noexcept {
            while (cp < target) {
                ++byte;
                while (byte < text.size() && !starts_code_point(text[byte])) ++byte;
                ++cp;
            }
            return byte;
        }
    };
    // A malformed buffer may open with continuation bytes; they belong to no code point
    // and stay before the first window.
    std::size_t lead = 0;
    while (lead < text.size() && !starts_code_point(text[lead])) ++lead;
    Cursor starts{text, 0, lead};
    Cursor ends{text, 0, lead};
    for (const TextWindow& w : windows) {
        const std::size_t byte_start = starts.seek(w.start);
        const std::size_t byte_end = ends.seek(w.end);  // the text's end maps to text.size()
        out.push_back(Utf8Window{w.start, w.end, byte_start, byte_end});
    }
    return out;
}

}  // namespace quenlo::native

#pragma once
// Reads a fuzz input as the numbers and texts a harness builds its case from;
// past the end it reads zeros and empty texts, so every input is a case.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

struct FuzzReader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint32_t take(int bytes) {
        std::uint32_t value = 0;
        for (int i = 0; i < bytes; ++i) value = value << 8 | (at < size ? data[at++] : 0);
        return value;
    }
    std::string text(std::size_t n) {
        n = std::min(n, size - at);
        std::string out(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return out;
    }
};

#pragma once
// The bytes the core tests write and compare: a fixed pseudo-random pattern per seed.
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace quendel::test {

inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> data(size);
    std::mt19937 random(seed);
    for (auto& b : data) b = static_cast<uint8_t>(random() >> 13);
    return data;
}

}  // namespace quendel::test

#include "core/Crc32.h"

#include <array>

namespace quendel {
namespace {

constexpr uint32_t kPolynomial = 0x04C10DB7u;

constexpr std::array<uint32_t, 256> MakeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t value = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 0x80000000u) ? (value << 1) ^ kPolynomial : value << 1;
        table[i] = value;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

uint32_t Crc32(const void* data, size_t len, uint32_t crc) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < len; ++i) crc = kTable[(crc >> 24) ^ bytes[i]] ^ (crc << 8);
    return crc;
}

}  // namespace quendel

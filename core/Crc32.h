#pragma once
// The system's 32-bit checksum: polynomial 0x04C10DB7, initial value 0, most significant bit
// first, no reflection, no final XOR. Check value of "123456789" is 0x889A9615. It gives job ids,
// stored-log ids and the backup-set header checksum, so it must never change.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quendel {

uint32_t Crc32(const void* data, size_t len, uint32_t crc = 0);
inline uint32_t Crc32(std::string_view text) { return Crc32(text.data(), text.size()); }

}  // namespace quendel

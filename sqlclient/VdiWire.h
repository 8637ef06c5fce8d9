#pragma once
// What travels on a virtual device socket (<pipe dir>/vdi/NAME), both sides in one place.
//
// server -> client, on connect: hello   u32 magic 'QVD1', u32 version 1, u32 maxTransferSize,
//                                       u32 blockSize
// server -> client, per command:        u32 code, u32 size, u64 position, then `size` data bytes
//                                       for a write
//                   end of transfer:    code kVdiCloseCode, size 0
// client -> server, per completion:     u32 completion code, u32 bytes, then `bytes` data bytes
//                                       for a read
// All integers little-endian (both ends are this machine).
#include <cstdint>

namespace quendel::vdi {

constexpr uint32_t kVdiMagic = 0x31445651u;  // "QVD1"
constexpr uint32_t kVdiVersion = 1;
constexpr uint32_t kVdiCloseCode = 0xFFFF0001u;
constexpr uint32_t kVdiMaxTransfer = 4u << 20;

struct VdiHello {
    uint32_t magic;
    uint32_t version;
    uint32_t maxTransferSize;
    uint32_t blockSize;
};

struct VdiCommandHeader {
    uint32_t code;
    uint32_t size;
    uint64_t position;
};

struct VdiCompletion {
    uint32_t completionCode;
    uint32_t bytes;
};

}  // namespace quendel::vdi

/*
 * Words are read and stored byte by byte in little-endian order. Encrypt and Decrypt walk the data
 * in place in whole 8-byte blocks and transform each block on its own through the block functions.
 */
#include "core/Tea.h"

namespace quendel {
namespace {

constexpr uint32_t kDelta = 0x9E3779B9u;
constexpr int kRounds = 32;

uint32_t LoadLe(const uint8_t* p) {
    // Assembling from bytes gives the same words on any host byte order.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void StoreLe(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

}  // namespace

Tea::Tea(const uint8_t key[16]) {
    for (int i = 0; i < 4; ++i) key_[i] = LoadLe(key + 4 * i);
}

void Tea::EncryptBlock(uint32_t v[2]) const {
    uint32_t v0 = v[0], v1 = v[1], sum = 0;
    for (int round = 0; round < kRounds; ++round) {
        sum += kDelta;
        v0 += ((v1 << 4) + key_[0]) ^ (v1 + sum) ^ ((v1 >> 5) + key_[1]);
        v1 += ((v0 << 4) + key_[2]) ^ (v0 + sum) ^ ((v0 >> 5) + key_[3]);
    }
    v[0] = v0;
    v[1] = v1;
}

void Tea::DecryptBlock(uint32_t v[2]) const {
    // The sum starts at the value the last encryption round reached (delta times 32, modulo 2^32).
    // The rounds are undone in reverse, with v1 before v0.
    uint32_t v0 = v[0], v1 = v[1], sum = kDelta * kRounds;
    for (int round = 0; round < kRounds; ++round) {
        v1 -= ((v0 << 4) + key_[2]) ^ (v0 + sum) ^ ((v0 >> 5) + key_[3]);
        v0 -= ((v1 << 4) + key_[0]) ^ (v1 + sum) ^ ((v1 >> 5) + key_[1]);
        sum -= kDelta;
    }
    v[0] = v0;
    v[1] = v1;
}

void Tea::Encrypt(uint8_t* data, size_t len) const {
    // Written as off + 8 <= len so that no subtraction can wrap; len 13 gives one block and leaves
    // the last 5 bytes as they are.
    for (size_t off = 0; off + 8 <= len; off += 8) {
        uint32_t v[2] = {LoadLe(data + off), LoadLe(data + off + 4)};
        EncryptBlock(v);
        StoreLe(data + off, v[0]);
        StoreLe(data + off + 4, v[1]);
    }
}

void Tea::Decrypt(uint8_t* data, size_t len) const {
    for (size_t off = 0; off + 8 <= len; off += 8) {
        uint32_t v[2] = {LoadLe(data + off), LoadLe(data + off + 4)};
        DecryptBlock(v);
        StoreLe(data + off, v[0]);
        StoreLe(data + off + 4, v[1]);
    }
}

}  // namespace quendel

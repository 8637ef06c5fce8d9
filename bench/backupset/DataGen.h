#pragma once
// Generated benchmark data: incompressible bytes, and bytes shaped like database files (8 KiB
// pages with headers, rows of ids, names and amounts, free space), compressing about 3-4x.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quendel::bench {

class DataGen {
public:
    enum class Kind { kRandom, kDatabase };
    DataGen(Kind kind, uint64_t seed) : kind_(kind), state_(seed * 0x9E3779B97F4A7C15ull + 1) {}

    // Fills buffer; successive calls continue the stream (pages stay whole when size is a
    // multiple of 8192).
    void Fill(uint8_t* buffer, size_t size) {
        if (kind_ == Kind::kRandom) {
            size_t i = 0;
            for (; i + 8 <= size; i += 8) {
                uint64_t v = Next();
                std::memcpy(buffer + i, &v, 8);
            }
            for (; i < size; ++i) buffer[i] = static_cast<uint8_t>(Next());
            return;
        }
        for (size_t offset = 0; offset < size; offset += kPage) {
            uint8_t page[kPage];
            MakePage(page);
            std::memcpy(buffer + offset, page, size - offset < kPage ? size - offset : kPage);
        }
    }

private:
    static constexpr size_t kPage = 8192;

    uint64_t Next() {
        // xorshift64*
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 0x2545F4914F6CDD1Dull;
    }

    void MakePage(uint8_t* page) {
        static const char* const kWords[] = {"Smith",  "Jones",   "Berlin", "Invoice",
                                             "Paid",   "Open",    "Widget", "Order",
                                             "London", "Customer", "Gadget", "Shipped"};
        std::memset(page, 0, kPage);
        uint32_t header[6] = {pageNo_++, 1, 0x0100, static_cast<uint32_t>(Next() & 0xFFFF), 0, 0};
        std::memcpy(page, header, sizeof header);
        size_t used = 3000 + Next() % 5000;
        size_t pos = 96;
        while (pos + 64 < used) {
            uint64_t r = Next();
            uint32_t id = rowId_++;
            std::memcpy(page + pos, &id, 4);
            pos += 4;
            for (int w = 0; w < 2; ++w) {
                const char* word = kWords[(r >> (8 * w)) % 12];
                size_t len = std::strlen(word);
                std::memcpy(page + pos, word, len);
                pos += len;
                page[pos++] = ' ';
            }
            uint32_t amount = static_cast<uint32_t>((r >> 16) % 100000);
            std::memcpy(page + pos, &amount, 4);
            pos += 4 + (r >> 40) % 6;
        }
    }

    Kind kind_;
    uint64_t state_;
    uint32_t pageNo_ = 0;
    uint32_t rowId_ = 0;
};

}  // namespace quendel::bench

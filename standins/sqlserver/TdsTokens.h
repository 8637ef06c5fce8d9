#pragma once
// The byte level of TDS shared by the connection and the RPC decoder: little-endian token
// building and bounds-checked reading of a request.
#include <cstddef>
#include <cstdint>
#include <string>

namespace quendel::standin::tds {

std::string Utf8ToUtf16(const std::string& utf8);

// TDS versions as LOGIN7 and LOGINACK carry them.
constexpr uint32_t kTds71 = 0x71000001, kTds72 = 0x72090002, kTds73 = 0x730B0003, kTds74 = 0x74000004;

// Little-endian token stream builder.
class Tokens {
public:
    void U8(uint8_t v) { s_.push_back(static_cast<char>(v)); }
    void U16(uint16_t v) { Le(v, 2); }
    void U32(uint32_t v) { Le(v, 4); }
    void U64(uint64_t v) { Le(v, 8); }
    void Raw(const std::string& b) { s_ += b; }
    void Raw(const void* p, size_t n) { s_.append(static_cast<const char*>(p), n); }
    // B_VARCHAR / US_VARCHAR: a character count, then UTF-16LE.
    void BVarChar(const std::string& utf8) {
        std::string w = Utf8ToUtf16(utf8);
        if (w.size() > 510) w.resize(510);
        U8(static_cast<uint8_t>(w.size() / 2));
        Raw(w);
    }
    void UsVarChar(const std::string& utf8) {
        std::string w = Utf8ToUtf16(utf8);
        if (w.size() > 131070) w.resize(131070);
        U16(static_cast<uint16_t>(w.size() / 2));
        Raw(w);
    }
    size_t size() const { return s_.size(); }
    // Writes a u16 length at `at` covering everything after it.
    void PatchLength16(size_t at) {
        uint16_t n = static_cast<uint16_t>(s_.size() - at - 2);
        s_[at] = static_cast<char>(n & 0xFF);
        s_[at + 1] = static_cast<char>(n >> 8);
    }
    std::string& data() { return s_; }

private:
    void Le(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) s_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    std::string s_;
};

// Reads a request's bytes; every call fails (and keeps failing) past the end.
class Reader {
public:
    explicit Reader(const std::string& s, size_t at = 0) : s_(s), at_(at) {}
    bool U8(uint8_t* v) { return Le(v, 1); }
    bool U16(uint16_t* v) { return Le(v, 2); }
    bool U32(uint32_t* v) { return Le(v, 4); }
    bool U64(uint64_t* v) { return Le(v, 8); }
    bool Bytes(size_t n, std::string* out) {
        if (!ok_ || n > s_.size() - at_) return ok_ = false;
        out->assign(s_, at_, n);
        at_ += n;
        return true;
    }
    bool Skip(size_t n) {
        if (!ok_ || n > s_.size() - at_) return ok_ = false;
        at_ += n;
        return true;
    }
    size_t pos() const { return at_; }
    size_t left() const { return s_.size() - at_; }
    bool AtEnd() const { return at_ >= s_.size(); }
    // The next byte without taking it; -1 at the end.
    int Peek() const { return at_ < s_.size() ? static_cast<unsigned char>(s_[at_]) : -1; }
    const std::string& data() const { return s_; }

private:
    template <typename T>
    bool Le(T* v, int n) {
        if (!ok_ || static_cast<size_t>(n) > s_.size() - at_) return ok_ = false;
        uint64_t x = 0;
        for (int i = 0; i < n; ++i) x |= static_cast<uint64_t>(static_cast<unsigned char>(s_[at_ + i])) << (8 * i);
        *v = static_cast<T>(x);
        at_ += static_cast<size_t>(n);
        return true;
    }
    const std::string& s_;
    size_t at_;
    bool ok_ = true;
};

}  // namespace quendel::standin::tds

#pragma once
// A log sequence number as SQL Server shows it: numeric(25,0), the virtual log file's sequence
// number times 10^15 plus the block times 10^5 plus the slot. It does not fit 64 bits, so it is
// kept as an unsigned 128-bit value; 0 means "none" (SQL Server shows NULL).

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quendel {

class Lsn {
public:
    constexpr Lsn() = default;
    static constexpr Lsn FromParts(uint64_t high, uint64_t low) {
        Lsn lsn;
        lsn.value_ = (static_cast<unsigned __int128>(high) << 64) | low;
        return lsn;
    }

    // Decimal digits only (leading and trailing blanks allowed), at most 25 of them; an empty
    // text or "NULL" is the empty LSN. Anything else: nullopt.
    static std::optional<Lsn> Parse(std::string_view text);

    // Decimal digits; "0" for the empty LSN.
    std::string ToString() const;

    bool Empty() const { return value_ == 0; }
    uint64_t High() const { return static_cast<uint64_t>(value_ >> 64); }
    uint64_t Low() const { return static_cast<uint64_t>(value_); }

    friend constexpr auto operator<=>(const Lsn&, const Lsn&) = default;

private:
    unsigned __int128 value_ = 0;
};

}  // namespace quendel

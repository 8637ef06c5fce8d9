/*
 * Parses and prints the 128-bit LSN in decimal.
 */
#include "core/Lsn.h"

#include <algorithm>

namespace quendel {

namespace {
// Ten to the 25th is below 2 to the 128th (about 3.4e38), so 25 digits cannot overflow value_.
constexpr size_t kMaxDigits = 25;
}

std::optional<Lsn> Lsn::Parse(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.empty() || text == "NULL" || text == "null") return Lsn();
    if (text.size() > kMaxDigits) return std::nullopt;
    Lsn lsn;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        lsn.value_ = lsn.value_ * 10 + static_cast<unsigned>(c - '0');
    }
    return lsn;
}

std::string Lsn::ToString() const {
    if (value_ == 0) return "0";
    std::string digits;
    // std::to_string has no 128-bit form, so the digits are taken lowest first: 1234 yields
    // "4321", reversed below.
    for (unsigned __int128 v = value_; v != 0; v /= 10) digits.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    std::reverse(digits.begin(), digits.end());
    return digits;
}

}  // namespace quendel

/*
 * The three trims share one helper and differ only in the set of characters they strip.
 */
#include "core/Text.h"

namespace quendel {

namespace {

std::string TrimOf(std::string_view text, std::string_view blanks) {
    const size_t first = text.find_first_not_of(blanks);
    // Empty or all-blank text gives an empty result; past this point, last is always at least
    // first.
    if (first == std::string_view::npos) return std::string();
    const size_t last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::string Trim(std::string_view text) { return TrimOf(text, " \t\r\n"); }

std::string TrimSpaces(std::string_view text) { return TrimOf(text, " "); }

std::string TrimWhitespace(std::string_view text) { return TrimOf(text, " \t\n\v\f\r"); }

}  // namespace quendel

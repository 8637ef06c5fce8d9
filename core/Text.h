#pragma once
// Small text helpers the folders share.
#include <string>
#include <string_view>

namespace quendel {

// The text without leading and trailing blanks: spaces, tabs, carriage returns and line feeds.
std::string Trim(std::string_view text);
// The text without leading and trailing spaces (other blanks stay).
std::string TrimSpaces(std::string_view text);
// The text without leading and trailing white space as the C library knows it in the "C"
// locale: the blanks of Trim and also vertical tabs and form feeds.
std::string TrimWhitespace(std::string_view text);

}  // namespace quendel

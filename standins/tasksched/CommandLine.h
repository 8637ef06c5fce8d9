#pragma once
#include <string>
#include <vector>

namespace quendel {

// Splits a parameter text into arguments as a Windows program's C run-time does: blanks and tabs
// separate arguments; double quotes group (a quoted job name with blanks stays one argument, and
// "" gives an empty argument); inside quotes "" is one literal quote; 2n backslashes before a
// quote give n backslashes and the quote groups, 2n+1 give n backslashes and a literal quote;
// other backslashes are plain characters.
std::vector<std::string> SplitWindowsCommandLine(const std::string& text);

}  // namespace quendel

#pragma once
// Where the bkset tool gets passwords: a file named on the command line, or the terminal with
// echo switched off. Never the command line itself, where other users can read it.
#include <string>

namespace quendel {

// The first line of the file, without its line end. False with a reason when unreadable.
bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error);
// Asks on the controlling terminal (/dev/tty) without echo. False when there is no terminal.
bool PromptPassword(const std::string& prompt, std::string* password, std::string* error);

}  // namespace quendel

#pragma once
// Reading the values of agentjob's options: each reader checks one value and, when it is not
// acceptable, answers false with a message that names the option, the value and what is allowed.
// Nothing here touches the job store, so a command can check every value before it stores any.
#include <cstdint>
#include <string>
#include <vector>

namespace quendel::jobcli {

// The arguments after the command word, read front to back.
class ArgCursor {
public:
    explicit ArgCursor(std::vector<std::string> args) : args_(std::move(args)) {}
    bool AtEnd() const { return pos_ >= args_.size(); }
    const std::string& Peek() const { return args_[pos_]; }
    std::string Take() { return args_[pos_++]; }
    // The value after an option; false with "OPTION needs a value" when there is none.
    bool TakeValue(const std::string& option, std::string* value, std::string* error);
    size_t Remaining() const { return args_.size() - pos_; }

private:
    std::vector<std::string> args_;
    size_t pos_ = 0;
};

// Arguments of the form [NAME] [FLAG]: *name gets the one word that is not an option, *flagSet
// whether FLAG was given. False with *error naming the first other argument.
bool ParseNameAndFlag(const std::vector<std::string>& args, const std::string& flag,
                      std::string* name, bool* flagSet, std::string* error);

// A whole decimal number within [min, max].
bool ParseNumber(const std::string& what, const std::string& text, long min, long max, long* out,
                 std::string* error);
// A TCP port, 1-65535.
bool ParsePort(const std::string& what, const std::string& text, int32_t* out, std::string* error);
// One of the choices; the index of the one given.
bool ParseChoice(const std::string& what, const std::string& text,
                 const std::vector<std::string>& choices, size_t* index, std::string* error);
// A text of at most maxChars characters; empty refused unless allowEmpty.
bool CheckText(const std::string& what, const std::string& text, size_t maxChars, bool allowEmpty,
               std::string* error);
// The first line of a password file (mode and owner are the user's business); refused when the
// file cannot be read (with the system's reason) or the password is empty or longer than maxChars.
bool ReadPasswordFile(const std::string& what, const std::string& path, size_t maxChars,
                      std::string* password, std::string* error);
// A list of mail addresses separated by commas, each of the form local@domain.
bool CheckMailAddresses(const std::string& what, const std::string& text, std::string* error);

}  // namespace quendel::jobcli

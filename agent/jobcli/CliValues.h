#pragma once
// Reading the values of agentjob's options: each reader checks one value and, when it is not
// acceptable, answers an error with a message that names the option, the value and what is
// allowed.
// Nothing here touches the job store, so a command can check every value before it stores any.
#include <cstdint>
#include <string>
#include <vector>

#include "core/Status.h"

namespace quendel::jobcli {

// The arguments after the command word, read front to back.
class ArgCursor {
public:
    explicit ArgCursor(std::vector<std::string> args) : args_(std::move(args)) {}
    bool AtEnd() const { return pos_ >= args_.size(); }
    const std::string& Peek() const { return args_[pos_]; }
    std::string Take() { return args_[pos_++]; }
    // The value after an option; an error "OPTION needs a value" when there is none.
    Status TakeValue(const std::string& option, std::string* value);
    size_t Remaining() const { return args_.size() - pos_; }

private:
    std::vector<std::string> args_;
    size_t pos_ = 0;
};

// Arguments of the form [NAME] [FLAG]: *name gets the one word that is not an option, *flagSet
// whether FLAG was given. An error naming the first other argument.
Status ParseNameAndFlag(const std::vector<std::string>& args, const std::string& flag,
                        std::string* name, bool* flagSet);

// A whole decimal number within [min, max].
Status ParseNumber(const std::string& what, const std::string& text, long min, long max,
                   long* out);
// A TCP port, 1-65535.
Status ParsePort(const std::string& what, const std::string& text, int32_t* out);
// One of the choices; the index of the one given.
Status ParseChoice(const std::string& what, const std::string& text,
                   const std::vector<std::string>& choices, size_t* index);
// A text of at most maxChars characters, one line without control characters; empty refused
// unless allowEmpty.
Status CheckText(const std::string& what, const std::string& text, size_t maxChars,
                 bool allowEmpty);
// The first line of a password file (mode and owner are the user's business); refused when the
// file cannot be read (with the system's reason) or the password is empty or longer than maxChars.
Status ReadPasswordFile(const std::string& what, const std::string& path, size_t maxChars,
                        std::string* password);
// A list of mail addresses separated by commas, each of the form local@domain.
Status CheckMailAddresses(const std::string& what, const std::string& text);

}  // namespace quendel::jobcli

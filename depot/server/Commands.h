#pragma once
// The commands of an authenticated storage session: the command text split into tokens, the
// table of keywords and the file handlers.
#include <initializer_list>
#include <string>
#include <vector>

#include "depot/wire/FrameStream.h"

namespace quendel {

struct DepotSettings;

struct UAContext {
    static constexpr int kMaxArgs = 30;
    FrameStream* stream = nullptr;
    const DepotSettings* settings = nullptr;
    std::string user;  // the account logged in
    std::string root;  // where its paths lead: the storage root, or the account's directory in it
    std::string commandText;
    std::string workingCopy;
    int argc = 0;
    std::string keywords[kMaxArgs];
    std::string values[kMaxArgs];
};

// What a handler leaves behind: the session goes on, or it must end without a reply (a date
// text that cannot be read).
enum class CommandOutcome { Done, Failed, EndSession };

void ParseCommand(UAContext* ctx);
// Runs the handler named by keyword 0 (exact, case-sensitive). An unknown keyword gets no reply
// (Done).
CommandOutcome DispatchCommand(UAContext* ctx);

// The standby sync handler slot: set by the program once the sync command is available; until
// then "syncsqlserver" is answered like an unknown command (no reply).
using CommandHandler = CommandOutcome (*)(UAContext* ctx, const std::string& text);
void SetSyncSqlServerHandler(CommandHandler handler);

// Reads a client's date token ("yyyy-mm-dd hh:mm:ss", or the system locale's short date and long
// time). False when it is not a date.
bool ParseClientDate(const std::string& text, double* value);

// Scans text with a printf-like "<literal> %s %s ..." rule: the literal must start the text, each
// token is a run of non-white characters after optional white space. Returns the number of tokens
// read (stops at the first missing one); *tooLong is set when a token has limit or more characters.
int ScanTokens(const std::string& text, const std::string& literal, int want, const int* limits,
               std::string* tokens, bool* tooLong);

// The arguments of a command line (its one line feed dropped) by the rule of ScanTokens, one
// token for each limit. False when one is missing or has its limit or more characters; the
// caller then answers with BadCommand.
bool ScanArguments(const std::string& full, const char* keyword,
                   std::initializer_list<int> limits, std::vector<std::string>* args);
// The answer to a command whose arguments cannot be used: reply 0 "bad <what> command!" and the
// log line "bad <what> command".
CommandOutcome BadCommand(FrameStream* s, const std::string& what);

}  // namespace quendel

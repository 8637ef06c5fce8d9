#include "agent/channels/RestoreRoute.h"

#include <cctype>

#include "agent/run/RunContext.h"

namespace quendel::agent {

std::string LowerAscii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string ReplaceNoCase(const std::string& text, const std::string& what,
                          const std::string& with) {
    if (what.empty()) return text;
    const std::string lowerText = LowerAscii(text);
    const std::string lowerWhat = LowerAscii(what);
    std::string out;
    size_t from = 0;
    for (;;) {
        size_t at = lowerText.find(lowerWhat, from);
        if (at == std::string::npos) break;
        out.append(text, from, at - from);
        out += with;
        from = at + what.size();
    }
    out.append(text, from, std::string::npos);
    return out;
}

std::string RestorePipePath(const FILESET_STEP& step) {
    return "\\\\.\\pipe\\" + step.extradata;
}

OwnConnectionRoute::OwnConnectionRoute(RunContext& run, std::string dbconn)
    : thread_(run), dbconn_(std::move(dbconn)), sql_(run) {}

bool OwnConnectionRoute::Connect() {
    Status connecting = sql_.ConnectSql(dbconn_);
    thread_.LogFailure(connecting);
    return connecting.ok();
}

void OwnConnectionRoute::Disconnect() {
    thread_.ShowStatus("Disconnecting from database ......");
    sql_.DisconnectSql(!sql_.StatementAnswered());
    thread_.ShowStatus("ok");
}

}  // namespace quendel::agent

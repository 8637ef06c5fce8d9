/*
 * Turns a semicolon-separated key=value connection string into a ConnectionTarget.
 * ParseConnectionString splits the text into trimmed, lowercased keys and unquoted values.
 * ResolveConnectionString then looks each setting up under several alias keys. It decides from the
 * data source whether to use a local socket or TCP to a host and port. The local socket path comes
 * from DefaultSocketPath, which an environment variable can override.
 */
#include "sqlclient/ConnectionString.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/System.h"
#include "core/Text.h"
#include "sqlclient/Pipe.h"

namespace quendel::sql {
namespace {

std::string Lower(std::string s) {
    // The cast to unsigned char is needed because std::tolower on a negative char is undefined.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool IsTrue(const std::string& v) {
    std::string l = Lower(TrimWhitespace(v));
    // Case and surrounding spaces are ignored, so " True " counts; any other text, including
    // empty, is false.
    return l == "sspi" || l == "true" || l == "yes";
}

}  // namespace

// A repeated key keeps its last value, and empty keys are dropped; callers must look keys up in
// lowercase.
std::map<std::string, std::string> ParseConnectionString(const std::string& text) {
    std::map<std::string, std::string> result;
    size_t i = 0;
    while (i < text.size()) {
        size_t eq = text.find('=', i);
        size_t semi = text.find(';', i);
        // A ';' before the next '=' marks a part with no '='. When no '=' remains and no ';'
        // follows, the rest of the text is ignored.
        if (eq == std::string::npos || (semi != std::string::npos && semi < eq)) {
            if (semi == std::string::npos) break;
            i = semi + 1;  // a part without '=' is skipped
            continue;
        }
        std::string key = Lower(TrimWhitespace(text.substr(i, eq - i)));
        size_t v = eq + 1;
        while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
        std::string value;
        // Inside quotes a doubled quote char stands for one, so 'it''s' yields it's. Text after
        // the closing quote up to the next ';' is discarded, and an unclosed quote takes the rest
        // of the string.
        if (v < text.size() && (text[v] == '"' || text[v] == '\'')) {
            char q = text[v++];
            while (v < text.size()) {
                if (text[v] == q) {
                    if (v + 1 < text.size() && text[v + 1] == q) {
                        value += q;
                        v += 2;
                        continue;
                    }
                    ++v;
                    break;
                }
                value += text[v++];
            }
            size_t end = text.find(';', v);
            i = end == std::string::npos ? text.size() : end + 1;
        } else {
            size_t end = text.find(';', v);
            // An unquoted value ends at the next ';', so it cannot contain one.
            value = TrimWhitespace(text.substr(v, end == std::string::npos ? std::string::npos : end - v));
            i = end == std::string::npos ? text.size() : end + 1;
        }
        if (!key.empty()) result[key] = value;
    }
    return result;
}

std::string DefaultSocketPath() {
    const char* env = std::getenv("QUENDEL_SQL_SOCKET");
    // A set but empty variable counts as unset.
    if (env && *env) return env;
    return pipes::PipeDirectory() + "/sqlserver.sock";
}

Status ResolveConnectionString(const std::string& text, ConnectionTarget* target) {
    auto keys = ParseConnectionString(text);
    // Returns the first alias present in the listed order. A key that is present with an empty
    // value still ends the search.
    auto get = [&](std::initializer_list<const char*> names) -> std::string {
        for (const char* n : names) {
            auto it = keys.find(n);
            if (it != keys.end()) return it->second;
        }
        return {};
    };
    ConnectionTarget t;
    std::string source = TrimWhitespace(get({"data source", "server", "address", "addr", "network address"}));
    t.integrated = IsTrue(get({"integrated security", "trusted_connection"}));
    t.user = get({"user id", "uid", "user"});
    t.password = get({"password", "pwd"});
    t.database = get({"initial catalog", "database"});
    // Besides true/yes/sspi, encrypt also accepts mandatory and strict.
    t.encrypt = IsTrue(get({"encrypt", "use encryption for data"})) ||
                Lower(get({"encrypt"})) == "mandatory" || Lower(get({"encrypt"})) == "strict";

    std::string lower = Lower(source);
    bool tcpPrefix = false;
    // Only tcp: forces TCP even for a local name; lpc: and np: are just stripped.
    if (lower.rfind("tcp:", 0) == 0) {
        source = source.substr(4);
        lower = lower.substr(4);
        tcpPrefix = true;
    } else if (lower.rfind("lpc:", 0) == 0 || lower.rfind("np:", 0) == 0) {
        source = source.substr(lower[0] == 'l' ? 4 : 3);
        lower = Lower(source);
    }
    std::string portText;
    // "host,1500" gives host "host" and port text "1500".
    size_t comma = source.find(',');
    if (comma != std::string::npos) {
        portText = TrimWhitespace(source.substr(comma + 1));
        source = TrimWhitespace(source.substr(0, comma));
        lower = Lower(source);
    }
    size_t slash = source.find('\\');  // instance name: one instance per stand-in
    std::string host = slash == std::string::npos ? source : source.substr(0, slash);
    std::string hostLower = Lower(host);
    // The comparison ignores case and includes this machine's own name.
    bool localName = hostLower.empty() || hostLower == "." || hostLower == "(local)" ||
                     hostLower == "localhost" || hostLower == Lower(ComputerName());
    // "(local)\sql" therefore uses the local socket and ignores the instance name.
    if (portText.empty() && !tcpPrefix && localName) {
        t.local = true;
        t.socketPath = DefaultSocketPath();
    } else {
        t.local = false;
        t.host = (hostLower.empty() || hostLower == "." || hostLower == "(local)") ? "127.0.0.1"
                                                                                    : host;
        t.port = 1433;
        // With "srv\inst,1500" the comma split already gave port 1500, so no instance is recorded.
        if (slash != std::string::npos && portText.empty()) t.instance = source.substr(slash + 1);
        if (!portText.empty()) {
            char* end = nullptr;
            long port = std::strtol(portText.c_str(), &end, 10);
            // The whole text must be digits in range, so "1433x" or "0" fails, and target is left
            // untouched on error.
            if (!end || *end || port <= 0 || port > 65535) {
                return Status::Error("Invalid port in Data Source: " + portText);
            }
            t.port = static_cast<int>(port);
        }
    }
    *target = t;
    return Status::Ok();
}

}  // namespace quendel::sql

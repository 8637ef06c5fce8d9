#include "depot/wire/HashAnswer.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace quendel {

namespace {

bool IsHexDigest(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
    return true;
}

}  // namespace

std::string FormatHashAnswer(const HashFileAnswer& answer) {
    std::string text = "size " + std::to_string(answer.size) + " head " + answer.head + " body " +
                       answer.body + " sha256 " + answer.sha256 + " framing " + answer.framing;
    if (!answer.detail.empty()) text += " " + answer.detail;
    return text;
}

bool ParseHashAnswer(const std::string& text, HashFileAnswer* answer) {
    std::istringstream in(text);
    std::string word, size;
    HashFileAnswer out;
    if (!(in >> word) || word != "size" || !(in >> size) || size.empty() ||
        size.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out.size = std::strtoull(size.c_str(), nullptr, 10);
    const std::pair<const char*, std::string*> digests[] = {
        {"head", &out.head}, {"body", &out.body}, {"sha256", &out.sha256}};
    for (const auto& [name, value] : digests) {
        if (!(in >> word) || word != name || !(in >> *value) || !IsHexDigest(*value)) return false;
    }
    if (!(in >> word) || word != "framing" || !(in >> out.framing)) return false;
    if (out.framing != "ok" && out.framing != "bad" && out.framing != "unknown") return false;
    std::getline(in, out.detail);
    const size_t start = out.detail.find_first_not_of(' ');
    out.detail = start == std::string::npos ? std::string() : out.detail.substr(start);
    while (!out.detail.empty() && (out.detail.back() == '\n' || out.detail.back() == '\r'))
        out.detail.pop_back();
    *answer = out;
    return true;
}

}  // namespace quendel

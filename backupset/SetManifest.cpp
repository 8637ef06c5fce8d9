#include "backupset/SetManifest.h"

#include <charconv>
#include <sstream>

namespace quendel {

namespace {

constexpr char kSetSuffix[] = ".bk";
constexpr char kFirstLine[] = "quendel-set-manifest 1";

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool IsHex64(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

template <typename T>
bool ParseNumber(const std::string& text, T* out) {
    if (text.empty()) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string ManifestNameFor(const std::string& setName) { return setName + kManifestSuffix; }

bool IsManifestName(const std::string& fileName) {
    return EndsWith(fileName, std::string(kSetSuffix) + kManifestSuffix) &&
           fileName.size() > sizeof kSetSuffix - 1 + sizeof kManifestSuffix - 1;
}

std::string SetNameOfManifest(const std::string& manifestName) {
    if (!IsManifestName(manifestName)) return {};
    return manifestName.substr(0, manifestName.size() - (sizeof kManifestSuffix - 1));
}

std::string FormatManifest(const SetManifest& manifest) {
    std::string text = std::string(kFirstLine) + "\n";
    text += "set " + manifest.set + "\n";
    text += "size " + std::to_string(manifest.digest.size) + "\n";
    text += "head " + manifest.digest.head + "\n";
    text += "body " + manifest.digest.body + "\n";
    text += "sha256 " + manifest.digest.digest + "\n";
    if (!manifest.etag.empty()) {
        text += "etag " + manifest.etag + "\n";
        text += "parts " + std::to_string(manifest.parts) + "\n";
    }
    return text;
}

Status ParseManifest(const std::string& text, SetManifest* out) {
    SetManifest parsed;
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || (line != kFirstLine && line != std::string(kFirstLine) + "\r"))
        return Status::Error("not a set manifest (no first line \"" + std::string(kFirstLine) +
                             "\")");
    bool haveSet = false, haveSize = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t space = line.find(' ');
        std::string key = line.substr(0, space);
        std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (key == "set") {
            if (value.empty() || value.find('/') != std::string::npos)
                return Status::Error("the manifest's set line names no set file");
            parsed.set = value;
            haveSet = true;
        } else if (key == "size") {
            if (!ParseNumber(value, &parsed.digest.size))
                return Status::Error("the manifest's size is not a number: \"" + value + "\"");
            haveSize = true;
        } else if (key == "head" || key == "body" || key == "sha256") {
            if (!IsHex64(value))
                return Status::Error("the manifest's " + key + " is not 64 hex digits");
            (key == "head" ? parsed.digest.head
                           : key == "body" ? parsed.digest.body : parsed.digest.digest) = value;
        } else if (key == "etag") {
            parsed.etag = value;
        } else if (key == "parts") {
            if (!ParseNumber(value, &parsed.parts) || parsed.parts < 0)
                return Status::Error("the manifest's parts is not a number: \"" + value + "\"");
        }
    }
    if (!haveSet) return Status::Error("the manifest has no set line");
    if (!haveSize) return Status::Error("the manifest has no size line");
    for (const auto& [key, value] : {std::pair{"head", &parsed.digest.head},
                                     std::pair{"body", &parsed.digest.body},
                                     std::pair{"sha256", &parsed.digest.digest}}) {
        if (value->empty()) return Status::Error(std::string("the manifest has no ") + key + " line");
    }
    *out = std::move(parsed);
    return Status::Ok();
}

}  // namespace quendel

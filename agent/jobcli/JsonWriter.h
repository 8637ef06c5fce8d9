#pragma once
// A small JSON text builder for agentjob's --json output: objects and arrays opened and closed in
// order, members written with their key, strings escaped (RFC 8259).
#include <cstdint>
#include <string>
#include <vector>

namespace quendel::jobcli {

class JsonWriter {
public:
    void BeginObject(const char* key = nullptr) { Open(key, '{'); }
    void EndObject() { Close('}'); }
    void BeginArray(const char* key = nullptr) { Open(key, '['); }
    void EndArray() { Close(']'); }
    void String(const char* key, const std::string& value);
    void Number(const char* key, int64_t value);
    void Bool(const char* key, bool value);
    void Null(const char* key);
    const std::string& Text() const { return text_; }

private:
    void Key(const char* key);
    void Open(const char* key, char bracket);
    void Close(char bracket);
    static std::string Quote(const std::string& value);
    std::string text_;
    std::vector<bool> first_;  // per open level: nothing written in it yet
};

}  // namespace quendel::jobcli

#pragma once
// A trace file of the pump in the data directory ("sql.txt", "restore.log"), emptied when opened
// and closed with the object. When it cannot be opened, nothing is traced and the work goes on.
#include <cstdio>
#include <string>

namespace quendel::dbpump {

constexpr const char* kStatementTrace = "sql.txt";
constexpr const char* kPipeTrace = "restore.log";

class TraceFile {
public:
    explicit TraceFile(const std::string& name);
    ~TraceFile();
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    // Writes the text as it is and flushes it.
    void Write(const std::string& text);
    void Close();

private:
    std::FILE* file_ = nullptr;
};

}  // namespace quendel::dbpump

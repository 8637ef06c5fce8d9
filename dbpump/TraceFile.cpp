#include "dbpump/TraceFile.h"

#include "core/System.h"

namespace quendel::dbpump {

TraceFile::TraceFile(const std::string& name) {
    file_ = std::fopen((DataDir() + name).c_str(), "w+");
}

TraceFile::~TraceFile() { Close(); }

void TraceFile::Write(const std::string& text) {
    if (!file_) return;
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fflush(file_);
}

void TraceFile::Close() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

}  // namespace quendel::dbpump

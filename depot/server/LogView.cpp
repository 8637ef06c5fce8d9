/*
 * Holds the log memo's lines, echoes each added line, and moves them into numbered files under
 * "serverlogs" once they grow past a limit. AddLogLine and AddDirect check the limit before
 * adding, so a save and clear happens on the add after the limit is passed.
 */
#include "depot/server/LogView.h"

#include <cstdio>

#include "core/DateTime.h"
#include "core/FileUtil.h"

namespace quendel {

std::string NextLogFileName(const std::string& dataDir) {
    std::string dir = dataDir;
    if (!dir.empty() && dir.back() != '/') dir.push_back('/');
    dir += "serverlogs/";
    // substr strips the trailing '/' before the directories are made.
    if (!DirectoryExists(dir) && !MakeDirectories(dir.substr(0, dir.size() - 1))) return "";
    auto name = [&](int n) { return dir + std::to_string(n) + ".log"; };
    for (int n = 0; n < 40; ++n)
        if (!FileExists(name(n)) && !DirectoryExists(name(n))) return name(n);
    for (int n = 0; n < 20; ++n) std::remove(name(n).c_str());
    for (int n = 20; n < 40; ++n) std::rename(name(n).c_str(), name(n - 20).c_str());
    return name(20);
}

void LogView::SaveAndClearOver(size_t limit) {
    // Only a count above the limit saves: at 1000 lines AddLogLine adds a 1001st, and the next
    // call saves those 1001 and clears.
    if (lines_.size() <= limit) return;
    Save();
    lines_.clear();
    if (onClear_) onClear_();
}

std::string LogView::Save() {
    std::string file = NextLogFileName(dataDir_);
    if (file.empty()) return file;
    std::string content;
    for (size_t i = 0; i < lines_.size(); ++i) {
        // Lines are joined by CRLF with one after the last; no lines writes an empty file.
        if (i) content += "\r\n";
        content += lines_[i];
    }
    if (!lines_.empty()) content += "\r\n";
    AtomicWriteFile(file, content, 0644);
    return file;
}

void LogView::Add(const std::string& line) {
    lines_.push_back(line);
    if (echo_) echo_(line);
}

void LogView::AddLogLine(const std::string& text) {
    SaveAndClearOver(1000);
    Add("<" + FormatDateTime(Now()) + "> " + text + " ");
}

void LogView::AddDirect(const std::string& line) {
    SaveAndClearOver(1500);
    Add(line);
}

}  // namespace quendel

#pragma once
// The server's log window contents (the memo): lines shown, saved into the numbered files of
// "serverlogs" when they grow too many, and echoed to standard output when running headless.
#include <functional>
#include <string>
#include <vector>

namespace quendel {

// The next free "serverlogs/<n>.log" (n = 0..39) under dataDir; when all 40 exist, 0..19 are
// deleted, 20..39 become 0..19 and number 20 is returned. "" when the directory cannot be made.
std::string NextLogFileName(const std::string& dataDir);

class LogView {
public:
    explicit LogView(std::string dataDir) : dataDir_(std::move(dataDir)) {}

    // Echo every added line to this sink too (headless: standard output).
    void SetEcho(std::function<void(const std::string&)> echo) { echo_ = std::move(echo); }
    // Told when the lines are cleared (a window showing them clears too).
    void SetOnClear(std::function<void()> onClear) { onClear_ = std::move(onClear); }

    // A log line: "<yyyy-mm-dd hh:mm:ss> text "; over 1000 lines, save and clear first.
    void AddLogLine(const std::string& text);
    // A line added directly (banner, blank after a session end); over 1500 lines, save and
    // clear first.
    void AddDirect(const std::string& line);
    // Saves the lines to the next log file; returns its name ("" when none could be had).
    std::string Save();

    const std::vector<std::string>& Lines() const { return lines_; }

private:
    void SaveAndClearOver(size_t limit);
    void Add(const std::string& line);

    std::string dataDir_;
    std::vector<std::string> lines_;
    std::function<void(const std::string&)> echo_;
    std::function<void()> onClear_;
};

}  // namespace quendel

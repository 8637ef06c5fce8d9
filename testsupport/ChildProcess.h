#pragma once
// A child process for end-to-end tests: started with extra environment, its standard output
// read line by line (or collected), stopped and reaped by the test.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace quendel::test {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] with the environment of the test plus env (an empty value removes the
    // variable). Standard output and standard error come back through ReadLine / Output.
    bool Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
    // The next line of output, waiting up to timeoutMs; false at the end or on timeout.
    bool ReadLine(std::string* line, int timeoutMs);
    // Reads lines until one contains text; false when the output ends or the time is up.
    bool WaitForLine(const std::string& text, int timeoutMs);
    // Waits for the exit (reading the rest of the output); the exit status, or -1 on timeout.
    int Wait(int timeoutMs);
    void Signal(int signal);
    // Stops the process (SIGTERM, then SIGKILL) and reaps it.
    void Stop();
    // Everything read so far.
    const std::string& Output() const { return output_; }
    pid_t pid() const { return pid_; }

private:
    bool Fill(int timeoutMs);
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string output_;
    size_t consumed_ = 0;
    int status_ = -1;
};

// Runs a program to its end and returns its exit status (-1 on timeout); output in *output.
int RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               std::string* output, int timeoutMs = 120000);

}  // namespace quendel::test

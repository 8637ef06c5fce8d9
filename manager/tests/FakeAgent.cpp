// Stands in for the agent in the manager's tests: appends its arguments, one per line and a
// line "--" after them, and its working directory to $QUENDEL_HOME/agent-calls.txt.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const char* home = std::getenv("QUENDEL_HOME");
    if (!home) return 1;
    std::string path = std::string(home) + "/agent-calls.txt";
    FILE* out = std::fopen(path.c_str(), "a");
    if (!out) return 1;
    char cwd[PATH_MAX] = {};
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    std::fprintf(out, "cwd=%s\n", cwd);
    for (int i = 1; i < argc; ++i) std::fprintf(out, "%s\n", argv[i]);
    std::fprintf(out, "--\n");
    std::fclose(out);
    return 0;
}

// A small program for the runner tests: taskprobe OUTFILE EXITCODE SLEEPMS [ARGS...]
// appends one line "cwd|arg|arg..." to OUTFILE, sleeps SLEEPMS milliseconds, exits with EXITCODE.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 4) return 99;
    char cwd[4096] = "";
    if (!getcwd(cwd, sizeof cwd)) return 98;
    std::string line = cwd;
    for (int i = 4; i < argc; ++i) line += std::string("|") + argv[i];
    line += "\n";
    FILE* out = std::fopen(argv[1], "a");
    if (!out) return 97;
    std::fputs(line.c_str(), out);
    std::fclose(out);
    usleep(static_cast<useconds_t>(std::atoi(argv[3])) * 1000);
    return std::atoi(argv[2]);
}

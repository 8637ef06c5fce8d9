// A small program for the runner tests: taskprobe OUTFILE EXITCODE HOLD [ARGS...]
// appends one line "cwd|arg|arg..." to OUTFILE, then, unless HOLD is "0", waits until the file
// HOLD exists (the test's word that it has seen the task running; at most ten minutes), and exits
// with EXITCODE.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    if (std::strcmp(argv[3], "0") != 0) {
        struct stat st;
        for (int waited = 0; stat(argv[3], &st) != 0; waited += 10) {
            if (waited >= 600000) return 96;
            usleep(10000);
        }
    }
    return std::atoi(argv[2]);
}

#pragma once
// The bkset commands, given parsed options. Each prints its report on standard output (pack and
// extract: their data) and its failures on standard error, and answers the exit status.
#include <string>
#include <vector>

namespace quendel::bkset {

struct Options {
    std::string command;
    std::string file;        // info, verify, extract: the set ("-" standard input)
    std::string output;      // extract, pack: -o FILE (empty: standard output)
    std::string passwordFile;
    // pack
    std::string name;
    int compressLevel = -1;  // -1: no compression
    std::string codec = "zlib";  // pack: zlib or zstd
    int threads = 0;         // 0: one per processor
    std::string cipher = "none";
    int keyBits = 128;
    bool keyBitsGiven = false;
    int format = 2;
    int scryptCost = 17;  // format 2: log2 of scrypt's N
    std::vector<std::string> logicalNames;
};

int Info(const Options& options);
int Verify(const Options& options);
// Digest and framing of a set file, without its key, compared with its manifest beside it.
int Check(const Options& options);
int Extract(const Options& options);
int Pack(const Options& options);

}  // namespace quendel::bkset

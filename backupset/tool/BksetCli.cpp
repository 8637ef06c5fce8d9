#include "backupset/tool/BksetCli.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "backupset/tool/BksetCommands.h"

namespace quendel {
namespace {

const char kUsage[] =
    "Usage: bkset COMMAND [OPTIONS]\n"
    "Checks, unpacks and makes backup sets (.bk files) without a restore.\n"
    "\n"
    "Commands:\n"
    "  info FILE        Print the set header: name, created, compression, cipher and key\n"
    "                   size, logical file names, and whether the header checksum matches.\n"
    "                   Exit status 1 when FILE has no valid set header.\n"
    "  verify FILE      Read the whole set and check every block or chunk, the compressed\n"
    "                   data, the password and (format 2) the authentication of every\n"
    "                   chunk and of the header. Exit status 1 when anything is not sound.\n"
    "  check FILE       Without reading the data or asking for a password: print the\n"
    "                   set's size and digest (sha256: SHA-256 over the SHA-256 of its\n"
    "                   first 2048 bytes and of the rest), walk its chunk or block\n"
    "                   framing, and compare with the manifest FILE.sha256 beside it when\n"
    "                   there is one. Exit status 1 when the framing or the manifest does\n"
    "                   not hold.\n"
    "  extract FILE     Write the plain backup data (what SQL Server wrote) to standard\n"
    "                   output, or to -o OUT. A file without a valid set header is passed\n"
    "                   through unchanged, as a restore would read it, with exit status 1.\n"
    "  pack             Write a backup set of standard input to standard output, or to\n"
    "                   -o OUT.\n"
    "\n"
    "FILE may be - for standard input, or s3://bucket/key for a set in S3 object storage\n"
    "(endpoint and keys from [s3] of agentsetting.ini in the data directory).\n"
    "\n"
    "Options:\n"
    "  -o, --output OUT         extract, pack: write to OUT instead of standard output\n"
    "  --password-file PATH     verify, extract, pack: the password is the first line of\n"
    "                           PATH. Without it the password is asked on the terminal.\n"
    "                           Passwords are never taken from the command line.\n"
    "  --name NAME              pack: set name in the header (default: the file name of\n"
    "                           OUT, else backup.bk); at most 255 characters\n"
    "  --format 1|2             pack: set format (default: 2). Format 2 compresses chunks\n"
    "                           of 1 MiB each on its own, then seals them with AES-256-GCM\n"
    "                           under a key derived from the password by scrypt. Format 1\n"
    "                           is the older layout: blocks enciphered (ECB), then one zlib\n"
    "                           stream.\n"
    "  --compress LEVEL         pack: compress at LEVEL: zlib 0-9 (levels 1-3 with ISA-L,\n"
    "                           the others with zlib), zstd 1-19; default: none\n"
    "  --codec zlib|zstd        pack: how to compress (default: zlib); zstd needs format 2\n"
    "  --threads N              pack: threads that compress and encipher, 1-64 (default:\n"
    "                           one per processor); the set is the same for any N\n"
    "  --cipher none|tea|aes    pack: encrypt (default: none); format 2 takes aes only and\n"
    "                           always uses AES-256-GCM\n"
    "  --key-bits 128|192|256   pack, format 1: AES key size (default: 128)\n"
    "  --scrypt-cost N          pack, format 2: scrypt works with N=2^N, 10-20 (default:\n"
    "                           17, 128 MiB); each try of a password costs as much\n"
    "  --logical-name NAME      pack: a logical file name of the database; repeat for each\n"
    "  --logical-names PATH     pack: logical file names, one a line\n"
    "                           (all names together at most 1488 bytes with line ends)\n"
    "  -h, --help               show this text\n"
    "\n"
    "Passwords: format 2 uses the whole password (at most 1024 bytes); format 1 uses its\n"
    "first 32 characters.\n"
    "Exit status: 0 done, 1 failed or not sound, 2 wrong usage.\n";

int UsageError(const std::string& text) {
    std::fprintf(stderr, "bkset: %s\nTry 'bkset --help'.\n", text.c_str());
    return 2;
}

bool ParseInt(const std::string& text, int* value) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    *value = std::stoi(text);
    return true;
}

bool ReadNameFile(const std::string& path, std::vector<std::string>* names) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) names->push_back(line);
    }
    return true;
}

}  // namespace

int RunBkset(int argc, char** argv) {
    // A closed output pipe is reported as a write failure instead of ending the program.
    std::signal(SIGPIPE, SIG_IGN);
    bkset::Options options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string text;
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "-o" || arg == "--output") {
            if (!value(&options.output)) return UsageError(arg + " needs a file name.");
        } else if (arg == "--password-file") {
            if (!value(&options.passwordFile)) return UsageError(arg + " needs a file name.");
        } else if (arg == "--password" || arg.rfind("--password=", 0) == 0) {
            return UsageError("passwords are not taken from the command line; use "
                              "--password-file or answer the prompt.");
        } else if (arg == "--name") {
            if (!value(&options.name)) return UsageError(arg + " needs a name.");
        } else if (arg == "--compress") {
            if (!value(&text) || !ParseInt(text, &options.compressLevel) ||
                options.compressLevel > 19)
                return UsageError("--compress needs a level from 0 to 9 (zlib) or 1 to 19 (zstd).");
        } else if (arg == "--codec") {
            if (!value(&options.codec) || (options.codec != "zlib" && options.codec != "zstd"))
                return UsageError("--codec needs zlib or zstd.");
        } else if (arg == "--threads") {
            if (!value(&text) || !ParseInt(text, &options.threads) || options.threads < 1 ||
                options.threads > 64)
                return UsageError("--threads needs a number from 1 to 64.");
        } else if (arg == "--cipher") {
            if (!value(&options.cipher) ||
                (options.cipher != "none" && options.cipher != "tea" && options.cipher != "aes"))
                return UsageError("--cipher needs none, tea or aes.");
        } else if (arg == "--key-bits") {
            if (!value(&text) || !ParseInt(text, &options.keyBits) ||
                (options.keyBits != 128 && options.keyBits != 192 && options.keyBits != 256))
                return UsageError("--key-bits needs 128, 192 or 256.");
            options.keyBitsGiven = true;
        } else if (arg == "--scrypt-cost") {
            if (!value(&text) || !ParseInt(text, &options.scryptCost) || options.scryptCost < 10 ||
                options.scryptCost > 20)
                return UsageError("--scrypt-cost needs a number from 10 to 20.");
        } else if (arg == "--format") {
            if (!value(&text) || (text != "1" && text != "2"))
                return UsageError("--format needs 1 or 2.");
            options.format = text == "1" ? 1 : 2;
        } else if (arg == "--logical-name") {
            if (!value(&text)) return UsageError(arg + " needs a name.");
            options.logicalNames.push_back(text);
        } else if (arg == "--logical-names") {
            if (!value(&text)) return UsageError(arg + " needs a file name.");
            if (!ReadNameFile(text, &options.logicalNames))
                return UsageError("cannot read " + text + ".");
        } else if (arg.size() > 1 && arg[0] == '-') {
            return UsageError("unknown option " + arg + ".");
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.empty()) return UsageError("no command given.");
    options.command = positional[0];
    bool needsFile = options.command == "info" || options.command == "verify" ||
                     options.command == "extract" || options.command == "check";
    if (options.command == "pack") {
        if (positional.size() != 1) return UsageError("pack reads standard input; no FILE.");
        if (options.format == 2 && options.cipher == "tea")
            return UsageError("format 2 encrypts with AES-256-GCM; use --cipher aes (or "
                              "--format 1 for TEA).");
        if (options.format == 2 && options.keyBitsGiven && options.keyBits != 256)
            return UsageError("format 2 always uses a 256-bit key.");
        if (options.codec == "zstd" && options.format == 1)
            return UsageError("format 1 compresses with zlib only; zstd needs format 2.");
        if (options.codec == "zstd" && options.compressLevel == 0)
            return UsageError("--compress needs a level from 1 to 19 for zstd.");
        if (options.codec == "zlib" && options.compressLevel > 9)
            return UsageError("--compress needs a level from 0 to 9 for zlib.");
        return bkset::Pack(options);
    }
    if (!needsFile) return UsageError("unknown command " + options.command + ".");
    if (positional.size() != 2) return UsageError(options.command + " needs one FILE.");
    options.file = positional[1];
    if (options.command == "info") return bkset::Info(options);
    if (options.command == "verify") return bkset::Verify(options);
    if (options.command == "check") return bkset::Check(options);
    return bkset::Extract(options);
}

}  // namespace quendel

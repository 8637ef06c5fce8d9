// The restore reference: one zlib stream inflated from a file (after skipping a prefix of
// bytes, the set header) in 64 KiB pieces, to standard output when OUT is "-", else to nowhere
// with the inflated byte count printed.
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: agent_zinflate FILE [SKIP [-]]\n");
        return 2;
    }
    FILE* in = std::fopen(argv[1], "rb");
    if (!in) return 1;
    long skip = argc > 2 ? std::atol(argv[2]) : 0;
    const bool toStdout = argc > 3 && argv[3][0] == '-' && argv[3][1] == '\0';
    std::fseek(in, skip, SEEK_SET);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return 1;
    std::vector<unsigned char> input(65536), output(65536);
    unsigned long long total = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        size_t n = std::fread(input.data(), 1, input.size(), in);
        if (n == 0) break;
        z.next_in = input.data();
        z.avail_in = static_cast<uInt>(n);
        do {
            z.next_out = output.data();
            z.avail_out = static_cast<uInt>(output.size());
            rc = inflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return 1;
            const size_t produced = output.size() - z.avail_out;
            if (toStdout && std::fwrite(output.data(), 1, produced, stdout) != produced) return 1;
            total += produced;
        } while (z.avail_out == 0);
    }
    inflateEnd(&z);
    std::fclose(in);
    if (toStdout) return std::fflush(stdout) == 0 ? 0 : 1;
    std::printf("%llu\n", total);
    return 0;
}

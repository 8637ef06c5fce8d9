// bkset_gendata random|database MIB: writes MIB MiB of generated data to standard output.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DataGen.h"
#include "core/Io.h"

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "random") != 0 && std::strcmp(argv[1], "database"))) {
        std::fprintf(stderr, "usage: bkset_gendata random|database MIB\n");
        return 2;
    }
    using quendel::bench::DataGen;
    DataGen gen(argv[1][0] == 'r' ? DataGen::Kind::kRandom : DataGen::Kind::kDatabase, 7);
    long long mib = std::atoll(argv[2]);
    std::vector<uint8_t> buffer(1 << 20);
    for (long long i = 0; i < mib; ++i) {
        gen.Fill(buffer.data(), buffer.size());
        if (!quendel::WriteAll(1, buffer.data(), buffer.size())) return 1;
    }
    return 0;
}

#pragma once
// Backup sets made in memory for tests that store, check or read them: the writer of the agent's
// backups over generated data, format 1 or 2, compressed and encrypted as asked.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "backupset/MyMedia.h"
#include "backupset/SetFormat2.h"

namespace quendel::test {

struct SetRecipe {
    std::string name = "[Sales]_[full]_[2026_12_01_10_00_00].bk";
    size_t plainBytes = 300000;
    unsigned seed = 1;
    uint32_t format = 2;
    bool compress = false;
    bool encrypt = false;
    std::string password;
};

// Keeps what the writer appends, its head rewritten in place.
class MemorySetSink final : public ByteSink {
public:
    Status Append(const uint8_t* data, size_t count) override {
        bytes.insert(bytes.end(), data, data + count);
        appended_ += count;
        return Status::Ok();
    }
    Status Finish() override { return Status::Ok(); }
    void Abort() override {}
    Status RewriteHead(const uint8_t* data, size_t count) override {
        if (count > bytes.size()) return Status::Error("the head is longer than the set");
        std::copy(data, data + count, bytes.begin());
        return Status::Ok();
    }
    std::string bytes;
};

// The stored bytes of a set of recipe.plainBytes bytes of half-compressible data; empty when
// the writer refused.
inline std::string MakeSetBytes(const SetRecipe& recipe) {
    std::mt19937 random(recipe.seed);
    std::vector<uint8_t> plain(recipe.plainBytes);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = (i / 64) % 2 == 0 ? static_cast<uint8_t>(random()) : static_cast<uint8_t>(i);
    MemorySetSink sink;
    MyMedia media;
    MediaWriteOptions options;
    options.format = recipe.format;
    options.kdf = KdfParams{setformat2::kKdfScrypt, 10, 8, 1};  // cheap for tests
    media.SetWriteOptions(options);
    media.SetWorkerThreads(1);
    if (!media.BeginWrite(recipe.name, recipe.compress, recipe.compress ? 6 : 0, recipe.encrypt, 1,
                          2, recipe.password, nullptr, 0, &sink)
             .ok() ||
        !media.WriteData(plain.data(), plain.size(), false).ok() ||
        !media.WriteData(nullptr, 0, true).ok())
        return std::string();
    return sink.bytes;
}

}  // namespace quendel::test

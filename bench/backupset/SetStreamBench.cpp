// In-process throughput of the set writer and reader against the plain work each stage stands
// on: copying in 64 KiB pieces, AES-256 (ECB) through the same EVP code, zlib deflate level 6
// and inflate in 64 KiB pieces. Same generated data for all, 64 MiB per iteration.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "DataGen.h"
#include "backupset/MyMedia.h"
#include "backupset/SetDigest.h"
#include "backupset/SetFormat2.h"
#include "core/Aes.h"

namespace {

using quendel::MyMedia;
using quendel::bench::DataGen;

constexpr size_t kDataSize = 64u << 20;
constexpr size_t kPiece = 65536;

const std::vector<uint8_t>& Data(int kind) {
    static std::vector<uint8_t> data[2];
    if (data[kind].empty()) {
        data[kind].resize(kDataSize);
        DataGen(kind == 0 ? DataGen::Kind::kRandom : DataGen::Kind::kDatabase, 3)
            .Fill(data[kind].data(), kDataSize);
    }
    return data[kind];
}

// Consumes what it is given, as a file write would read it once.
void Discard(const uint8_t* data, size_t count, uint64_t* sum) { *sum += count + data[count - 1]; }

// The set's destination: consumes what it is given, or keeps it.
class BenchSink final : public quendel::ByteSink {
public:
    explicit BenchSink(std::vector<uint8_t>* keep = nullptr) : keep_(keep) {}
    quendel::Status Append(const uint8_t* data, size_t count) override {
        if (keep_ != nullptr)
            keep_->insert(keep_->end(), data, data + count);
        else
            Discard(data, count, &sum_);
        return quendel::Status::Ok();
    }
    quendel::Status Finish() override { return quendel::Status::Ok(); }
    void Abort() override {}
    uint64_t Sum() const { return sum_; }

private:
    std::vector<uint8_t>* keep_;
    uint64_t sum_ = 0;
};

// These figures are of format 1.
quendel::MediaWriteOptions Format1() {
    quendel::MediaWriteOptions options;
    options.format = 1;
    return options;
}

struct Setting {
    bool compress;
    bool encrypt;
};


std::vector<uint8_t> MakeSet(const std::vector<uint8_t>& data, Setting s) {
    std::vector<uint8_t> set;
    BenchSink collect(&set);
    MyMedia media;
    media.SetWriteOptions(Format1());
    bool ok = media.BeginWrite("bench.bk", s.compress, 6, s.encrypt, 1, 2, "benchmark password",
                               nullptr, 0, &collect)
                  .ok();
    for (size_t off = 0; ok && off < data.size(); off += kPiece)
        ok = media.WriteData(data.data() + off, std::min(kPiece, data.size() - off), false).ok();
    if (ok) ok = media.WriteData(nullptr, 0, true).ok();
    if (!ok) set.clear();
    return set;
}

void BM_Copy64K(benchmark::State& state) {
    const auto& data = Data(static_cast<int>(state.range(0)));
    std::vector<uint8_t> piece(kPiece);
    uint64_t sum = 0;
    for (auto _ : state) {
        for (size_t off = 0; off < data.size(); off += kPiece) {
            std::memcpy(piece.data(), data.data() + off, kPiece);
            Discard(piece.data(), kPiece, &sum);
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_Aes256Evp64K(benchmark::State& state) {
    const auto& data = Data(static_cast<int>(state.range(0)));
    quendel::AesEcb aes;
    uint8_t key[32] = {1};
    aes.SetKey(key, 256);
    std::vector<uint8_t> piece(kPiece);
    uint64_t sum = 0;
    for (auto _ : state) {
        for (size_t off = 0; off < data.size(); off += kPiece) {
            std::memcpy(piece.data(), data.data() + off, kPiece);
            aes.Encrypt(piece.data(), kPiece);
            Discard(piece.data(), kPiece, &sum);
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_Deflate6(benchmark::State& state) {
    const auto& data = Data(static_cast<int>(state.range(0)));
    std::vector<uint8_t> out(kPiece);
    uint64_t sum = 0;
    for (auto _ : state) {
        z_stream z{};
        deflateInit(&z, 6);
        for (size_t off = 0; off < data.size(); off += kPiece) {
            z.next_in = const_cast<Bytef*>(data.data() + off);
            z.avail_in = kPiece;
            bool last = off + kPiece >= data.size();
            int r;
            do {
                z.next_out = out.data();
                z.avail_out = kPiece;
                r = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
                if (z.avail_out < kPiece) Discard(out.data(), kPiece - z.avail_out, &sum);
            } while (z.avail_out == 0 && r != Z_STREAM_END);
        }
        deflateEnd(&z);
    }
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_Inflate(benchmark::State& state) {
    const auto& data = Data(static_cast<int>(state.range(0)));
    uLongf packedSize = compressBound(data.size());
    std::vector<uint8_t> packed(packedSize);
    compress2(packed.data(), &packedSize, data.data(), data.size(), 6);
    std::vector<uint8_t> out(kPiece);
    uint64_t sum = 0;
    for (auto _ : state) {
        z_stream z{};
        inflateInit(&z);
        for (size_t off = 0; off < packedSize; off += kPiece) {
            z.next_in = packed.data() + off;
            z.avail_in = static_cast<uInt>(std::min<size_t>(kPiece, packedSize - off));
            do {
                z.next_out = out.data();
                z.avail_out = kPiece;
                inflate(&z, Z_NO_FLUSH);
                if (z.avail_out < kPiece) Discard(out.data(), kPiece - z.avail_out, &sum);
            } while (z.avail_out == 0);
        }
        inflateEnd(&z);
    }
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

template <bool kCompress, bool kEncrypt>
void BM_Writer(benchmark::State& state) {
    const auto& data = Data(static_cast<int>(state.range(0)));
    uint64_t sum = 0;
    for (auto _ : state) {
        BenchSink discard;
        MyMedia media;
        media.SetWriteOptions(Format1());
        bool ok = media.BeginWrite("bench.bk", kCompress, 6, kEncrypt, 1, 2, "benchmark password",
                                   nullptr, 0, &discard)
                      .ok();
        for (size_t off = 0; ok && off < data.size(); off += kPiece)
            ok = media.WriteData(data.data() + off, kPiece, false).ok();
        if (!ok || !media.WriteData(nullptr, 0, true).ok()) state.SkipWithError("writer failed");
        sum += discard.Sum();
    }
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

bool AnswerPassword(char* password, size_t, void*) {
    std::strcpy(password, "benchmark password");
    return true;
}

template <bool kCompress, bool kEncrypt>
void BM_Reader(benchmark::State& state) {
    const auto& data = Data(static_cast<int>(state.range(0)));
    std::vector<uint8_t> set = MakeSet(data, {kCompress, kEncrypt});
    uint64_t sum = 0;
    for (auto _ : state) {
        BenchSink discard;
        MyMedia media;
        media.BeginRead(AnswerPassword, nullptr, &discard, nullptr);
        for (size_t off = 0; off < set.size(); off += kPiece)
            media.FeedData(set.data() + off, std::min(kPiece, set.size() - off), false);
        if (media.FeedData(nullptr, 0, true) < 0) state.SkipWithError("reader failed");
        sum += discard.Sum();
    }
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// The set digest the agent records for every set (SetDigest.h): SHA-256 of the bytes in 64 KiB
// pieces, the reference for what the digest costs.
void BM_SetDigest64K(benchmark::State& state) {
    const auto& data = Data(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        quendel::SetDigester digester;
        for (size_t off = 0; off < data.size(); off += kPiece) digester.Append(data.data() + off, kPiece);
        benchmark::DoNotOptimize(digester.Finish());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// The sink as the agent's backup engine wraps its destination: every byte the writer hands on
// goes through the set digest, then to the destination; Digester is the inline SetDigester (the
// writer's thread hashes) or the OverlappedSetDigester (a thread of its own hashes).
template <typename Digester>
class DigestingBenchSink final : public quendel::ByteSink {
public:
    quendel::Status Append(const uint8_t* data, size_t count) override {
        digester_.Append(data, count);
        return inner_.Append(data, count);
    }
    quendel::Status RewriteHead(const uint8_t* data, size_t count) override {
        digester_.RewriteHead(data, count);
        return quendel::Status::Ok();
    }
    quendel::Status Finish() override { return quendel::Status::Ok(); }
    void Abort() override {}
    uint64_t Sum() { return inner_.Sum() + digester_.Finish().size; }

private:
    BenchSink inner_;
    Digester digester_;
};

// The set writer as the agent runs it (format 2, zlib 6 when compressed, AES-256-GCM when
// encrypted, two worker threads). kDigest: 0 without the set digest, 1 hashed inline on the
// writer's thread, 2 hashed on a thread of its own (what the agent does).
template <bool kCompress, bool kEncrypt, int kDigest>
void BM_AgentWriter(benchmark::State& state) {
    const auto& data = Data(static_cast<int>(state.range(0)));
    quendel::MediaWriteOptions options;
    options.format = 2;
    options.kdf = quendel::KdfParams{quendel::setformat2::kKdfScrypt, 10, 8, 1};
    uint64_t sum = 0;
    for (auto _ : state) {
        BenchSink plain;
        DigestingBenchSink<quendel::SetDigester> inline_;
        DigestingBenchSink<quendel::OverlappedSetDigester> overlapped;
        quendel::ByteSink* sink = kDigest == 0   ? static_cast<quendel::ByteSink*>(&plain)
                                  : kDigest == 1 ? static_cast<quendel::ByteSink*>(&inline_)
                                                 : &overlapped;
        MyMedia media;
        media.SetWriteOptions(options);
        media.SetWorkerThreads(2);
        bool ok = media.BeginWrite("bench.bk", kCompress, 6, kEncrypt, 1, 2, "benchmark password",
                                   nullptr, 0, sink)
                      .ok();
        for (size_t off = 0; ok && off < data.size(); off += kPiece)
            ok = media.WriteData(data.data() + off, kPiece, false).ok();
        if (!ok || !media.WriteData(nullptr, 0, true).ok()) state.SkipWithError("writer failed");
        sum += kDigest == 0 ? plain.Sum() : kDigest == 1 ? inline_.Sum() : overlapped.Sum();
    }
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// Argument: 0 incompressible data, 1 database-like data.
BENCHMARK(BM_SetDigest64K)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_AgentWriter, false, false, 0)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_AgentWriter, false, false, 1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_AgentWriter, false, false, 2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_AgentWriter, true, true, 0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_AgentWriter, true, true, 1)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_AgentWriter, true, true, 2)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Copy64K)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Writer, false, false)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Reader, false, false)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Aes256Evp64K)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Writer, false, true)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Reader, false, true)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Deflate6)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Writer, true, false)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inflate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Reader, true, false)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// What lets a stored set be checked where it lies: the set digest (head and body hashed apart,
// since the head is rewritten at the end of a backup), the manifest beside the set, and the
// framing walk that needs no key.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "MediaTestUtil.h"
#include "backupset/SetDigest.h"
#include "backupset/SetFormat.h"
#include "backupset/SetFormat2.h"
#include "backupset/SetFraming.h"
#include "backupset/SetManifest.h"
#include "core/Md5.h"

namespace quendel::test {
namespace {

constexpr size_t kHeader = setformat::kHeaderSize;

// An anonymous file holding bytes; closed when the object goes.
class MemFile {
public:
    explicit MemFile(const Bytes& bytes) : fd_(memfd_create("set", 0)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    ~MemFile() { close(fd_); }
    int fd() const { return fd_; }

private:
    int fd_;
};

std::string Sha256Hex(const uint8_t* data, size_t count) {
    uint8_t out[32];
    unsigned length = 0;
    EVP_Digest(data, count, out, &length, EVP_sha256(), nullptr);
    return ToHex(out, length);
}

// The definition, computed plainly over the whole bytes.
SetDigest Reference(const Bytes& bytes) {
    size_t headLength = std::min(bytes.size(), kHeader);
    SetDigest d;
    d.size = bytes.size();
    uint8_t both[64];
    unsigned length = 0;
    EVP_Digest(bytes.data(), headLength, both, &length, EVP_sha256(), nullptr);
    EVP_Digest(bytes.data() + headLength, bytes.size() - headLength, both + 32, &length,
               EVP_sha256(), nullptr);
    d.head = ToHex(both, 32);
    d.body = ToHex(both + 32, 32);
    d.digest = Sha256Hex(both, sizeof both);
    return d;
}

TEST(SetDigestTest, StreamedWithRewrittenHeadEqualsTheFile) {
    for (size_t size : {size_t(0), size_t(1), size_t(2047), size_t(2048), size_t(2049),
                        size_t(3 * 1024 * 1024 + 17)}) {
        SCOPED_TRACE("size " + std::to_string(size));
        const Bytes bytes = RandomBytes(size, static_cast<uint32_t>(size) + 1);
        SetDigest fromFile;
        MemFile file(bytes);
        ASSERT_TRUE(DigestFile(file.fd(), &fromFile).ok());
        EXPECT_EQ(fromFile, Reference(bytes));

        // Streamed in mixed pieces with a zeroed head, the real head put back at the end.
        Bytes first = bytes;
        const size_t headLength = std::min(size, kHeader);
        std::fill(first.begin(), first.begin() + static_cast<long>(headLength), 0);
        SetDigester digester;
        size_t at = 0;
        for (size_t piece : RandomPieces(size, 7)) {
            digester.Append(first.data() + at, piece);
            at += piece;
        }
        ASSERT_EQ(at, size);
        EXPECT_FALSE(digester.RewriteHead(bytes.data(), headLength + 1));
        EXPECT_TRUE(digester.RewriteHead(bytes.data(), headLength));
        EXPECT_EQ(digester.Size(), size);
        EXPECT_EQ(digester.Finish(), fromFile);

        // The same on a thread of its own, the head rewritten in order with the bytes.
        OverlappedSetDigester overlapped;
        at = 0;
        for (size_t piece : RandomPieces(size, 8)) {
            overlapped.Append(first.data() + at, piece);
            at += piece;
        }
        EXPECT_FALSE(overlapped.RewriteHead(bytes.data(), headLength + 1));
        EXPECT_TRUE(overlapped.RewriteHead(bytes.data(), headLength));
        EXPECT_EQ(overlapped.Finish(), fromFile);
    }
}

// A head rewritten while the body still streams applies to the head alone; a digester dropped
// unfinished stops its thread.
TEST(SetDigestTest, TheOverlappedDigesterTakesARewriteInOrder) {
    const Bytes bytes = RandomBytes(5 << 20, 12);
    Bytes changed = bytes;
    std::fill(changed.begin(), changed.begin() + 2048, 0);
    OverlappedSetDigester overlapped;
    overlapped.Append(changed.data(), 3 << 20);
    ASSERT_TRUE(overlapped.RewriteHead(bytes.data(), 2048));
    overlapped.Append(changed.data() + (3 << 20), bytes.size() - (3 << 20));
    EXPECT_EQ(overlapped.Finish(), Reference(bytes));
    OverlappedSetDigester dropped;
    dropped.Append(bytes.data(), bytes.size());
}

TEST(SetDigestTest, EmptySetHashesNothingTwice) {
    const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    SetDigest d = SetDigester().Finish();
    EXPECT_EQ(d.head, empty);
    EXPECT_EQ(d.body, empty);
    EXPECT_EQ(d.size, 0u);
    EXPECT_EQ(d.digest.size(), 64u);
}

TEST(SetDigestTest, ARewriteOfPartOfTheHeadKeepsTheRest) {
    const Bytes bytes = RandomBytes(5000, 3);
    Bytes changed = bytes;
    changed[10] ^= 1;
    SetDigester digester;
    digester.Append(changed.data(), changed.size());
    ASSERT_TRUE(digester.RewriteHead(bytes.data(), 100));
    EXPECT_EQ(digester.Finish(), Reference(bytes));
}

SetManifest SampleManifest() {
    SetManifest m;
    m.set = "[Sales]_[full]_[2026_12_14_03_00_00].bk";
    m.digest = Reference(RandomBytes(3000, 9));
    return m;
}

TEST(SetManifestTest, FormatsAndParsesBack) {
    SetManifest m = SampleManifest();
    const std::string text = FormatManifest(m);
    EXPECT_EQ(text, "quendel-set-manifest 1\nset " + m.set + "\nsize 3000\nhead " + m.digest.head +
                        "\nbody " + m.digest.body + "\nsha256 " + m.digest.digest + "\n");
    SetManifest back;
    ASSERT_TRUE(ParseManifest(text, &back).ok());
    EXPECT_EQ(back, m);

    m.etag = "\"0123456789abcdef0123456789abcdef-3\"";
    m.parts = 3;
    ASSERT_TRUE(ParseManifest(FormatManifest(m), &back).ok());
    EXPECT_EQ(back, m);
    EXPECT_NE(FormatManifest(m).find("\netag \"0123456789abcdef0123456789abcdef-3\"\nparts 3\n"),
              std::string::npos);
    // Unknown keys are ignored; CR LF line ends are taken.
    ASSERT_TRUE(ParseManifest(FormatManifest(m) + "later-key something\n", &back).ok());
    EXPECT_EQ(back, m);
    std::string crlf;
    for (char c : FormatManifest(m)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    ASSERT_TRUE(ParseManifest(crlf, &back).ok());
    EXPECT_EQ(back, m);
}

TEST(SetManifestTest, RefusesDamagedText) {
    const std::string good = FormatManifest(SampleManifest());
    auto without = [&](const std::string& key) {
        size_t at = good.find("\n" + key + " ");
        return good.substr(0, at + 1) + good.substr(good.find('\n', at + 1) + 1);
    };
    auto replaced = [&](const std::string& key, const std::string& value) {
        size_t at = good.find("\n" + key + " ") + key.size() + 2;
        return good.substr(0, at) + value + good.substr(good.find('\n', at));
    };
    struct Case {
        std::string text, why;
    } cases[] = {
        {"", "not a set manifest"},
        {"quendel-set-manifest 2\n" + good.substr(good.find('\n') + 1), "not a set manifest"},
        {without("set"), "no set line"},
        {without("size"), "no size line"},
        {without("body"), "no body line"},
        {without("sha256"), "no sha256 line"},
        {replaced("size", "12x"), "size is not a number"},
        {replaced("size", "-1"), "size is not a number"},
        {replaced("head", "abc"), "head is not 64 hex digits"},
        {replaced("sha256", std::string(64, 'G')), "sha256 is not 64 hex digits"},
        {replaced("set", "../x.bk"), "names no set file"},
        {good + "parts many\n", "parts is not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SetManifest out;
        Status parsed = ParseManifest(c.text, &out);
        ASSERT_FALSE(parsed.ok());
        EXPECT_NE(parsed.message().find(c.why), std::string::npos) << parsed.message();
    }
}

TEST(SetManifestTest, Names) {
    EXPECT_TRUE(IsManifestName("[a]_[full]_[2026_12_14_03_00_00].bk.sha256"));
    EXPECT_TRUE(IsManifestName("x.bk.sha256"));
    EXPECT_FALSE(IsManifestName(".bk.sha256"));
    EXPECT_FALSE(IsManifestName("x.bk"));
    EXPECT_FALSE(IsManifestName("x.sha256"));
    EXPECT_FALSE(IsManifestName("x.bk.sha256.part"));
    EXPECT_EQ(ManifestNameFor("x.bk"), "x.bk.sha256");
    EXPECT_EQ(SetNameOfManifest("x.bk.sha256"), "x.bk");
    EXPECT_EQ(SetNameOfManifest("x.bk"), "");
}

// --- Framing -----------------------------------------------------------------------------

struct Kind {
    const char* name;
    uint32_t format;
    bool compress, encrypt;
    int32_t encryptType = 1;
};

const Kind kKinds[] = {
    {"format 1 plain", 1, false, false},
    {"format 1 compressed", 1, true, false},
    {"format 1 TEA", 1, false, true, 0},
    {"format 1 compressed AES", 1, true, true},
    {"format 2 plain", 2, false, false},
    {"format 2 compressed", 2, true, false},
    {"format 2 sealed", 2, false, true},
    {"format 2 compressed sealed", 2, true, true},
};

// A set cut into its units (chunks, or blocks of the block sequence), to damage it as a whole
// unit and put it together again.
struct Units {
    Bytes header;
    std::vector<Bytes> units;
};

Units Split(const Kind& kind, const Bytes& stored) {
    Units u;
    u.header.assign(stored.begin(), stored.begin() + kHeader);
    if (kind.format == 2) {
        for (ChunkSpan span : ChunkSpans(stored))
            u.units.emplace_back(stored.begin() + static_cast<long>(span.offset),
                                 stored.begin() + static_cast<long>(span.offset + span.length));
        return u;
    }
    Bytes body = kind.compress ? InflateBody(stored) : Bytes(stored.begin() + kHeader, stored.end());
    size_t at = 0;
    while (at < body.size()) {
        size_t stored = Le32(body, at + setformat::kBlockStoredLengthOffset);
        size_t length = setformat::kBlockHeaderSize + stored;
        u.units.emplace_back(body.begin() + static_cast<long>(at),
                             body.begin() + static_cast<long>(at + length));
        at += length;
    }
    return u;
}

Bytes Join(const Kind& kind, const Units& u) {
    Bytes body;
    for (const Bytes& unit : u.units) body.insert(body.end(), unit.begin(), unit.end());
    if (kind.format == 1) return WithBody(u.header, body, kind.compress);
    Bytes out = u.header;
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

struct Damage {
    const char* name;
    void (*apply)(Units*);
    bool appendBytes;  // 100 bytes after the stored set
    const char* format1;  // what the reason says (nullptr: the framing is sound)
    const char* format2;
};

const Damage kDamages[] = {
    {"sound", [](Units*) {}, false, nullptr, nullptr},
    {"truncated inside a unit",
     [](Units* u) {
         u->units.resize(2);
         u->units[1].resize(u->units[1].size() / 2);
     },
     false, "ends inside a block", "chunk 1 at offset"},
    {"truncated at a unit boundary (no final mark)", [](Units* u) { u->units.pop_back(); }, false,
     "ends before its last block", "without the final chunk"},
    {"a unit header byte flipped", [](Units* u) { u->units[1][1] ^= 0x40; }, false,
     "block 1 carries sequence number", "chunk 1 at offset"},
    {"two units swapped", [](Units* u) { std::swap(u->units[1], u->units[2]); }, false,
     "block 1 carries sequence number 2", "carries index 2"},
    {"bytes appended", [](Units*) {}, true, "Data follows", "100 bytes follow the final chunk"},
    // Not a framing fault in format 2 (the digest finds it); format 1's block checksums do.
    {"a payload byte flipped", [](Units* u) { u->units[1][1500] ^= 0x40; }, false,
     "does not match its checksum", nullptr},
};

TEST(SetFramingTest, TableOfDamagedSetsOfEveryKind) {
    const Bytes data = DatabaseLikeBytes(3 * setformat2::kChunkSize + 4321, 5);
    for (const Kind& kind : kKinds) {
        WriteParams params;
        params.format = kind.format;
        params.compress = kind.compress;
        params.encrypt = kind.encrypt;
        params.encryptType = kind.encryptType;
        params.encryptBits = kind.format == 2 ? 2 : 1;
        const Bytes stored = MustWrite(data, params);
        for (const Damage& damage : kDamages) {
            SCOPED_TRACE(std::string(kind.name) + ", " + damage.name);
            Units units = Split(kind, stored);
            ASSERT_GE(units.units.size(), 4u);
            damage.apply(&units);
            Bytes damaged = damage.apply == kDamages[0].apply ? stored : Join(kind, units);
            if (damage.appendBytes) damaged.insert(damaged.end(), 100, 0x5a);
            MemFile file(damaged);
            FramingReport report;
            ASSERT_TRUE(WalkSetFraming(file.fd(), &report).ok());
            EXPECT_EQ(report.format, static_cast<int>(kind.format));
            EXPECT_EQ(report.size, damaged.size());
            const char* expected = kind.format == 1 ? damage.format1 : damage.format2;
            if (expected == nullptr) {
                EXPECT_EQ(report.verdict, FramingReport::Verdict::kSound) << report.reason;
                EXPECT_STREQ(report.Word(), "ok");
                EXPECT_EQ(report.plainBytes, data.size());
                EXPECT_EQ(report.units, kind.format == 2 ? 4u
                                                         : data.size() / setformat::kBlockPayloadMax + 1);
                EXPECT_EQ(report.reason, "");
            } else {
                EXPECT_EQ(report.verdict, FramingReport::Verdict::kBad);
                EXPECT_STREQ(report.Word(), "bad");
                EXPECT_NE(report.reason.find(expected), std::string::npos) << report.reason;
            }
        }
    }
}

TEST(SetFramingTest, ReasonsSayWhere) {
    WriteParams params;
    params.format = 2;
    const Bytes stored = MustWrite(DatabaseLikeBytes(3 * setformat2::kChunkSize + 10, 2), params);
    const std::vector<ChunkSpan> spans = ChunkSpans(stored);
    ASSERT_EQ(spans.size(), 4u);
    Bytes swapped = stored;  // chunks 1 and 2 hold the same length: swap them in place
    std::copy(stored.begin() + static_cast<long>(spans[2].offset),
              stored.begin() + static_cast<long>(spans[2].offset + spans[2].length),
              swapped.begin() + static_cast<long>(spans[1].offset));
    MemFile file(swapped);
    FramingReport report;
    ASSERT_TRUE(WalkSetFraming(file.fd(), &report).ok());
    EXPECT_EQ(report.reason.rfind("chunk 1 at offset " + std::to_string(spans[1].offset) +
                                      ": Chunk out of order: chunk 1 carries index 2",
                                  0),
              0u)
        << report.reason;
    EXPECT_EQ(report.units, 1u);

    Bytes cut(stored.begin(), stored.begin() + static_cast<long>(spans[3].offset + 20));
    MemFile cutFile(cut);
    ASSERT_TRUE(WalkSetFraming(cutFile.fd(), &report).ok());
    EXPECT_EQ(report.reason, "chunk 3 at offset " + std::to_string(spans[3].offset) +
                                 ": the file ends inside the chunk header (20 of 48 bytes)");
}

TEST(SetFramingTest, WhatIsNoSet) {
    WriteParams params;
    params.format = 2;
    const Bytes stored = MustWrite(DatabaseLikeBytes(5000, 2), params);
    struct Case {
        const char* name;
        Bytes bytes;
        FramingReport::Verdict verdict;
        const char* why;
    } cases[] = {
        {"empty", {}, FramingReport::Verdict::kUnknown, "shorter than a set header"},
        {"inside the header", Bytes(stored.begin(), stored.begin() + 2000),
         FramingReport::Verdict::kUnknown, "shorter than a set header"},
        {"other bytes", RandomBytes(10000, 4), FramingReport::Verdict::kUnknown,
         "does not start with a set header"},
        {"format 2 header damaged", stored, FramingReport::Verdict::kBad,
         "header is damaged"},
    };
    cases[3].bytes[300] ^= 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemFile file(c.bytes);
        FramingReport report;
        ASSERT_TRUE(WalkSetFraming(file.fd(), &report).ok());
        EXPECT_EQ(report.verdict, c.verdict);
        EXPECT_NE(report.reason.find(c.why), std::string::npos) << report.reason;
    }
}

TEST(SetFramingTest, SetsOfEarlierWritersAreSound) {
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(QUENDEL_BACKUPSET_TEST_DATA)) {
        if (entry.path().extension() != ".bk") continue;
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path(), std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        MemFile file(bytes);
        FramingReport report;
        ASSERT_TRUE(WalkSetFraming(file.fd(), &report).ok());
        EXPECT_TRUE(report.Sound()) << report.reason;
        ++seen;
    }
    EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace quendel::test

// Format 2: compressed chunks sealed with AES-256-GCM. Tampering, passwords, the guard against
// readers that know format 1 alone, the header the tools read, and format-1 sets made by the
// writer before format 2 existed.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "MediaTestUtil.h"
#include "backupset/SetFormat.h"
#include "backupset/SetFormat2.h"

namespace quendel::test {
namespace {

using namespace setformat2;
// Format 2 keeps the format-1 header size; every slice of a set below starts after these kHeader
// bytes.
constexpr size_t kHeader = setformat::kHeaderSize;

// A compressed format-2 set at zlib level 6, encrypted with type 1 and bits 2; the header test
// reads its cipher back as AES-256-GCM. The extra text is checked word for word there.
WriteParams Sealed(std::string password = "Tamper Proof 9") {
    WriteParams w;
    w.format = 2;
    w.compress = true;
    w.level = 6;
    w.encrypt = true;
    w.encryptType = 1;
    w.encryptBits = 2;
    w.password = std::move(password);
    w.extra = "SalesData\r\nSalesLog\r\n";
    return w;
}

// Read parameters that offer exactly one password.
ReadParams Answer(std::string password = "Tamper Proof 9") {
    ReadParams r;
    r.passwords = {std::move(password)};
    return r;
}

// Four chunks, the last one short.
Bytes FourChunks() { return DatabaseLikeBytes(3 * kChunkSize + 4321, 21); }

// Rebuilds a set from head's header followed by the given chunk spans, each copied from offset to
// offset + length in the order listed, so chunks can be reordered, dropped or taken from another
// set while the header stays intact.
Bytes Concat(std::initializer_list<std::pair<const Bytes*, ChunkSpan>> parts, const Bytes& head) {
    Bytes out(head.begin(), head.begin() + kHeader);
    for (const auto& [from, span] : parts)
        out.insert(out.end(), from->begin() + span.offset, from->begin() + span.offset + span.length);
    return out;
}

// Every case must fail without falling back to raw. The reader may deliver at most soundChunks *
// kChunkSize bytes, and whatever it delivers must be a prefix of the written data; for example, a
// flipped byte in chunk 1 still lets chunk 0 through, so soundChunks is 1.
TEST(Format2Tamper, EveryChangeFailsAndNothingAfterItIsDelivered) {
    Bytes data = FourChunks();
    Bytes stored = MustWrite(data, Sealed());
    std::vector<ChunkSpan> c = ChunkSpans(stored);
    ASSERT_EQ(c.size(), 4u);
    // Written with the same data and password, but it gets another salt, so its chunk 1 must not
    // pass as the first set's chunk 1.
    Bytes other = MustWrite(data, Sealed());  // same data and password, another salt

    struct Case {
        const char* label;
        Bytes set;
        size_t soundChunks;  // chunks that may reach the sink before the damage shows
    };
    std::vector<Case> cases;
    auto add = [&](const char* label, Bytes set, size_t sound) {
        cases.push_back({label, std::move(set), sound});
    };
    Bytes flipped = stored;
    // Flips a bit 100 bytes into chunk 1's payload, past its header.
    flipped[c[1].offset + kChunkHeaderSize + 100] ^= 0x01;
    add("flipped payload byte", flipped, 1);
    Bytes flippedTag = stored;
    flippedTag[c[2].offset + kChunkTagOffset] ^= 0x80;
    add("flipped tag byte", flippedTag, 2);
    Bytes flippedNonce = stored;
    // Damage in chunk 0's nonce leaves nothing deliverable.
    flippedNonce[c[0].offset + kChunkNonceOffset + 3] ^= 0x10;
    add("flipped nonce byte", flippedNonce, 0);
    // Chunk 2 now sits in place 1, so only chunk 0 may be delivered.
    add("chunks 1 and 2 swapped",
        Concat({{&stored, c[0]}, {&stored, c[2]}, {&stored, c[1]}, {&stored, c[3]}}, stored), 1);
    Bytes renumbered = Concat({{&stored, c[0]}, {&stored, c[2]}, {&stored, c[1]}, {&stored, c[3]}},
                              stored);
    // Even with the index field matching its new place, the moved chunk must still be refused
    // after chunk 0.
    PutLe32(renumbered, c[1].offset + kChunkIndexOffset, 1);  // index edited to fit the place
    add("chunk swapped, index edited", renumbered, 1);
    add("chunk 1 dropped", Concat({{&stored, c[0]}, {&stored, c[2]}, {&stored, c[3]}}, stored), 1);
    // All three remaining chunks are whole and may be delivered, yet the set must still fail
    // because it ends without its final chunk.
    add("last chunk removed", Concat({{&stored, c[0]}, {&stored, c[1]}, {&stored, c[2]}}, stored),
        3);
    // Sets the final flag on what is now the last chunk; with that edit, chunk 2 itself must be
    // refused, so only 2 chunks count as sound.
    Bytes markedFinal = Concat({{&stored, c[0]}, {&stored, c[1]}, {&stored, c[2]}}, stored);
    PutLe32(markedFinal, c[2].offset + kChunkFlagsOffset,
            Le32(markedFinal, c[2].offset + kChunkFlagsOffset) | kChunkFinal);
    add("last chunk removed, final mark moved", markedFinal, 2);
    add("chunk from another set of the same password",
        Concat({{&stored, c[0]}, {&other, c[1]}, {&stored, c[2]}, {&stored, c[3]}}, stored), 1);
    // The set's own last chunk is repeated after the end; all four real chunks may arrive, but the
    // trailing copy must turn the read into a failure.
    Bytes appended = stored;
    appended.insert(appended.end(), stored.begin() + c[3].offset, stored.end());
    add("last chunk appended again", appended, 4);
    Bytes oneByte = stored;
    oneByte.push_back(0);
    add("one byte appended", oneByte, 4);
    // Cut 77 bytes into chunk 2, so chunks 0 and 1 may be delivered.
    add("cut inside a chunk", Bytes(stored.begin(), stored.begin() + c[2].offset + 77), 2);
    // Each header field is changed twice: once with the header checksum renewed and once with it
    // left stale. Both must fail before any chunk is delivered.
    struct HeaderChange {
        const char* label;
        size_t offset;
        uint32_t value;
    } headerChanges[] = {
        {"header: level changed", kLevelOffset, 1},
        {"header: name changed", setformat::kNameOffset, 0x41414141},
        {"header: extra length changed", setformat::kExtraLengthOffset, 10},
        {"header: created changed", setformat::kCreatedOffset, 0x30303030},
        {"header: chunk size changed", kChunkSizeOffset, 2 * kChunkSize},
        {"header: encryption switched off", setformat::kEncryptOffset, 0},
        {"header: compression switched off", kCompressionOffset, 0},
        {"header: salt changed", kSaltOffset, 0},
        {"header: kdf cost changed", kKdfCostOffset, 11},
        {"header: key check changed", kKeyCheckOffset + 4, 0},
    };
    for (const HeaderChange& h : headerChanges) {
        Bytes set = stored;
        PutLe32(set, h.offset, h.value);
        FixHeaderChecksum(set);  // the checksum recomputed, as someone altering a set would
        add(h.label, set, 0);
        Bytes unfixed = stored;
        PutLe32(unfixed, h.offset, h.value);
        // The same change with the stale checksum; it is added straight to cases with a shared
        // label.
        cases.push_back({"(checksum not fixed)", unfixed, 0});
    }

    for (const Case& tc : cases) {
        // Seed 0 and seed 5 feed each damaged set whole and in seeded pieces, so detection cannot
        // depend on where feed calls split.
        for (uint32_t seed : {0u, 5u}) {
            ReadParams r = Answer();
            r.pieceSeed = seed;
            ReadResult got = ReadSet(tc.set, r);
            EXPECT_LT(got.result, 0) << tc.label;
            EXPECT_FALSE(got.raw) << tc.label;
            // For example, soundChunks 2 allows up to 2 * kChunkSize delivered bytes and no more.
            EXPECT_LE(got.data.size(), tc.soundChunks * kChunkSize) << tc.label;
            // Compared against the start of the written data: no invented or reordered bytes may
            // reach the sink.
            EXPECT_TRUE(std::equal(got.data.begin(), got.data.end(), data.begin()))
                << tc.label << ": bytes delivered that were not written";
        }
    }
}

// Three wrong answers end the read with three prompts and three messages, so the right password in
// fourth place is never asked for. Only the header is fed, since that is enough to refuse.
TEST(Format2Password, ThreeWrongPasswordsFailBeforeAnyData) {
    Bytes stored = MustWrite(FourChunks(), Sealed());
    ReadParams r;
    r.passwords = {"wrong 1", "wrong 2", "wrong 3", "Tamper Proof 9"};
    // The header alone is enough to refuse: no chunk is read.
    ReadResult got = ReadSet(Bytes(stored.begin(), stored.begin() + kHeader), r);
    EXPECT_EQ(got.result, kMediaNoPassword);
    EXPECT_EQ(got.passwordQuestions, 3);
    EXPECT_EQ(got.messages, std::vector<std::string>(3, "*** Invalid password!"));
    EXPECT_TRUE(got.data.empty());

    // One wrong answer, then the right one: two prompts, one message, and the full data.
    r.passwords = {"wrong", "Tamper Proof 9"};
    got = ReadSet(stored, r);
    EXPECT_GE(got.result, 0) << got.error;
    EXPECT_EQ(got.passwordQuestions, 2);
    EXPECT_EQ(got.messages.size(), 1u);
    EXPECT_TRUE(got.data == FourChunks());

    // With the callback off, the same list is never consulted and the set is refused.
    r.passwordCallback = false;
    EXPECT_EQ(ReadSet(stored, r).result, kMediaNoPassword);
}

// Format 2 keys on the whole password. The 32- and 63-character prefixes of a 64-character
// password are refused, a password of exactly kPasswordMaxBytes works, and one byte more makes the
// write fail at begin with an error naming 1024.
TEST(Format2Password, LongPasswordsAreUsedWhole) {
    const std::string password64 =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-+";
    ASSERT_EQ(password64.size(), 64u);
    Bytes data = DatabaseLikeBytes(200000, 3);
    Bytes stored = MustWrite(data, Sealed(password64));
    ReadResult got = ReadSet(stored, Answer(password64));
    ASSERT_GE(got.result, 0) << got.error;
    EXPECT_TRUE(got.data == data);
    // Format 1 would have keyed only the first 32 characters; here they are not enough.
    for (std::string part : {password64.substr(0, 32), password64.substr(0, 63)})
        EXPECT_EQ(ReadSet(stored, Answer(part)).result, kMediaNoPassword) << part.size();

    const std::string longest(kPasswordMaxBytes, 'p');
    stored = MustWrite(data, Sealed(longest));
    EXPECT_GE(ReadSet(stored, Answer(longest)).result, 0);
    WriteResult tooLong = WriteSet(data, Sealed(longest + "p"));
    EXPECT_FALSE(tooLong.begun);
    EXPECT_NE(tooLong.error.find("1024"), std::string::npos) << tooLong.error;
}

// PasswordOpensSet judges from the parsed header alone, as a read would: both formats accept the
// full 40-character password and refuse "other". The 32-character prefix opens only format 1.
TEST(Format2Password, PasswordOpensSetDecidesAsTheReader) {
    const std::string password40(40, 'q');
    for (uint32_t format : {1u, 2u}) {
        WriteParams w = Sealed(password40);
        w.format = format;
        SetHeaderInfo info = ParseSetHeader(MustWrite({}, w).data());
        EXPECT_TRUE(PasswordOpensSet(info, password40)) << format;
        EXPECT_FALSE(PasswordOpensSet(info, "other")) << format;
        // Format 1 keys the first 32 characters only; format 2 the whole password.
        EXPECT_EQ(PasswordOpensSet(info, password40.substr(0, 32)), format == 1);
    }
    // An unencrypted set reports false even for the password it was written with.
    WriteParams plain = Sealed();
    plain.encrypt = false;
    EXPECT_FALSE(PasswordOpensSet(ParseSetHeader(MustWrite({}, plain).data()), "Tamper Proof 9"));
}

// PBKDF2 with cost 1000: the header's KDF field holds PBKDF2 with the set-salt bit, the cost field
// holds 1000, and the right and wrong passwords behave as with scrypt.
TEST(Format2Password, Pbkdf2SetsAreRead) {
    WriteParams w = Sealed();
    w.kdf = KdfParams{kKdfPbkdf2, 1000, 0, 0};
    Bytes data = DatabaseLikeBytes(5000, 4);
    Bytes stored = MustWrite(data, w);
    EXPECT_EQ(Le32(stored, kKdfOffset), kKdfPbkdf2 | kKdfSetSalt);
    EXPECT_EQ(Le32(stored, kKdfCostOffset), 1000u);
    EXPECT_TRUE(ReadSet(stored, Answer()).data == data);
    EXPECT_EQ(ReadSet(stored, Answer("nope")).result, kMediaNoPassword);
}

// For levels 1, 6 and 9, compression alone must bring the data under 70% of its size, and sealing
// may add at most 1% on top of that but never shrink it.
TEST(Format2Size, EncryptionAddsAlmostNothingToCompression) {
    Bytes data = DatabaseLikeBytes(6 * kChunkSize + 999, 8);
    WriteParams plain = Sealed();
    plain.encrypt = false;
    for (int level : {1, 6, 9}) {
        plain.level = level;
        WriteParams sealed = Sealed();
        sealed.level = level;
        double compressed = double(MustWrite(data, plain).size());
        double both = double(MustWrite(data, sealed).size());
        EXPECT_LT(compressed, 0.7 * double(data.size())) << level;
        EXPECT_LE(both, compressed * 1.01) << level;
        EXPECT_GE(both, compressed) << level;
    }
}

// The writer's result does not depend on how many workers it had; without encryption the
// bytes are the same apart from the created time.
TEST(Format2Workers, StoredBytesDoNotDependOnThreads) {
    // One worker and four workers get the same pieceSeed and no encryption, so everything after
    // the header must match byte for byte; the header is left out of the comparison.
    Bytes data = DatabaseLikeBytes(5 * kChunkSize + 3, 9);
    WriteParams w;
    w.format = 2;
    w.compress = true;
    w.level = 1;
    w.pieceSeed = 12;
    w.threads = 1;
    Bytes one = MustWrite(data, w);
    w.threads = 4;
    Bytes four = MustWrite(data, w);
    ASSERT_EQ(one.size(), four.size());
    EXPECT_TRUE(std::equal(one.begin() + kHeader, one.end(), four.begin() + kHeader));
}

// Parses back every field the tools show: name, a 19-character created time, extra, level, chunk
// size, cipher and KDF text for scrypt N=2^10, r=8, p=1 with set salt.
TEST(Format2Header, KeepsTheFieldsToolsShow) {
    WriteParams w = Sealed();
    w.name = "[Sales]_[full]_[2026_12_13_01_02_03].bk";
    w.kdf = KdfParams{kKdfScrypt, 10, 8, 1};
    Bytes stored = MustWrite(DatabaseLikeBytes(1000, 1), w);
    SetHeaderInfo info = ParseSetHeader(stored.data());
    EXPECT_TRUE(info.ChecksumMatches());
    EXPECT_TRUE(info.format2Magic);
    EXPECT_EQ(info.version, 2u);
    EXPECT_EQ(info.name, w.name);
    EXPECT_EQ(info.created.size(), 19u);
    EXPECT_EQ(info.extra, w.extra);
    EXPECT_TRUE(info.Compressed());
    EXPECT_EQ(info.level, 6u);
    EXPECT_EQ(info.chunkSize, kChunkSize);
    EXPECT_EQ(info.CipherText(), "AES-256-GCM");
    EXPECT_EQ(KdfText(info.kdf), "scrypt (N=2^10, r=8, p=1, set salt)");
    // No digest of the password anywhere in the header.
    EXPECT_EQ(info.passwordDigest, "");
    // The format-1 places the import reads: extra length and extra.
    EXPECT_EQ(Le32(stored, setformat::kExtraLengthOffset), w.extra.size());

    // An uncompressed, unencrypted format-2 set still stores 1 in the compress field while
    // Compressed() reports false, so that field does not decide compression here.
    w.encrypt = false;
    w.compress = false;
    info = ParseSetHeader(MustWrite({}, w).data());
    EXPECT_FALSE(info.Compressed());
    EXPECT_EQ(info.CipherText(), "none");
    EXPECT_EQ(info.compress, 1u);  // the guard for readers of format 1
}

TEST(Format2Header, WritersUseTheSlowKeyDerivationUnlessTold) {
    // Header only: the sink refuses everything after it, so no key is derived twice.
    MyMedia media;
    Bytes header;
    TestSink sink(&header);
    ASSERT_TRUE(media.BeginWrite("x.bk", true, 6, true, 0, 0, "pw", nullptr, 0, &sink).ok());
    // The whole header reaches the sink during BeginWrite, before any data is written.
    ASSERT_EQ(header.size(), kHeader);
    SetHeaderInfo info = ParseSetHeader(header.data());
    EXPECT_EQ(info.version, 2u);  // format 2 unless asked for format 1
    EXPECT_EQ(KdfText(info.kdf), "scrypt (N=2^17, r=8, p=1, set salt)");
    EXPECT_EQ(info.CipherText(), "AES-256-GCM");  // TEA chosen, AES-256-GCM written
}

// A reader that knows format 1 alone sees a format-2 set as a format-1 set with a matching
// checksum (all it checks), made here by setting the version field to 1. It must fail and must
// not deliver the stored bytes as backup data.
TEST(Format2Header, AFormat1ReaderFailsOnEveryKindOfFormat2Set) {
    // All four combinations of compression and encryption, each with its version set to 1 and its
    // checksum renewed. An encrypted set must end with kMediaNoPassword and any other with
    // kMediaFailed, never raw and never with data.
    Bytes data = DatabaseLikeBytes(300000, 2);
    for (bool compress : {false, true}) {
        for (bool encrypt : {false, true}) {
            WriteParams w = Sealed();
            w.compress = compress;
            w.encrypt = encrypt;
            Bytes stored = MustWrite(data, w);
            PutLe32(stored, setformat::kVersionOffset, 1);
            FixHeaderChecksum(stored);
            ReadParams r = Answer();
            // Offers the full password, its 32-character prefix and an empty string.
            r.passwords = {w.password, w.password.substr(0, 32), ""};
            ReadResult got = ReadSet(stored, r);
            EXPECT_EQ(got.result, encrypt ? kMediaNoPassword : kMediaFailed) << got.error;
            EXPECT_TRUE(got.data.empty()) << compress << encrypt;
            EXPECT_FALSE(got.raw);
        }
    }
}

// Flipping a name byte breaks the header checksum; a format-2 set then fails with a "damaged"
// message instead of being passed through raw.
TEST(Format2Header, DamagedHeaderFailsInsteadOfReadingRaw) {
    WriteParams w = Sealed();
    w.encrypt = false;
    Bytes stored = MustWrite(DatabaseLikeBytes(5000, 2), w);
    stored[setformat::kNameOffset] ^= 1;  // checksum no longer matches
    ReadResult got = ReadSet(stored, Answer());
    EXPECT_EQ(got.result, kMediaFailed);
    EXPECT_FALSE(got.raw);
    EXPECT_TRUE(got.data.empty());
    EXPECT_NE(got.error.find("damaged"), std::string::npos) << got.error;
}

// Without encryption, each chunk-header field and the chunk checksum at the tag offset is
// overwritten in turn. Every damage must fail, and anything delivered before it must be a prefix
// of the data.
TEST(Format2Chunks, DamagedChunkHeadersAndChecksumsFail) {
    WriteParams w = Sealed();
    w.encrypt = false;
    Bytes data = FourChunks();
    Bytes stored = MustWrite(data, w);
    std::vector<ChunkSpan> c = ChunkSpans(stored);
    struct Damage {
        const char* label;
        size_t offset;
        uint32_t value;
    } damages[] = {
        {"marker", c[1].offset, 0x51515151},
        {"unknown flag", c[1].offset + kChunkFlagsOffset, 4 | kChunkDeflated},
        {"plain length short", c[1].offset + kChunkPlainLengthOffset, kChunkSize - 1},
        {"plain length beyond the chunk", c[3].offset + kChunkPlainLengthOffset, kChunkSize + 1},
        {"stored length huge", c[1].offset + kChunkStoredLengthOffset, 0xFFFFFFF0u},
        {"payload", c[2].offset + kChunkHeaderSize + 10, 0x12345678},
        {"checksum", c[0].offset + kChunkTagOffset, 0},
        {"final mark on a full chunk", c[0].offset + kChunkFlagsOffset, kChunkFinal | kChunkDeflated},
    };
    // Each damage is a 32-bit little-endian value written at its offset in a fresh copy of the
    // set.
    for (const Damage& d : damages) {
        Bytes damaged = stored;
        PutLe32(damaged, d.offset, d.value);
        ReadResult got = ReadSet(damaged);
        EXPECT_EQ(got.result, kMediaFailed) << d.label;
        EXPECT_TRUE(std::equal(got.data.begin(), got.data.end(), data.begin())) << d.label;
    }
}

// The sink refuses after 1, 2 or 3 calls while two workers compress. The refusal must surface
// either from the data call or from the final call, and the writer must stay failed for any later
// write.
TEST(Format2Chunks, WriterReportsARefusingSink) {
    Bytes data = DatabaseLikeBytes(3 * kChunkSize, 5);
    for (int allowed : {1, 2, 3}) {
        TestSink sink;
        sink.refuseAfterCalls = allowed;
        MyMedia media;
        media.SetWorkerThreads(2);
        ASSERT_TRUE(media.BeginWrite("x.bk", true, 1, false, 0, 0, "", nullptr, 0, &sink).ok());
        Status r = media.WriteData(data.data(), data.size(), false);
        if (r.ok()) r = media.WriteData(nullptr, 0, true);
        EXPECT_FALSE(r.ok()) << allowed;
        EXPECT_FALSE(media.WriteData(data.data(), 1, false).ok());
    }
}

// The set salt field, kSetSaltSize bytes long.
Bytes SetSaltOf(const Bytes& stored) {
    return Bytes(stored.begin() + kSetSaltOffset, stored.begin() + kSetSaltOffset + kSetSaltSize);
}
// The 32 bytes starting at offset, used for the salt, key check and header MAC fields.
Bytes FieldOf(const Bytes& stored, size_t offset) {
    return Bytes(stored.begin() + offset, stored.begin() + offset + 32);
}

// A writer that reuses one master (the Agent's sets of one job) still gives every set keys of
// its own; a reader derives that master once for all of them, and a wrong password costs a
// derivation per try.
TEST(Format2Keys, SetsOfOneMasterShareNoKeyAndReadWithOneDerivation) {
    // A master derived once with FastKdf is used for both writes, and the password in Sealed is
    // ignored for it. Both sets share the master's salt and KDF mode, but each gets its own set
    // salt, key check and header MAC.
    MasterKey master;
    Status made = NewMasterKey("Tamper Proof 9", FastKdf(), &master);
    ASSERT_TRUE(made.ok()) << made.message();
    Bytes data = DatabaseLikeBytes(2 * kChunkSize + 77, 5);
    WriteParams w = Sealed("not used: the master decides");
    w.master = &master;
    Bytes first = MustWrite(data, w);
    Bytes second = MustWrite(data, w);
    EXPECT_EQ(Le32(first, kKdfOffset), kKdfScrypt | kKdfSetSalt);
    EXPECT_EQ(FieldOf(first, kSaltOffset), FieldOf(second, kSaltOffset));
    EXPECT_EQ(FieldOf(first, kSaltOffset), Bytes(master.salt.begin(), master.salt.end()));
    EXPECT_NE(SetSaltOf(first), SetSaltOf(second));
    EXPECT_NE(SetSaltOf(first), Bytes(kSetSaltSize, 0));
    EXPECT_NE(FieldOf(first, kKeyCheckOffset), FieldOf(second, kKeyCheckOffset));
    EXPECT_NE(FieldOf(first, kHeaderMacOffset), FieldOf(second, kHeaderMacOffset));
    // The same data under another data key: the sealed payloads differ from the first byte on.
    std::vector<ChunkSpan> a = ChunkSpans(first), b = ChunkSpans(second);
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_NE(first[a[0].offset + kChunkHeaderSize], second[b[0].offset + kChunkHeaderSize]);

    // ForgetOpenedMasters clears the reader's kept masters, and MasterDerivations counts
    // derivations. Reading both sets and asking PasswordOpensSet costs one derivation in all,
    // while each of the kMediaPasswordTries wrong answers costs one more.
    ForgetOpenedMasters();
    const uint64_t before = MasterDerivations();
    EXPECT_TRUE(ReadSet(first, Answer()).data == data);
    EXPECT_TRUE(ReadSet(second, Answer()).data == data);
    SetHeaderInfo info = ParseSetHeader(second.data());
    EXPECT_TRUE(PasswordOpensSet(info, "Tamper Proof 9"));
    EXPECT_EQ(MasterDerivations() - before, 1u);
    ReadParams wrong;
    wrong.passwords = {"one", "two", "three"};
    ReadResult refused = ReadSet(second, wrong);
    EXPECT_EQ(refused.result, kMediaNoPassword);
    EXPECT_EQ(refused.passwordQuestions, kMediaPasswordTries);
    EXPECT_TRUE(refused.data.empty());
    EXPECT_EQ(MasterDerivations() - before, 1u + kMediaPasswordTries);

    // The set salt and the mode bit are bound to the keys: changing either (checksum renewed)
    // refuses the set, with the master kept from above as well as with a fresh derivation.
    for (bool kept : {true, false}) {
        // When kept is true, the master opened above is still held; otherwise the next read
        // derives it afresh. A changed set-salt byte, or a KDF field without the set-salt bit,
        // must be refused either way.
        if (!kept) ForgetOpenedMasters();
        Bytes salted = first;
        salted[kSetSaltOffset + 5] ^= 0x20;
        FixHeaderChecksum(salted);
        Bytes unmarked = first;
        PutLe32(unmarked, kKdfOffset, kKdfScrypt);
        FixHeaderChecksum(unmarked);
        for (const Bytes* changed : {&salted, &unmarked}) {
            ReadResult got = ReadSet(*changed, Answer());
            EXPECT_LT(got.result, 0) << kept;
            EXPECT_TRUE(got.data.empty()) << kept;
        }
    }
    // Bits the layout does not know are refused before any derivation.
    Bytes unknown = first;
    // An extra bit beyond scrypt and set salt is refused with "unknown key derivation".
    PutLe32(unknown, kKdfOffset, kKdfScrypt | kKdfSetSalt | 0x200);
    FixHeaderChecksum(unknown);
    ReadResult got = ReadSet(unknown, Answer());
    EXPECT_EQ(got.result, kMediaFailed);
    EXPECT_NE(got.error.find("unknown key derivation"), std::string::npos) << got.error;
}

// Sets written before the set salt: the keys come straight from a master of the set's own.
TEST(Format2Keys, SetsWithoutASetSaltStillRead) {
    // With perSetMaster, the KDF field is plain scrypt with no set-salt bit and the set salt field
    // stays zero; the set still reads with the right password and is refused with a wrong one.
    Bytes data = DatabaseLikeBytes(kChunkSize + 5, 6);
    WriteParams w = Sealed();
    w.perSetMaster = true;
    Bytes stored = MustWrite(data, w);
    EXPECT_EQ(Le32(stored, kKdfOffset), kKdfScrypt);
    EXPECT_EQ(SetSaltOf(stored), Bytes(kSetSaltSize, 0));
    EXPECT_TRUE(ReadSet(stored, Answer()).data == data);
    EXPECT_EQ(ReadSet(stored, Answer("nope")).result, kMediaNoPassword);
}

// Sets written by the format-1 writer before format 2 existed (tests/data): the plain data is
// 70000 bytes of numbered rows, made again here.
Bytes FixturePlain() {
    // Builds numbered rows until there are at least 70000 characters, then cuts to exactly 70000,
    // so the last row may be partial; the output is the same on every run.
    std::string out;
    for (int i = 0; out.size() < 70000; ++i) {
        char line[80];
        std::snprintf(line, sizeof line, "row %06d customer %d paid %d\r\n", i, (i * 7919) % 1000,
                      (i * 104729) % 100000);
        out += line;
    }
    out.resize(70000);
    return Bytes(out.begin(), out.end());
}

// Reads a whole fixture file from the test data directory; a file that cannot be opened yields no
// bytes, which the size checks in the callers catch.
Bytes ReadFixture(const std::string& name) {
    std::ifstream in(std::string(QUENDEL_BACKUPSET_TEST_DATA) + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Both format-1 fixtures must parse as version 1 with a matching checksum, restore to FixturePlain
// with "Fixture Pass 1", and refuse "Fixture Pass 2".
TEST(Format1Fixture, SetsWrittenBeforeFormat2StillRestore) {
    for (const char* name : {"format1_zlib6_aes256.bk", "format1_stored_tea.bk"}) {
        Bytes stored = ReadFixture(name);
        ASSERT_GT(stored.size(), kHeader) << name;
        SetHeaderInfo info = ParseSetHeader(stored.data());
        EXPECT_EQ(info.version, 1u);
        EXPECT_TRUE(info.ChecksumMatches());
        ReadResult got = ReadSet(stored, Answer("Fixture Pass 1"));
        ASSERT_GE(got.result, 0) << name << ": " << got.error;
        EXPECT_TRUE(got.data == FixturePlain()) << name;
        EXPECT_EQ(ReadSet(stored, Answer("Fixture Pass 2")).result, kMediaNoPassword);
    }
}

}  // namespace
// A format-2 set written before the set salt (tests/data, scrypt N=2^10): still reads, with
// the right password only.
TEST(Format2Fixture, SetsWrittenBeforeTheSetSaltStillRestore) {
    // The header must report version 2, no set salt and scrypt N=2^10, r=8, p=1; the set restores
    // with "Fixture Pass 1" only.
    Bytes stored = ReadFixture("format2_zlib6_gcm_scrypt10.bk");
    ASSERT_GT(stored.size(), kHeader);
    SetHeaderInfo info = ParseSetHeader(stored.data());
    EXPECT_EQ(info.version, 2u);
    EXPECT_FALSE(info.kdf.SetSalted());
    EXPECT_EQ(KdfText(info.kdf), "scrypt (N=2^10, r=8, p=1)");
    ReadResult got = ReadSet(stored, Answer("Fixture Pass 1"));
    ASSERT_GE(got.result, 0) << got.error;
    EXPECT_TRUE(got.data == FixturePlain());
    EXPECT_EQ(ReadSet(stored, Answer("Fixture Pass 2")).result, kMediaNoPassword);
}

}  // namespace quendel::test

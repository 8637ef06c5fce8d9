// The record of the backup in the set header: written after the data, read back by the header
// parser and the planner's reader, in both formats, plain, compressed and sealed; sets written
// before it read as "unknown".
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "backupset/SetBackupRecord.h"
#include "backupset/SetHeader.h"
#include "backupset/tests/MediaTestUtil.h"

namespace quendel::test {
namespace {

SetBackupRecord SampleRecord() {
    SetBackupRecord record;
    record.type = 'L';
    record.firstLsn = *Lsn::Parse("41000000012300001");
    record.lastLsn = *Lsn::Parse("9999999999999999999999999");  // 25 digits: beyond 64 bits
    record.checkpointLsn = *Lsn::Parse("41000000010000037");
    record.databaseBackupLsn = *Lsn::Parse("41000000009800001");
    record.backupStart = "2026-12-14 01:02:03.045";
    record.backupFinish = "2026-12-14 01:02:04.997";
    record.firstForkGuid = "0F9619FF-8B86-D011-B42D-00C04FC964FF";
    record.lastForkGuid = "6F9619FF-8B86-D011-B42D-00C04FC964FE";
    record.copyOnly = true;
    return record;
}

struct Layout {
    const char* name;
    uint32_t format;
    bool compress;
    bool encrypt;
    uint32_t codec;
};

const Layout kLayouts[] = {
    {"format 1 plain", 1, false, false, setformat2::kCodecZlib},
    {"format 1 zlib AES", 1, true, true, setformat2::kCodecZlib},
    {"format 2 plain", 2, false, false, setformat2::kCodecZlib},
    {"format 2 zstd", 2, true, false, setformat2::kCodecZstd},
    {"format 2 zlib sealed", 2, true, true, setformat2::kCodecZlib},
};

struct Written {
    Status begun = Status::Ok();
    Status completed = Status::Ok();
    Bytes stored;
};

Written Write(const Layout& layout, const Bytes& data, const std::string& extra,
              const SetBackupRecord* record, bool room = true, bool sinkRewrites = true) {
    Written w;
    TestSink sink(&w.stored);
    sink.rewriteHead = sinkRewrites;
    MediaWriteOptions options;
    options.format = layout.format;
    options.codec = layout.codec;
    options.kdf = FastKdf();
    options.backupRecordRoom = room;
    MyMedia media;
    media.SetWriteOptions(options);
    media.SetWorkerThreads(2);
    w.begun = media.BeginWrite("[Sales]_[log]_[2026_12_14_01_02_03].bk", layout.compress, 3,
                               layout.encrypt, 1, 2, "secret", extra.data(), extra.size(), &sink);
    if (!w.begun.ok()) return w;
    EXPECT_TRUE(media.WriteData(data.data(), data.size(), true).ok()) << media.LastError();
    if (record != nullptr) w.completed = media.CompleteHeader(*record);
    return w;
}

TEST(BackupRecordTest, RoundTripsInEveryLayoutAndTheSetStillReads) {
    const Bytes data = DatabaseLikeBytes(3 * 1024 * 1024 + 77, 5);
    const std::string extra = "Sales\r\nSales_log\r\n";
    const SetBackupRecord record = SampleRecord();
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        Written w = Write(layout, data, extra, &record);
        ASSERT_TRUE(w.begun.ok()) << w.begun.message();
        ASSERT_TRUE(w.completed.ok()) << w.completed.message();
        const SetHeaderInfo info = ParseSetHeader(w.stored.data());
        EXPECT_TRUE(info.ChecksumMatches());
        ASSERT_TRUE(info.backup.has_value());
        EXPECT_EQ(*info.backup, record);
        EXPECT_EQ(info.extra, extra);  // the names stay as they were
        std::optional<SetBackupRecord> read;
        ASSERT_TRUE(ReadSetBackupRecord(w.stored.data(), w.stored.size(), &read).ok());
        EXPECT_EQ(read, record);
        // The reader (a sealed set: its header MAC) takes the completed header.
        ReadResult back = ReadSet(w.stored);
        EXPECT_GE(back.result, 0) << back.error;
        EXPECT_EQ(back.data, data);
    }
}

TEST(BackupRecordTest, EveryTypeAndEmptyValuesRoundTrip) {
    const Layout& layout = kLayouts[2];
    for (char type : {'D', 'I', 'L'}) {
        SetBackupRecord record;
        record.type = type;
        record.backupStart = record.backupFinish = "2001-02-03 04:05:06.007";
        Written w = Write(layout, Bytes(10, 1), "", &record);
        ASSERT_TRUE(w.completed.ok()) << w.completed.message();
        const SetHeaderInfo info = ParseSetHeader(w.stored.data());
        ASSERT_TRUE(info.backup);
        EXPECT_EQ(*info.backup, record);
        EXPECT_TRUE(info.backup->lastForkGuid.empty());
        EXPECT_TRUE(info.backup->firstLsn.Empty());
    }
}

TEST(BackupRecordTest, TheHeaderMacCoversTheRecord) {
    const SetBackupRecord record = SampleRecord();
    Written w = Write(kLayouts[4], Bytes(5000, 9), "", &record);
    ASSERT_TRUE(w.completed.ok()) << w.completed.message();
    // Another last LSN with a matching checksum: the MAC refuses it.
    w.stored[setformat::kLastLsnOffset] ^= 1;
    FixHeaderChecksum(w.stored);
    ReadResult back = ReadSet(w.stored);
    EXPECT_EQ(back.result, kMediaFailed);
}

TEST(BackupRecordTest, SetsWithoutTheRecordReadAsUnknown) {
    // Sets written before the record, and a set written now without completing its header.
    for (const char* file : {"format1_stored_tea.bk", "format1_zlib6_aes256.bk",
                             "format2_zlib6_gcm_scrypt10.bk", "format2_zstd3_gcm_scrypt10.bk"}) {
        SCOPED_TRACE(file);
        std::ifstream in(std::string(QUENDEL_BACKUPSET_TEST_DATA) + "/" + file, std::ios::binary);
        const Bytes stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GE(stored.size(), setformat::kHeaderSize);
        EXPECT_FALSE(ParseSetHeader(stored.data()).backup.has_value());
        std::optional<SetBackupRecord> read = SampleRecord();
        ASSERT_TRUE(ReadSetBackupRecord(stored.data(), stored.size(), &read).ok());
        EXPECT_FALSE(read.has_value());
        EXPECT_EQ(BackupRecordLines(read),
                  (std::vector<std::pair<std::string, std::string>>{{"Backup type", "unknown"}}));
    }
    Written w = Write(kLayouts[0], Bytes(100, 3), "", nullptr);
    ASSERT_TRUE(w.begun.ok());
    EXPECT_FALSE(ParseSetHeader(w.stored.data()).backup.has_value());
}

TEST(BackupRecordTest, ThePlannersReaderRefusesWhatIsNoSetHeader) {
    Written w = Write(kLayouts[2], Bytes(100, 3), "", nullptr);
    std::optional<SetBackupRecord> read;
    EXPECT_FALSE(ReadSetBackupRecord(w.stored.data(), 2047, &read).ok());
    w.stored[10] ^= 1;
    EXPECT_FALSE(ReadSetBackupRecord(w.stored.data(), w.stored.size(), &read).ok());
}

TEST(BackupRecordTest, CompletingFailsWithReasons) {
    const SetBackupRecord good = SampleRecord();
    struct Case {
        const char* name;
        SetBackupRecord record;
        bool room;
        bool sinkRewrites;
        const char* says;
    };
    SetBackupRecord badType = good, badDate = good, badGuid = good;
    badType.type = 'X';
    badDate.backupStart = "2026-12-14 01:02:03";
    badGuid.lastForkGuid = "not-a-guid";
    const Case cases[] = {
        {"no room", good, false, true, "without room"},
        {"sink cannot rewrite", good, true, false, "cannot complete"},
        {"unknown type", badType, true, true, "unknown backup type"},
        {"bad date", badDate, true, true, "yyyy-mm-dd hh:mm:ss.mmm"},
        {"bad fork", badGuid, true, true, "no GUID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Written w = Write(kLayouts[3], Bytes(100, 3), "", &c.record, c.room, c.sinkRewrites);
        ASSERT_TRUE(w.begun.ok());
        ASSERT_FALSE(w.completed.ok());
        EXPECT_NE(w.completed.message().find(c.says), std::string::npos) << w.completed.message();
        EXPECT_FALSE(ParseSetHeader(w.stored.data()).backup.has_value());
    }
}

TEST(BackupRecordTest, RoomForTheRecordLimitsTheLogicalNames) {
    const std::string fits(setformat::kExtraMaxWithBackupRecord, 'n');
    const std::string tooLong(setformat::kExtraMaxWithBackupRecord + 1, 'n');
    EXPECT_TRUE(Write(kLayouts[0], Bytes(1, 1), fits, nullptr).begun.ok());
    Status refused = Write(kLayouts[0], Bytes(1, 1), tooLong, nullptr).begun;
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.message().find("record of the backup"), std::string::npos);
    EXPECT_TRUE(Write(kLayouts[0], Bytes(1, 1), tooLong, nullptr, false).begun.ok());
    // A header whose names reach into the record's place has no record, whatever the mark says.
    SetBackupRecord record = SampleRecord();
    Written w = Write(kLayouts[0], Bytes(1, 1), fits, &record);
    ASSERT_TRUE(w.completed.ok());
    PutLe32(w.stored, setformat::kExtraLengthOffset,
            static_cast<uint32_t>(setformat::kExtraMaxWithBackupRecord + 1));
    EXPECT_FALSE(ParseSetHeader(w.stored.data()).backup.has_value());
}

TEST(BackupRecordTest, GuidsAreKeptInTheirUpperCaseTextForm) {
    EXPECT_EQ(NormalizeGuid("{6f9619ff-8b86-d011-b42d-00c04fc964ff}"),
              "6F9619FF-8B86-D011-B42D-00C04FC964FF");
    EXPECT_EQ(NormalizeGuid("NULL"), "");
    EXPECT_EQ(NormalizeGuid(""), "");
    EXPECT_FALSE(NormalizeGuid("6f9619ff8b86d011b42d00c04fc964ff"));
    EXPECT_FALSE(NormalizeGuid("6f9619ff-8b86-d011-b42d-00c04fc964fg"));
}

}  // namespace
}  // namespace quendel::test

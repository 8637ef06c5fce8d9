#pragma once
// MyMedia: writer and reader of one backup set (layout in SetFormat.h). One object serves one
// set in one direction.
//
// Writer: BeginWrite, any number of WriteData(bytes, count, false) (or WriteSpace and
// CommitWrite pairs), then one WriteData(nullptr, 0, true). The destination (a ByteSink) is
// appended the stored bytes in order: the 2048-byte set header, then the blocks (or the zlib
// stream over them). The writer only appends: finishing or aborting the destination stays with
// its owner, once the final WriteData answered. A failed call fails with why (the destination's
// own reason when it refused the bytes) and every later call fails the same way. A plain set
// (neither compressed nor encrypted) is written on the caller's thread, and pieces whose size is
// a multiple of 64512 bytes (kBlockPayloadMax) reach the sink without being copied. A compressed or encrypted set
// is framed, enciphered and compressed on worker threads (SetWorkerThreads) in chunks of
// kChunkBlocks blocks, while the caller goes on reading and writing: one zlib stream all the same,
// byte for byte the same whatever the number of threads (see ChunkDeflate.h).
//
// Reader: BeginRead, then FeedData with consecutive pieces of the stored set, of any sizes, the
// last one (possibly empty) with the final flag set. The data sink (a ByteSink, or none) is
// appended the plain backup data in order. A stream whose first 2048 bytes are not a set header with a matching checksum
// is handed to the sink unchanged from its first byte on (raw mode). Results:
//   >= 0                the count, the piece was taken;
//   kMediaFailed (-1)   damaged or incomplete set, failed decompression, refusing sink;
//   kMediaNoPassword    (-2) no accepted password (after three refused tries, or the password
//                       callback gave up or is missing).
// After -1 or -2 the object stays failed and answers every further call the same way.
//
// Format 2 (SetFormat2.h) compresses first and then seals: 1 MiB chunks, each deflated on its own
// and sealed with AES-256-GCM, on the same worker threads. The writer writes format 2 unless
// SetWriteOptions says 1; the reader reads both, chosen by the header, and opens and inflates
// format-2 chunks on worker threads. A damaged header with the format-2 mark fails instead of
// being read raw.
//
// The reader's callbacks get the user value given to BeginRead. Callbacks and sinks run on the
// caller's thread (a sink only inside BeginWrite, WriteData, CommitWrite, FeedData), and are not
// called after the call that failed. Not thread-safe: one caller at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backupset/SetHeader.h"
#include "backupset/SetKey.h"
#include "core/ByteSink.h"
#include "core/Status.h"

namespace quendel {

class BlockCipher;
class ChunkPipeline;
class ChunkReader;
class ChunkWriter;
class Deblocker;
class InputStage;
class OutputStage;

// Fills password (capacity bytes, 1025) with a zero-terminated password; false to give up.
// Format 1 uses at most its first 32 characters, format 2 all of it.
using MediaPasswordCallback = bool (*)(char* password, size_t capacity, void* user);
// Shows a text ("*** Invalid password!").
using MediaMessageCallback = void (*)(const char* text, void* user);

constexpr int64_t kMediaFailed = -1;
constexpr int64_t kMediaNoPassword = -2;
constexpr int kMediaPasswordTries = 3;
// Blocks per chunk of the threaded writer (1 MiB of stored blocks per chunk): each chunk starts
// its compressor anew with the 32 KiB before it as dictionary, a cost that larger chunks spread
// over more data.
constexpr size_t kChunkBlocks = 16;
constexpr int kMaxWorkerThreads = 64;

// The number of processors online (at least 1).
int OnlineCores();

// How a writer lays out a new set.
struct MediaWriteOptions {
    uint32_t format = 2;  // 1 or 2
    // Format 2, compressed: setformat2::kCodecZlib (levels 0-9) or kCodecZstd (levels 1-19).
    // Format 1 compresses with zlib alone.
    uint32_t codec = setformat2::kCodecZlib;
    KdfParams kdf;        // format 2, encrypted: the key derivation (default scrypt 2^17, 8, 1)
    std::string baseStamp;  // a differential set's base, recorded in the header (or empty)
    std::optional<SetJobMark> job;  // the job that makes the set, recorded in the header
    // Format 2, encrypted: a master derived before (its salt and parameters go into the header,
    // kdf above is not used, BeginWrite's password neither), so that the sets of one job pay
    // one slow derivation. Borrowed for BeginWrite only. Null: BeginWrite derives a master with
    // a new salt from the password.
    const MasterKey* master = nullptr;
    // Format 2, encrypted: the keys straight from a master of the set's own, without a set salt,
    // as sets were written before the set salt (for tests of those sets).
    bool perSetMaster = false;
    // Leaves room in the header for SQL Server's record of the backup (the logical file names
    // then take at most kExtraMaxWithBackupRecord bytes), which CompleteHeader fills once the
    // data is written.
    bool backupRecordRoom = false;
};

class MyMedia {
public:
    MyMedia();
    ~MyMedia();
    MyMedia(const MyMedia&) = delete;
    MyMedia& operator=(const MyMedia&) = delete;

    // Layout of the sets BeginWrite starts from now on (kept across BeginWrite/BeginRead).
    void SetWriteOptions(const MediaWriteOptions& options) { writeOptions_ = options; }

    // Starts a set: checks the arguments, hands the set header to the sink and starts the
    // compressor. Format 1: encryptType 0 selects TEA, another value AES; encryptBits 1 a
    // 192-bit key, 2 a 256-bit key, another value 128 bits; a password longer than 32 characters
    // is cut to 32. Format 2: any encryption is AES-256-GCM, the password is used whole (at most
    // 1024 bytes) through a slow key derivation. Fails (nothing written) when the name has more
    // than 255 characters, extra more than 1488 bytes, the level is outside what the codec
    // takes (zlib 0-9, zstd 1-19), the format or codec is unknown, zstd is asked of format 1;
    // fails also when the sink refuses the header. sink (null: the bytes are dropped) outlives
    // the writing.
    // Worker threads for the next BeginWrite of a compressed or encrypted set; 0 (the default)
    // takes one per online core. More than 64 are taken as 64. The same count opens and inflates
    // the chunks of a format-2 set the object reads.
    void SetWorkerThreads(int threads) { workerThreads_ = threads; }
    Status BeginWrite(const std::string& name, bool compress, int compressLevel, bool encrypt,
                      int32_t encryptType, int32_t encryptBits, const std::string& password,
                      const void* extra, size_t extraLength, ByteSink* sink);
    // Fails when the sink or the compressor failed (or the writer was not started).
    Status WriteData(const void* data, size_t count, bool final);
    // In place of WriteData(data, count, false), for data that is read from a descriptor: room
    // for the next bytes of the set in the writer's own buffers (*room bytes, at least one), to
    // be filled and handed on with CommitWrite(count <= *room), which answers as WriteData does.
    // Saves copying every byte once more. Null when the writer is not writing or has failed
    // (CommitWrite then says why).
    uint8_t* WriteSpace(size_t* room);
    Status CommitWrite(size_t count);
    // After the final WriteData, with room for it (MediaWriteOptions::backupRecordRoom): puts
    // the record of the backup into the header (its checksum, and a sealed set's MAC, renewed)
    // and hands the whole header to the destination again (ByteSink::RewriteHead), before its
    // owner finishes it. Fails when the record does not fit or the destination refuses.
    Status CompleteHeader(const SetBackupRecord& record);

    // sink (null: the plain data is dropped) outlives the reading; user goes to the callbacks.
    void BeginRead(MediaPasswordCallback passwordCallback, MediaMessageCallback messageCallback,
                   ByteSink* sink, void* user);
    int64_t FeedData(const void* data, size_t count, bool final);

    // Why the last call failed (the writer's calls also answer it in their Status).
    const std::string& LastError() const { return error_; }

    // Reader state.
    bool HeaderComplete() const { return headerComplete_; }
    // The set's format (1 or 2) once the header is read; 0 before and in raw mode.
    uint32_t Format() const { return headerComplete_ ? header_.version : 0; }
    bool RawMode() const { return rawMode_; }
    // The set header as read (valid once HeaderComplete() and not RawMode()).
    const SetHeaderInfo& Header() const { return header_; }
    // True once a final FeedData succeeded on a complete set (or in raw mode).
    bool Finished() const { return finished_; }
    // Blocks (format 1) or chunks (format 2) read.
    uint64_t BlocksRead() const;
    uint64_t PlainBytesRead() const;

private:
    class PlainCounter;
    enum class Mode { kNone, kWrite, kRead };

    void Reset();
    // Writer.
    Status WriteHeader();
    Status EmitBlock(const uint8_t* payload, size_t plainLength, bool last);
    void OpenBlock();
    Status FinishChunked();
    Status BeginWrite2(SetHeaderFields& fields, const std::string& password);
    int Threads() const;
    Status FrameChunk(int worker, uint64_t index, uint8_t* data, size_t* length, bool last);
    void FailWriter(std::string text);
    Status WriteFailed(std::string text);
    Status WriteFailure() const { return Status::Error(error_); }
    // Reader.
    int64_t FeedHeader(const uint8_t*& data, size_t& count);
    int64_t StartData();
    int64_t StartData2();
    bool AskPassword();
    int64_t AskPassword2();
    int64_t ReadFailed(int64_t code, const std::string& text);

    Mode mode_ = Mode::kNone;
    // Where the stages hand their bytes: the writer's destination, or the reader's counter in
    // front of the plain-data sink.
    ByteSink* sink_ = nullptr;
    MediaPasswordCallback passwordCallback_ = nullptr;
    MediaMessageCallback messageCallback_ = nullptr;
    void* user_ = nullptr;
    std::unique_ptr<PlainCounter> plain_;  // the reader's, and the writer's when given no sink

    MediaWriteOptions writeOptions_;
    char password_[setformat2::kPasswordBufferSize] = {};
    std::unique_ptr<BlockCipher> cipher_;
    std::vector<uint8_t> headerBytes_;  // the 2048-byte set header
    std::vector<uint8_t> block_;         // writer: the open block (header + payload)
    size_t blockFill_ = 0;               // payload bytes in the open block
    bool blockOpen_ = false;
    uint32_t nextSequence_ = 0;
    std::unique_ptr<OutputStage> output_;
    bool writeDone_ = false;
    int workerThreads_ = 0;
    std::vector<std::unique_ptr<BlockCipher>> workerCiphers_;  // one per worker thread
    std::unique_ptr<ChunkPipeline> pipeline_;
    size_t chunkFill_ = 0;  // payload bytes in the chunk being filled

    size_t headerFill_ = 0;
    bool headerComplete_ = false;
    bool rawMode_ = false;
    bool finished_ = false;
    SetHeaderInfo header_;
    std::unique_ptr<Deblocker> deblocker_;
    std::unique_ptr<InputStage> input_;
    // Format 2.
    std::unique_ptr<SetKeys> keys_;
    std::unique_ptr<ChunkWriter> chunkWriter_;
    std::unique_ptr<ChunkReader> chunkReader_;

    int64_t failure_ = 0;  // sticky result after a failure
    std::string error_;
};

}  // namespace quendel

/*
 * Drives writing and reading of a backup set in either format. BeginWrite writes the set header
 * and picks one of three writer paths: a ChunkWriter for format 2, a ChunkPipeline whose workers
 * frame and encipher format-1 blocks when compressing or encrypting, or a plain block writer on
 * the caller's thread. WriteSpace/CommitWrite or WriteData feed the chosen path, and a final write
 * ends it. BeginRead starts the reader. FeedData collects the header, asks for a password when
 * needed, then routes bytes through ChunkReader or an input stage plus Deblocker into a counting
 * sink. Bytes that are not a set pass through unchanged.
 */
#include "backupset/MyMedia.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "backupset/BlockCipher.h"
#include "backupset/ChunkCompressor.h"
#include "backupset/ChunkPipeline.h"
#include "backupset/ChunkStream.h"
#include "backupset/Deblocker.h"
#include "backupset/SetFormat.h"
#include "backupset/SetFormat2.h"
#include "backupset/StreamStages.h"
#include "core/DateTime.h"
#include "core/Md5.h"

namespace quendel {

using namespace setformat;

// Hands the reader's plain data on to the caller's sink and counts it. Without a sink it takes
// everything and drops it.
class MyMedia::PlainCounter final : public ByteSink {
public:
    explicit PlainCounter(ByteSink* next) : next_(next) {}
    // Only bytes the next sink accepted are counted; a refusal is returned as it is and adds
    // nothing.
    Status Append(const uint8_t* data, size_t count) override {
        if (next_ != nullptr) {
            if (Status status = next_->Append(data, count); !status.ok()) return status;
        }
        appended_ += count;
        return Status::Ok();
    }
    Status Finish() override { return Status::Ok(); }
    void Abort() override {}

private:
    ByteSink* next_;
};

int OnlineCores() {
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 when it cannot tell, which becomes 1; very large counts are capped at
    // 1024.
    return cores < 1 ? 1 : static_cast<int>(std::min(cores, 1024L));
}

MyMedia::MyMedia() = default;

MyMedia::~MyMedia() {
    // Stages end their zlib streams; the password does not outlive the object.
    std::memset(password_, 0, sizeof password_);
}

// Stages are dropped before what they use. The chunk writer and reader go before keys_, whose key
// bytes their settings point at. input_ goes before deblocker_, which it feeds. output_ and
// deblocker_ go before plain_, which may be their sink.
void MyMedia::Reset() {
    mode_ = Mode::kNone;
    sink_ = nullptr;
    passwordCallback_ = nullptr;
    messageCallback_ = nullptr;
    user_ = nullptr;
    chunkWriter_.reset();
    chunkReader_.reset();
    keys_.reset();
    pipeline_.reset();  // its workers use the ciphers below
    workerCiphers_.clear();
    chunkFill_ = 0;
    input_.reset();
    deblocker_.reset();
    output_.reset();
    cipher_.reset();
    plain_.reset();
    std::memset(password_, 0, sizeof password_);
    blockFill_ = 0;
    blockOpen_ = false;
    nextSequence_ = 0;
    writeDone_ = false;
    headerFill_ = 0;
    headerComplete_ = false;
    rawMode_ = false;
    finished_ = false;
    header_ = SetHeaderInfo();
    failure_ = 0;
    error_.clear();
}

uint64_t MyMedia::BlocksRead() const {
    // A format-2 reader counts chunks here; a format-1 reader counts blocks. The result is 0
    // before either stage exists.
    if (chunkReader_) return chunkReader_->Chunks();
    return deblocker_ ? deblocker_->Blocks() : 0;
}

int MyMedia::Threads() const {
    // A setting of zero or below means one thread per online core; a positive setting is capped at
    // kMaxWorkerThreads.
    return workerThreads_ <= 0 ? OnlineCores() : std::min(workerThreads_, kMaxWorkerThreads);
}

uint64_t MyMedia::PlainBytesRead() const {
    // A writer without a sink also owns a PlainCounter, but only the reader's count is reported.
    return mode_ == Mode::kRead && plain_ ? plain_->BytesAppended() : 0;
}

// ---------------------------------------------------------------------------------------------
// Writer

Status MyMedia::WriteHeader() {
    // The failure mark is cleared only once the sink takes the header, so a writer whose header
    // was refused keeps refusing data.
    if (Status status = sink_->Append(headerBytes_.data(), kHeaderSize); !status.ok())
        return WriteFailed(status.message().empty() ? "The data sink refused the set header."
                                                         : status.message());
    failure_ = 0;
    return Status::Ok();
}

Status MyMedia::BeginWrite(const std::string& name, bool compress, int compressLevel, bool encrypt,
                           int32_t encryptType, int32_t encryptBits, const std::string& password,
                           const void* extra, size_t extraLength, ByteSink* sink) {
    Reset();
    mode_ = Mode::kWrite;
    // Without a sink the set is built and then dropped: a PlainCounter with no next sink takes
    // every byte.
    if (sink == nullptr) {
        plain_ = std::make_unique<PlainCounter>(nullptr);
        sink = plain_.get();
    }
    sink_ = sink;
    failure_ = kMediaFailed;  // until the header is out
    // Only the two known format versions can be written; anything else fails before any key work.
    if (writeOptions_.format != setformat::kVersion && writeOptions_.format != setformat2::kVersion)
        return WriteFailed("Unknown backup-set format " +
                                std::to_string(writeOptions_.format) + ".");

    // The object keeps at most 32 password characters; the digest covers exactly those, so a
    // reader that can hand back only 32 characters still finds a match.
    std::string key(password.c_str(), strnlen(password.c_str(), kPasswordMaxChars));

    SetHeaderFields fields;
    fields.name = name;
    fields.compress = compress;
    fields.encrypt = encrypt;
    fields.encryptType = encryptType;
    fields.encryptBits = encryptBits;
    fields.created = FormatDateTime(Now());
    fields.baseStamp = writeOptions_.baseStamp;
    fields.job = writeOptions_.job;
    fields.backupRecordRoom = writeOptions_.backupRecordRoom;
    fields.extra = static_cast<const uint8_t*>(extra);
    fields.extraLength = extraLength;
    // All header fields are checked before ciphers or keys are made, so a bad field costs no key
    // derivation.
    if (Status checked = CheckSetHeaderFields(fields); !checked.ok())
        return WriteFailed(checked.message());
    const uint32_t codec = writeOptions_.codec;
    if (compress && !KnownCodec(codec))
        return WriteFailed("Unknown compression codec " + std::to_string(codec) + ".");
    // Format 1 always compresses with zlib; another codec is accepted only when format 2 is
    // chosen.
    if (compress && codec != setformat2::kCodecZlib && writeOptions_.format != setformat2::kVersion)
        return WriteFailed(std::string("Backup-set format 1 compresses with zlib only; ") +
                                CodecName(codec) + " needs format 2.");
    if (compress && (compressLevel < MinCodecLevel(codec) || compressLevel > MaxCodecLevel(codec))) {
        return WriteFailed(codec == setformat2::kCodecZlib
                                    ? std::string("The compression level must be 0 to 9.")
                                    : std::string("The ") + CodecName(codec) +
                                          " compression level must be " +
                                          std::to_string(MinCodecLevel(codec)) + " to " +
                                          std::to_string(MaxCodecLevel(codec)) + ".");
    }
    // Format 2 keys from the whole password, not the truncated copy, so that copy is wiped before
    // leaving.
    if (writeOptions_.format == setformat2::kVersion) {
        std::fill(key.begin(), key.end(), '\0');
        fields.codec = codec;
        fields.level = compressLevel;
        return BeginWrite2(fields, password);
    }
    // A stored, unencrypted set needs no workers and is written on the caller's thread;
    // compression or a cipher goes through the pipeline.
    const bool threaded = compress || encrypt;
    const int threads = Threads();
    if (encrypt) {
        fields.passwordDigest = Md5Hex(key);
        // Each worker enciphers with a cipher of its own.
        for (int i = 0; i < (threaded ? threads : 1); ++i) {
            // Inside this branch threaded is always true, so one cipher is made per worker,
            // indexed by the worker number FrameChunk receives.
            std::unique_ptr<BlockCipher> cipher =
                MakeBlockCipher(encryptType, encryptBits, key.c_str());
            if (!cipher) {
                std::fill(key.begin(), key.end(), '\0');
                return WriteFailed("The cipher could not be keyed.");
            }
            workerCiphers_.push_back(std::move(cipher));
        }
    }
    std::fill(key.begin(), key.end(), '\0');
    if (threaded) {
        ChunkPipeline::Options options;
        options.compress = compress;
        options.level = compressLevel;
        options.threads = threads;
        // A chunk holds kChunkBlocks whole blocks, header gaps included, so workers can frame each
        // block in place.
        options.chunkCapacity = kChunkBlocks * kBlockSize;
        pipeline_ = std::make_unique<ChunkPipeline>(
            options,
            [this](int worker, uint64_t index, uint8_t* data, size_t* length, bool last) {
                return FrameChunk(worker, index, data, length, last);
            },
            sink_);
        if (!pipeline_->Start()) return WriteFailed(pipeline_->Error());
    } else {
        output_ = MakeStoredOutput(sink_);
    }

    // The header goes out only after the stage that carries the blocks exists. block_ then holds
    // the plain writer's block header and any partial payload.
    headerBytes_.assign(kHeaderSize, 0);
    BuildSetHeader(fields, headerBytes_.data());
    block_.assign(kBlockSize, 0);
    return WriteHeader();
}

Status MyMedia::BeginWrite2(SetHeaderFields& fields, const std::string& password) {
    namespace f2 = setformat2;
    fields.version = f2::kVersion;
    fields.chunkSize = f2::kChunkSize;
    ChunkCodecSettings codec;
    codec.compress = fields.compress;
    codec.codec = fields.codec;
    codec.level = fields.level;
    codec.chunkSize = f2::kChunkSize;
    if (fields.encrypt) {
        // The size limit is on bytes, not characters, and applies only when encrypting.
        if (password.size() > f2::kPasswordMaxBytes)
            return WriteFailed("The password is longer than " +
                                    std::to_string(f2::kPasswordMaxBytes) + " bytes.");
        keys_ = std::make_unique<SetKeys>();
        // The random nonce prefix goes to the chunk sealing and the random set salt into the
        // header. Either one failing stops the write before any header is written.
        if (!RandomFill(codec.noncePrefix, sizeof codec.noncePrefix) ||
            !RandomFill(fields.setSalt.data(), fields.setSalt.size()))
            return WriteFailed("The system gave no random bytes for the salt.");
        MasterKey master;
        // A shared master is reused after its parameters pass CheckKdfParams, unless a per-set
        // master is asked for. Otherwise the password goes through the key derivation here.
        if (writeOptions_.master != nullptr && !writeOptions_.perSetMaster) {
            master = *writeOptions_.master;
            if (Status checked = CheckKdfParams(master.params); !checked.ok())
                return WriteFailed(checked.message());
        } else if (Status made = NewMasterKey(password, writeOptions_.kdf, &master); !made.ok()) {
            return WriteFailed(made.message());
        }
        fields.kdf = master.params;
        fields.salt = master.salt;
        // A per-set master is already unique to the set, so no set salt is mixed in and the
        // header's set salt stays zero. A shared master is combined with the random set salt, and
        // the kKdfSetSalt flag in the header tells the reader so.
        if (writeOptions_.perSetMaster) {
            fields.setSalt.fill(0);
            SetKeysFromMaster(master.key, nullptr, keys_.get());
        } else {
            fields.kdf.kdf |= f2::kKdfSetSalt;
            SetKeysFromMaster(master.key, fields.setSalt.data(), keys_.get());
        }
        fields.keyCheck = keys_->keyCheck;
        // codec.key points into keys_, so keys_ must stay alive as long as chunkWriter_; Reset
        // drops them in that order.
        codec.key = keys_->data.data();
    }
    headerBytes_.assign(kHeaderSize, 0);
    BuildSetHeader(fields, headerBytes_.data());
    // The MAC is computed over the header as built and then sealed into it, so it has to follow
    // BuildSetHeader. Unencrypted sets carry none.
    if (keys_) SealSetHeader(headerBytes_.data(), HeaderMac(*keys_, headerBytes_.data()));
    if (Status status = WriteHeader(); !status.ok()) return status;
    // The chunk writer is made only after the sink took the header, so no chunk can reach the sink
    // ahead of it.
    chunkWriter_ = std::make_unique<ChunkWriter>(codec, static_cast<unsigned>(Threads()), sink_);
    return Status::Ok();
}

Status MyMedia::CompleteHeader(const SetBackupRecord& record) {
    if (failure_ != 0) return WriteFailure();
    // The header can be completed only once the final write has ended the data; before that,
    // writeDone_ is false.
    if (mode_ != Mode::kWrite || !writeDone_)
        return WriteFailed("The set header can be completed only after the set's data.");
    if (!writeOptions_.backupRecordRoom)
        return WriteFailed("The set header was written without room for the backup record.");
    if (Status checked = CheckSetBackupRecord(record); !checked.ok())
        return WriteFailed(checked.message());
    // keys_ is null for format-1 and unencrypted format-2 sets.
    CompleteSetHeader(headerBytes_.data(), record, keys_.get());
    if (Status status = sink_->RewriteHead(headerBytes_.data(), kHeaderSize); !status.ok())
        return WriteFailed("The set header could not be completed: " + status.message());
    return Status::Ok();
}

void MyMedia::FailWriter(std::string text) {
    // Records the failure without building a Status, for callers such as WriteSpace that return a
    // null pointer instead.
    failure_ = kMediaFailed;
    error_ = std::move(text);
}

Status MyMedia::WriteFailed(std::string text) {
    FailWriter(std::move(text));
    return WriteFailure();
}

// The plain writer: the payload goes out unchanged, straight from the caller's memory when it
// does not sit in the block buffer.
Status MyMedia::EmitBlock(const uint8_t* payload, size_t plainLength, bool last) {
    uint8_t* head = block_.data();
    // OpenBlock already stored the sequence number. Stored and plain length are equal because this
    // path never enciphers, and the checksum covers the payload wherever it lives.
    StoreLe32(head + kBlockPlainLengthOffset, static_cast<uint32_t>(plainLength));
    StoreLe32(head + kBlockStoredLengthOffset, static_cast<uint32_t>(plainLength));
    StoreLe32(head + kBlockChecksumOffset, PayloadChecksum(payload, plainLength));
    // Closing the block makes the next OpenBlock start a new header with the next sequence number.
    blockOpen_ = false;
    // A payload in the block buffer goes out with its header as one piece.
    bool contiguous = payload == head + kBlockHeaderSize;
    return contiguous ? output_->Write(head, kBlockHeaderSize + plainLength, nullptr, 0, last)
                      : output_->Write(head, kBlockHeaderSize, payload, plainLength, last);
}

// Frames one chunk of the threaded writer on a worker: the caller left each block's payload at
// its place behind a 1024-byte gap; here the block headers are filled in and the payloads
// enciphered. A non-last chunk holds kChunkBlocks full blocks; the last chunk holds full blocks
// and then the short last block, whose payload may grow by the cipher's padding.
Status MyMedia::FrameChunk(int worker, uint64_t index, uint8_t* data, size_t* length,
                           bool last) {
    // When encrypting there is one cipher per worker, so no two workers share cipher state.
    BlockCipher* cipher = workerCiphers_.empty() ? nullptr : workerCiphers_[worker].get();
    // Example, with B for kBlockSize and H for kBlockHeaderSize: a last chunk of length 2B+H+5
    // gives (2B+5)/B = 2 full blocks and a short block of 5 plain bytes. A non-last chunk of
    // kChunkBlocks·B gives kChunkBlocks full blocks.
    size_t fullBlocks = last ? (*length - kBlockHeaderSize) / kBlockSize : *length / kBlockSize;
    size_t blocks = fullBlocks + (last ? 1 : 0);
    // Every earlier chunk held exactly kChunkBlocks blocks, so chunk index times kChunkBlocks is
    // the sequence number of this chunk's first block.
    uint32_t sequence = static_cast<uint32_t>(index * kChunkBlocks);
    for (size_t j = 0; j < blocks; ++j) {
        uint8_t* head = data + j * kBlockSize;
        uint8_t* payload = head + kBlockHeaderSize;
        size_t plainLength =
            j < fullBlocks ? kBlockPayloadMax : *length - fullBlocks * kBlockSize - kBlockHeaderSize;
        size_t storedLength = cipher ? cipher->PaddedLength(plainLength) : plainLength;
        std::memset(head, 0, kBlockHeaderSize);
        StoreLe32(head + kBlockSequenceOffset, sequence + static_cast<uint32_t>(j));
        StoreLe32(head + kBlockPlainLengthOffset, static_cast<uint32_t>(plainLength));
        StoreLe32(head + kBlockStoredLengthOffset, static_cast<uint32_t>(storedLength));
        if (cipher) {
            // The padding bytes are zeroed so the enciphered block does not depend on leftover
            // buffer bytes.
            std::memset(payload + plainLength, 0, storedLength - plainLength);
            if (!cipher->Encrypt(payload, storedLength))
                return Status::Error("Enciphering a block failed.");
        }
        // As the Deblocker expects, the checksum covers the stored bytes after enciphering.
        StoreLe32(head + kBlockChecksumOffset, PayloadChecksum(payload, storedLength));
        // Only the last block changes the chunk length: the chunk now ends where that block's
        // padded payload ends.
        if (j + 1 == blocks && last) *length = (payload - data) + storedLength;
    }
    return Status::Ok();
}

uint8_t* MyMedia::WriteSpace(size_t* room) {
    *room = 0;
    if (failure_ != 0 || mode_ != Mode::kWrite || writeDone_) return nullptr;
    uint8_t* space = nullptr;
    if (chunkWriter_) {
        space = chunkWriter_->Space(room);
        if (space == nullptr) FailWriter(chunkWriter_->Error());
    } else if (pipeline_) {
        // The rest of the open block's payload in the chunk being filled: the block header in
        // front of it is filled in on a worker.
        uint8_t* chunk = pipeline_->Fill();
        if (chunk == nullptr) {
            FailWriter(pipeline_->Error());
            return nullptr;
        }
        // Example, with P for kBlockPayloadMax: chunkFill_ = P+7 gives block 1 and offset 7. The
        // room is then P−7, starting at chunk + kBlockSize + kBlockHeaderSize + 7.
        size_t block = chunkFill_ / kBlockPayloadMax;
        size_t offset = chunkFill_ % kBlockPayloadMax;
        *room = kBlockPayloadMax - offset;
        space = chunk + block * kBlockSize + kBlockHeaderSize + offset;
    } else {
        // The plain path opens a block on demand, so WriteSpace must come before CommitWrite
        // there.
        OpenBlock();
        *room = kBlockPayloadMax - blockFill_;
        space = block_.data() + kBlockHeaderSize + blockFill_;
    }
    return space;
}

Status MyMedia::CommitWrite(size_t count) {
    if (failure_ != 0) return WriteFailure();
    if (mode_ != Mode::kWrite || writeDone_) return WriteFailed("The writer takes no data now.");
    if (chunkWriter_) {
        if (!chunkWriter_->Commit(count)) return WriteFailed(chunkWriter_->Error());
        return Status::Ok();
    }
    if (pipeline_) {
        constexpr size_t kChunkPayload = kChunkBlocks * kBlockPayloadMax;
        // Room is counted within the current block. Example: chunkFill_ = P−10 leaves 10 bytes,
        // and a commit of 11 fails.
        if (count > kBlockPayloadMax - chunkFill_ % kBlockPayloadMax)
            return WriteFailed("More data was handed on than there was room for.");
        chunkFill_ += count;
        // A full chunk goes at once: the set always ends with a short block in a chunk of its own
        // or behind full ones, never with a full block.
        if (chunkFill_ == kChunkPayload) {
            chunkFill_ = 0;
            if (!pipeline_->Submit(kChunkBlocks * kBlockSize, false))
                return WriteFailed(pipeline_->Error());
        }
        return Status::Ok();
    }
    // The plain path needs the block that WriteSpace opened; a commit without it fails.
    if (!blockOpen_ || count > kBlockPayloadMax - blockFill_)
        return WriteFailed("More data was handed on than there was room for.");
    blockFill_ += count;
    // A full block is never the last one: the set always ends with a shorter block.
    if (blockFill_ == kBlockPayloadMax) {
        if (Status status = EmitBlock(block_.data() + kBlockHeaderSize, kBlockPayloadMax, false);
            !status.ok())
            return WriteFailed(status.message());
    }
    return Status::Ok();
}

Status MyMedia::FinishChunked() {
    // writeDone_ is set first, so after a failed finish the writer still refuses more data.
    writeDone_ = true;
    // A null Fill means the pipeline has failed; otherwise the chunk being filled is there to
    // submit.
    if (pipeline_->Fill() == nullptr) return WriteFailed(pipeline_->Error());
    size_t fullBlocks = chunkFill_ / kBlockPayloadMax;
    // Example: chunkFill_ = 2P+5 gives a length of 2B+H+5, which FrameChunk splits back into two
    // full blocks and a 5-byte last block. chunkFill_ = 0 gives H alone, one empty last block.
    size_t length = fullBlocks * kBlockSize + kBlockHeaderSize + chunkFill_ % kBlockPayloadMax;
    if (!pipeline_->Submit(length, true)) return WriteFailed(pipeline_->Error());
    return Status::Ok();
}

void MyMedia::OpenBlock() {
    // Calling it again while a block is open does nothing. The lengths and checksum are filled in
    // later by EmitBlock.
    if (blockOpen_) return;
    std::memset(block_.data(), 0, kBlockHeaderSize);
    StoreLe32(block_.data() + kBlockSequenceOffset, nextSequence_++);
    blockFill_ = 0;
    blockOpen_ = true;
}

Status MyMedia::WriteData(const void* data, size_t count, bool final) {
    if (failure_ != 0) return WriteFailure();
    if (mode_ != Mode::kWrite) return WriteFailed("The writer was not started.");
    if (writeDone_) return WriteFailed("The set is already finished.");
    if (count > 0 && data == nullptr) return WriteFailed("No data.");
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Both chunked paths are filled by copying through WriteSpace and CommitWrite, one block's
    // room at a time.
    if (chunkWriter_ || pipeline_) {
        for (size_t remaining = count; remaining > 0;) {
            size_t room = 0;
            uint8_t* space = WriteSpace(&room);
            if (space == nullptr) return WriteFailure();
            size_t take = std::min(room, remaining);
            std::memcpy(space, bytes, take);
            if (Status status = CommitWrite(take); !status.ok()) return status;
            bytes += take;
            remaining -= take;
        }
        if (final) {
            if (pipeline_) return FinishChunked();
            // writeDone_ is set before Finish, so later writes are refused even when Finish fails.
            writeDone_ = true;
            if (!chunkWriter_->Finish()) return WriteFailed(chunkWriter_->Error());
        }
        return Status::Ok();
    }

    size_t remaining = count;
    while (true) {
        OpenBlock();
        size_t space = kBlockPayloadMax - blockFill_;
        // When remaining equals space, a full block still goes out. Example: exactly P bytes with
        // final give one full block and then an empty last block.
        if (remaining < space) break;
        // A full block is never the last one: the set always ends with a shorter block, so a
        // reader can tell a complete set from one cut at a block boundary.
        const uint8_t* payload;
        if (blockFill_ == 0) {
            payload = bytes;  // straight from the caller's memory
        } else {
            std::memcpy(block_.data() + kBlockHeaderSize + blockFill_, bytes, space);
            payload = block_.data() + kBlockHeaderSize;
        }
        if (Status status = EmitBlock(payload, kBlockPayloadMax, false); !status.ok())
            return WriteFailed(status.message());
        bytes += space;
        remaining -= space;
    }
    if (remaining > 0) {
        std::memcpy(block_.data() + kBlockHeaderSize + blockFill_, bytes, remaining);
        blockFill_ += remaining;
    }
    // The last block is always shorter than full, possibly empty, which is what tells the reader
    // the set is complete.
    if (final) {
        writeDone_ = true;
        if (Status status = EmitBlock(block_.data() + kBlockHeaderSize, blockFill_, true);
            !status.ok())
            return WriteFailed(status.message());
    }
    return Status::Ok();
}

// ---------------------------------------------------------------------------------------------
// Reader

void MyMedia::BeginRead(MediaPasswordCallback passwordCallback,
                        MediaMessageCallback messageCallback, ByteSink* sink, void* user) {
    Reset();
    mode_ = Mode::kRead;
    passwordCallback_ = passwordCallback;
    messageCallback_ = messageCallback;
    user_ = user;
    // The caller's sink, possibly null, is wrapped so every read path counts plain bytes in one
    // place.
    plain_ = std::make_unique<PlainCounter>(sink);
    sink_ = plain_.get();
    // headerBytes_ collects the first kHeaderSize bytes across FeedData calls.
    headerBytes_.assign(kHeaderSize, 0);
}

int64_t MyMedia::ReadFailed(int64_t code, const std::string& text) {
    // The code stays in failure_, so every later FeedData returns it at once.
    failure_ = code;
    error_ = text;
    return code;
}

bool MyMedia::AskPassword() {
    // Format 1 checks each answer against the MD5 hex digest in the header; no key is derived
    // until an answer matches.
    if (!passwordCallback_) {
        error_ = "The set is encrypted and no password was given.";
        return false;
    }
    for (int attempt = 0; attempt < kMediaPasswordTries; ++attempt) {
        std::memset(password_, 0, sizeof password_);
        if (!passwordCallback_(password_, sizeof password_, user_)) {
            error_ = attempt == 0 ? "No password was given." : "Invalid password!";
            return false;
        }
        password_[kPasswordMaxChars] = '\0';  // format 1 keys at most 32 characters
        // A wrong answer is reported through the message callback and asked again, up to
        // kMediaPasswordTries answers in all.
        if (Md5Hex(password_) == header_.passwordDigest) return true;
        if (messageCallback_) messageCallback_("*** Invalid password!", user_);
    }
    std::memset(password_, 0, sizeof password_);
    error_ = "Invalid password!";
    return false;
}

// Format 2: each answer goes through the key derivation (or a master this process derived
// before for the same password, salt and parameters); the key check value in the header tells
// whether the key is right. 0, kMediaNoPassword, or kMediaFailed when no key could be derived.
int64_t MyMedia::AskPassword2() {
    if (!passwordCallback_) {
        error_ = "The set is encrypted and no password was given.";
        return kMediaNoPassword;
    }
    // One SetKeys object is reused by every attempt; OpenSetKeys fills it.
    keys_ = std::make_unique<SetKeys>();
    const SetKeyParams params = KeyParamsOf(header_);
    for (int attempt = 0; attempt < kMediaPasswordTries; ++attempt) {
        std::memset(password_, 0, sizeof password_);
        if (!passwordCallback_(password_, sizeof password_, user_)) {
            error_ = attempt == 0 ? "No password was given." : "Invalid password!";
            return kMediaNoPassword;
        }
        // The last byte is forced to NUL so the copy stops inside the buffer, which is wiped right
        // after copying.
        password_[sizeof password_ - 1] = '\0';
        std::string password(password_);
        std::memset(password_, 0, sizeof password_);
        KeyOpening opening = OpenSetKeys(password, params, keys_.get(), &error_);
        std::fill(password.begin(), password.end(), '\0');
        if (opening == KeyOpening::kFailed) return kMediaFailed;
        if (opening == KeyOpening::kOpened) return 0;
        if (messageCallback_) messageCallback_("*** Invalid password!", user_);
    }
    error_ = "Invalid password!";
    return kMediaNoPassword;
}

int64_t MyMedia::StartData2() {
    using namespace setformat2;
    // Stored sets carry no codec, so only a compressed set's codec must be known.
    if (header_.compression != kCodecStored && !KnownCodec(header_.compression))
        return ReadFailed(kMediaFailed, "The set header names an unknown codec (" +
                                            std::to_string(header_.compression) +
                                            "): this program reads zlib and zstd sets.");
    if (header_.level > static_cast<uint32_t>(MaxCodecLevel(header_.compression)))
        return ReadFailed(kMediaFailed, "The set header names an unknown compression level.");
    if (header_.chunkSize < kMinChunkSize || header_.chunkSize > kMaxChunkSize)
        return ReadFailed(kMediaFailed, "The set header names a chunk size of " +
                                            std::to_string(header_.chunkSize) +
                                            " bytes, outside what a set may use.");
    ChunkCodecSettings codec;
    codec.compress = header_.Compressed();
    codec.codec = header_.compression;
    codec.level = static_cast<int>(header_.level);
    codec.chunkSize = header_.chunkSize;
    if (header_.Encrypted()) {
        // The KDF parameters are checked before any password is asked for or derived.
        if (Status checked = CheckKdfParams(header_.kdf); !checked.ok())
            return ReadFailed(kMediaFailed, checked.message());
        if (int64_t asked = AskPassword2(); asked != 0) {
            // Keys are dropped on any failure so nothing half-opened stays behind.
            keys_.reset();
            return ReadFailed(asked, error_);
        }
        // The header MAC can be checked only once the key is known; it is recomputed over the
        // header bytes as read.
        if (!SameBytes(HeaderMac(*keys_, headerBytes_.data()).data(), header_.headerMac.data(),
                       kHeaderMacSize))
            return ReadFailed(kMediaFailed,
                              "The set header was altered: its authentication does not match.");
        codec.key = keys_->data.data();
    } else if (header_.encrypt != 0) {
        return ReadFailed(kMediaFailed, "The set header names an unknown cipher.");
    }
    chunkReader_ = std::make_unique<ChunkReader>(codec, static_cast<unsigned>(Threads()), sink_);
    headerComplete_ = true;
    return 0;
}

int64_t MyMedia::StartData() {
    // The checksum was matched in FeedData before this parse.
    header_ = ParseSetHeader(headerBytes_.data());
    if (header_.IsFormat2()) return StartData2();
    if (header_.version != setformat::kVersion)
        return ReadFailed(kMediaFailed, "The set was written in format " +
                                            std::to_string(header_.version) +
                                            ", which this program cannot read.");
    if (header_.Encrypted()) {
        if (!AskPassword()) return ReadFailed(kMediaNoPassword, error_);
        cipher_ = MakeBlockCipher(static_cast<int32_t>(header_.encryptType),
                                  static_cast<int32_t>(header_.encryptBits), password_);
        // The password buffer is wiped as soon as the cipher is keyed, whether or not keying
        // worked.
        std::memset(password_, 0, sizeof password_);
        if (!cipher_) return ReadFailed(kMediaFailed, "The cipher could not be keyed.");
    }
    // The chain runs input_ (which decompresses when the set is compressed) into deblocker_, and
    // deblocker_ into sink_, the counting wrapper.
    deblocker_ = std::make_unique<Deblocker>(cipher_.get(), sink_, header_.blockChecksums);
    input_ = MakeInputStage(header_.Compressed(), deblocker_.get());
    headerComplete_ = true;
    return 0;
}

int64_t MyMedia::FeedData(const void* data, size_t count, bool final) {
    if (failure_ != 0) return failure_;
    if (mode_ != Mode::kRead) return ReadFailed(kMediaFailed, "The reader was not started.");
    if (finished_) return ReadFailed(kMediaFailed, "The set was already read to its end.");
    if (count > 0 && data == nullptr) return ReadFailed(kMediaFailed, "No data.");
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t remaining = count;

    // The header phase runs once; after it, either rawMode_ or headerComplete_ is set.
    if (!rawMode_ && !headerComplete_) {
        size_t take = std::min(kHeaderSize - headerFill_, remaining);
        if (take > 0) std::memcpy(headerBytes_.data() + headerFill_, bytes, take);
        headerFill_ += take;
        bytes += take;
        remaining -= take;
        bool haveHeader = headerFill_ == kHeaderSize;
        // A partial header is held until more bytes arrive, and all bytes count as taken.
        if (!haveHeader && !final) return static_cast<int64_t>(count);
        bool checksumMatches = haveHeader && LoadLe32(headerBytes_.data() + kChecksumOffset) ==
                                                 SetHeaderChecksum(headerBytes_.data());
        // A format-2 magic with a wrong checksum is reported as a damaged set rather than treated
        // as plain data.
        if (haveHeader && !checksumMatches && ParseSetHeader(headerBytes_.data()).format2Magic)
            return ReadFailed(kMediaFailed,
                              "The set header is damaged (its checksum does not match).");
        if (!checksumMatches) {
            // Not a backup set: the whole stream, from its first byte, is the plain data.
            rawMode_ = true;
            // The bytes held for the header were not a header, so they go on first. This holds
            // even for a final stream shorter than a header.
            if (headerFill_ > 0) {
                if (Status status = sink_->Append(headerBytes_.data(), headerFill_); !status.ok())
                    return ReadFailed(kMediaFailed, SinkRefusal(status));
            }
        } else if (int64_t result = StartData(); result < 0) {
            return result;
        }
    }

    if (rawMode_) {
        if (remaining > 0) {
            if (Status status = sink_->Append(bytes, remaining); !status.ok())
                return ReadFailed(kMediaFailed, SinkRefusal(status));
        }
        // A raw stream ends only when the caller marks it final; no check is made.
        if (final) finished_ = true;
        return static_cast<int64_t>(count);
    }

    if (chunkReader_) {
        if (remaining > 0) {
            if (Status fed = chunkReader_->Feed(bytes, remaining); !fed.ok())
                return ReadFailed(kMediaFailed, fed.message());
        }
        if (final) {
            // ChunkReader's Finish fails unless the final chunk came and every chunk opened.
            if (Status ended = chunkReader_->Finish(); !ended.ok())
                return ReadFailed(kMediaFailed, ended.message());
            finished_ = true;
        }
        return static_cast<int64_t>(count);
    }

    if (remaining > 0) {
        if (Status status = input_->Feed(bytes, remaining); !status.ok())
            return ReadFailed(kMediaFailed, status.message());
    }
    if (final) {
        if (Status status = input_->Finish(); !status.ok())
            return ReadFailed(kMediaFailed, status.message());
        // The input stage finishes first so it can flush its last bytes into the deblocker before
        // the deblocker checks for the last block.
        if (Status status = deblocker_->Finish(); !status.ok())
            return ReadFailed(kMediaFailed, status.message());
        finished_ = true;
    }
    // Success always reports every byte given as taken, including header bytes.
    return static_cast<int64_t>(count);
}

}  // namespace quendel

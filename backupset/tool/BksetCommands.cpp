#include "backupset/tool/BksetCommands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "backupset/ChunkCompressor.h"
#include "backupset/MyMedia.h"
#include "backupset/SetDigest.h"
#include "backupset/SetFormat.h"
#include "backupset/SetFraming.h"
#include "backupset/SetManifest.h"
#include "backupset/tool/PasswordInput.h"
#include "core/Io.h"
#include "s3/S3Location.h"
#include "s3/S3Upload.h"

namespace quendel::bkset {
namespace {

// Reads in large pieces; pack reads whole multiples of a block payload so that plain blocks go
// to the output without an extra copy.
constexpr size_t kReadPiece = 4 * setformat::kBlockPayloadMax;
constexpr size_t kFeedPiece = 4 * setformat::kBlockSize;

int Fail(const std::string& text) {
    std::fprintf(stderr, "bkset: %s\n", text.c_str());
    return 1;
}

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Standard input, a file opened for reading, or an object in S3 storage (s3://bucket/key, with
// the [s3] settings of agentsetting.ini in the data directory).
class Input {
public:
    bool Open(const std::string& path, std::string* error) {
        if (path == "-" || path.empty()) return true;
        if (s3::IsS3Url(path)) {
            s3::S3Location location;
            if (Status parsed = s3::ParseS3Url(path, &location); !parsed.ok()) {
                *error = parsed.message();
                return false;
            }
            const s3::S3Settings settings = s3::S3Settings::LoadDefault();
            object_ = std::make_unique<s3::S3Reader>(settings, location.bucket, location.key);
            if (!object_->Open()) {
                *error = "cannot open " + path + ": " + object_->LastError();
                return false;
            }
            return true;
        }
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            *error = ErrnoText("cannot open " + path);
            return false;
        }
        owned_ = true;
        return true;
    }
    ~Input() {
        if (owned_) close(fd_);
    }
    // Fills as much of the buffer as the input has; 0 at its end, -1 on an error.
    ssize_t Read(uint8_t* buffer, size_t size) {
        if (object_) return ReadObject(buffer, size);
        return ReadFull(fd_, buffer, size);
    }

    // Why the last read failed ("" when it did not).
    std::string ReadError() const {
        return object_ ? object_->LastError() : std::string(std::strerror(errno));
    }

private:
    ssize_t ReadObject(uint8_t* buffer, size_t size) {
        size_t got = 0;
        while (got < size) {
            if (at_ == piece_.size()) {
                int r = object_->Read(&piece_);
                at_ = 0;
                if (r < 0) return -1;
                if (r == 0) {
                    piece_.clear();
                    break;
                }
            }
            size_t n = std::min(size - got, piece_.size() - at_);
            std::memcpy(buffer + got, piece_.data() + at_, n);
            at_ += n;
            got += n;
        }
        return static_cast<ssize_t>(got);
    }

    int fd_ = 0;
    bool owned_ = false;
    std::unique_ptr<s3::S3Reader> object_;
    std::vector<uint8_t> piece_;
    size_t at_ = 0;
};

// Standard output, or a file created (mode 0600) on the first write, so that a refused set
// leaves no file behind. Finish closes it; Abort (and destroying it unfinished) removes a file
// it created.
class Output final : public ByteSink {
public:
    explicit Output(std::string path) : path_(std::move(path)) {}
    ~Output() override {
        if (!closed_) Discard();
    }

    Status Append(const uint8_t* data, size_t count) override {
        if (!Write(data, count)) return Status::Error(error_);
        appended_ += count;
        return Status::Ok();
    }
    Status Finish() override { return Close() ? Status::Ok() : Status::Error(error_); }
    void Abort() override { Discard(); }

    bool Write(const uint8_t* data, size_t count) {
        if (!ready_ && !OpenNow()) return false;
        if (!WriteAll(fd_, data, count)) {
            error_ = ErrnoText("cannot write " + Label());
            return false;
        }
        return true;
    }
    bool Close() {
        closed_ = true;
        if (!owned_ || fd_ < 0) return true;
        int r = close(fd_);
        fd_ = -1;
        if (r != 0) {
            error_ = ErrnoText("cannot write " + Label());
            return false;
        }
        return true;
    }
    // Drops a half-written output file.
    void Discard() {
        Close();
        if (owned_) unlink(path_.c_str());
    }
    const std::string& Error() const { return error_; }

private:
    std::string Label() const { return path_.empty() ? "standard output" : path_; }
    bool OpenNow() {
        ready_ = true;
        if (path_.empty() || path_ == "-") {
            fd_ = 1;
            return true;
        }
        fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            error_ = ErrnoText("cannot create " + path_);
            return false;
        }
        owned_ = true;
        return true;
    }
    std::string path_;
    int fd_ = -1;
    bool ready_ = false;
    bool owned_ = false;
    bool closed_ = false;
    std::string error_;
};

// The user value of a reader: its callbacks share it.
struct PasswordSource {
    const Options* options;
    int asked = 0;
};

bool AnswerPassword(char* password, size_t capacity, void* user) {
    auto* source = static_cast<PasswordSource*>(user);
    ++source->asked;
    std::string text, error;
    if (!source->options->passwordFile.empty()) {
        // The file says the same thing every time: one try.
        if (source->asked > 1) return false;
        if (!ReadPasswordFile(source->options->passwordFile, &text, &error)) {
            Fail(error);
            return false;
        }
    } else if (!PromptPassword("Password: ", &text, &error)) {
        Fail(error);
        return false;
    }
    if (text.empty()) return false;
    size_t length = std::min(text.size(), capacity - 1);
    std::memcpy(password, text.data(), length);
    password[length] = '\0';
    std::fill(text.begin(), text.end(), '\0');
    return true;
}

void ShowMessage(const char* text, void*) { std::fprintf(stderr, "%s\n", text); }

// Feeds the whole file to a reader; the last result of FeedData.
int64_t FeedFile(const Options& options, MyMedia* media, std::string* error) {
    Input input;
    if (!input.Open(options.file, error)) return kMediaFailed;
    // The header first, then whole stored blocks, so that an uncompressed set's payloads reach
    // the sink in one piece each.
    std::vector<uint8_t> buffer(kFeedPiece);
    size_t want = setformat::kHeaderSize;
    while (true) {
        ssize_t n = input.Read(buffer.data(), want);
        want = buffer.size();
        if (n < 0) {
            *error = "cannot read " + options.file + ": " + input.ReadError();
            return kMediaFailed;
        }
        if (n == 0) break;
        int64_t r = media->FeedData(buffer.data(), static_cast<size_t>(n), false);
        if (r < 0) return r;
    }
    return media->FeedData(nullptr, 0, true);
}

std::string Hex32(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

}  // namespace

int Info(const Options& options) {
    Input input;
    std::string error;
    if (!input.Open(options.file, &error)) return Fail(error);
    std::vector<uint8_t> header(setformat::kHeaderSize);
    ssize_t n = input.Read(header.data(), header.size());
    if (n < 0) return Fail("cannot read " + options.file + ": " + input.ReadError());
    std::printf("File:            %s\n", options.file.c_str());
    if (static_cast<size_t>(n) < setformat::kHeaderSize) {
        std::printf("Header checksum: missing (the file has only %zd bytes)\n", n);
        return Fail(options.file + " is not a backup set.");
    }
    SetHeaderInfo info = ParseSetHeader(header.data());
    if (!info.ChecksumMatches()) {
        std::printf("Header checksum: does not match (stored %s, computed %s)\n",
                    Hex32(info.storedChecksum).c_str(), Hex32(info.computedChecksum).c_str());
        if (info.format2Magic)
            return Fail(options.file + " has a damaged format-2 set header; it cannot be read.");
        return Fail(options.file +
                    " is not a backup set; a restore would read it as plain data.");
    }
    std::printf("Name:            %s\n", info.name.c_str());
    std::printf("Created:         %s\n", info.created.c_str());
    std::printf("Version:         %u\n", info.version);
    if (!info.baseStamp.empty()) std::printf("Base full set:   made %s\n", info.baseStamp.c_str());
    if (info.job) {
        std::printf("Made by job:     id %u of installation %016llx\n", info.job->jobId,
                    static_cast<unsigned long long>(info.job->installation));
    }
    for (const auto& [label, value] : BackupRecordLines(info.backup)) {
        const std::string field = label + ":";
        std::printf("%-17s%s\n", field.c_str(), value.c_str());
    }
    if (info.IsFormat2()) {
        if (info.Compressed())
            std::printf("Compression:     %s level %u, chunks of %u bytes\n",
                        info.CodecText().c_str(), info.level, info.chunkSize);
        else
            std::printf("Compression:     none, chunks of %u bytes\n", info.chunkSize);
        std::printf("Cipher:          %s\n", info.CipherText().c_str());
        if (info.Encrypted()) {
            std::printf("Key size:        256 bits\n");
            std::printf("Key derivation:  %s\n", KdfText(info.kdf).c_str());
        }
    } else {
        std::printf("Compression:     %s\n", info.Compressed() ? "zlib" : "none");
        std::printf("Cipher:          %s\n",
                    info.Encrypted() ? (info.UsesAes() ? "AES" : "TEA") : "none");
        if (info.Encrypted())
            std::printf("Key size:        %d bits\n", info.UsesAes() ? info.AesKeyBits() : 128);
    }
    bool sound = true;
    if (!info.ExtraLengthValid()) {
        std::printf("Logical names:   (extra length %u is beyond its field)\n", info.extraLength);
        sound = false;
    } else {
        const char* label = "Logical names:   ";
        size_t start = 0;
        bool any = false;
        while (start < info.extra.size()) {
            size_t end = info.extra.find("\r\n", start);
            if (end == std::string::npos) end = info.extra.size();
            std::printf("%s%s\n", label, info.extra.substr(start, end - start).c_str());
            label = "                 ";
            any = true;
            start = end + 2;
        }
        if (!any) std::printf("Logical names:   (none)\n");
    }
    std::printf("Header checksum: matches (%s)\n", Hex32(info.storedChecksum).c_str());
    return sound ? 0 : 1;
}

int Verify(const Options& options) {
    PasswordSource source{&options};
    MyMedia media;
    media.BeginRead(AnswerPassword, ShowMessage, nullptr, &source);
    std::string error;
    int64_t result = FeedFile(options, &media, &error);
    if (!error.empty()) return Fail(error);
    if (media.RawMode()) {
        std::printf("Header checksum: does not match\n");
        return Fail(options.file + " is not a backup set.");
    }
    const SetHeaderInfo& info = media.Header();
    if (!media.HeaderComplete() && result == kMediaFailed) {
        // A header that names what cannot be read, a damaged format-2 header, one altered
        // after it was sealed.
        std::printf("Result:          NOT SOUND: %s\n", media.LastError().c_str());
        return 1;
    }
    std::printf("Header checksum: matches\n");
    if (media.HeaderComplete() || result == kMediaNoPassword)
        std::printf("Password:        %s\n", !info.Encrypted()          ? "not needed"
                                             : result == kMediaNoPassword ? "not accepted"
                                                                          : "accepted");
    if (result == kMediaNoPassword) return Fail(options.file + ": " + media.LastError());
    std::printf(info.IsFormat2() ? "Chunks:          %" PRIu64 "\n" : "Blocks:          %" PRIu64 "\n",
                media.BlocksRead());
    std::printf("Plain bytes:     %" PRIu64 "\n", media.PlainBytesRead());
    if (info.Compressed())
        std::printf("Compressed data: %s\n", result >= 0 ? "complete" : "not sound");
    if (result < 0) {
        std::printf("Result:          NOT SOUND: %s\n", media.LastError().c_str());
        return 1;
    }
    std::printf("Result:          sound\n");
    return 0;
}

int Check(const Options& options) {
    const int fd = open(options.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(ErrnoText(options.file));
    SetDigest digest;
    FramingReport framing;
    const Status read = CheckSetFile(fd, &digest, &framing);
    close(fd);
    if (!read.ok()) return Fail(options.file + ": " + read.message());
    std::printf("size %" PRIu64 "\nhead %s\nbody %s\nsha256 %s\n", digest.size,
                digest.head.c_str(), digest.body.c_str(), digest.digest.c_str());
    std::printf("framing %s", framing.Word());
    if (framing.Sound()) {
        std::printf(" (format %d, %" PRIu64 " %s, %" PRIu64 " plain bytes)\n", framing.format,
                    framing.units, framing.format == 2 ? "chunks" : "blocks", framing.plainBytes);
    } else {
        std::printf(": %s\n", framing.reason.c_str());
    }
    bool sound = framing.Sound();
    // The manifest the agent stored beside the set, when this copy has it.
    const std::string manifestPath = ManifestNameFor(options.file);
    std::string text;
    if (FILE* in = std::fopen(manifestPath.c_str(), "rb")) {
        char piece[4096];
        size_t n;
        while ((n = std::fread(piece, 1, sizeof piece, in)) > 0 && text.size() < 65536)
            text.append(piece, n);
        std::fclose(in);
        SetManifest manifest;
        if (Status parsed = ParseManifest(text, &manifest); !parsed.ok()) {
            std::printf("manifest %s: cannot be read: %s\n", manifestPath.c_str(),
                        parsed.message().c_str());
            sound = false;
        } else {
            std::string differs;
            if (manifest.digest.size != digest.size) differs += " size";
            if (manifest.digest.head != digest.head) differs += " head";
            if (manifest.digest.body != digest.body) differs += " body";
            if (manifest.digest.digest != digest.digest) differs += " sha256";
            std::printf("manifest %s: %s%s\n", manifestPath.c_str(),
                        differs.empty() ? "matches" : "differs in", differs.c_str());
            sound = sound && differs.empty();
        }
    } else {
        std::printf("manifest %s: none (nothing to compare the digest with)\n",
                    manifestPath.c_str());
    }
    return sound ? 0 : 1;
}

int Extract(const Options& options) {
    Output output(options.output);
    PasswordSource source{&options};
    MyMedia media;
    media.BeginRead(AnswerPassword, ShowMessage, &output, &source);
    std::string error;
    int64_t result = FeedFile(options, &media, &error);
    if (result < 0) {
        // A refused write is the reader's failure too, with the output's reason.
        std::string why = !error.empty() ? error : media.LastError();
        output.Abort();
        return Fail(options.file + ": " + why);
    }
    if (Status closed = output.Finish(); !closed.ok()) return Fail(closed.message());
    if (media.RawMode())
        return Fail(options.file + " is not a backup set (its header checksum does not match); "
                    "it was passed through unchanged.");
    return 0;
}

int Pack(const Options& options) {
    if (options.output.empty() && isatty(1))
        return Fail("will not write a backup set to a terminal; use -o FILE or redirect.");
    bool encrypt = options.cipher != "none";
    std::string password, error;
    if (encrypt) {
        if (!options.passwordFile.empty()) {
            if (!ReadPasswordFile(options.passwordFile, &password, &error)) return Fail(error);
        } else {
            std::string again;
            if (!PromptPassword("Password: ", &password, &error)) return Fail(error);
            if (!PromptPassword("Repeat password: ", &again, &error)) return Fail(error);
            if (again != password) return Fail("the two passwords differ.");
        }
        if (password.empty()) return Fail("the password is empty.");
        if (options.format == 1 && password.size() > setformat::kPasswordMaxChars)
            std::fprintf(stderr, "bkset: only the first %zu characters of the password are used.\n",
                         setformat::kPasswordMaxChars);
    }
    std::string name = options.name;
    if (name.empty()) {
        size_t slash = options.output.find_last_of('/');
        name = options.output.empty() || options.output == "-"
                   ? "backup.bk"
                   : options.output.substr(slash == std::string::npos ? 0 : slash + 1);
    }
    std::string extra;
    for (const std::string& logical : options.logicalNames) extra += logical + "\r\n";

    Output output(options.output);
    MyMedia media;
    MediaWriteOptions writeOptions;
    writeOptions.format = static_cast<uint32_t>(options.format);
    if (!CodecByName(options.codec, &writeOptions.codec)) return Fail("unknown codec " + options.codec);
    writeOptions.kdf.cost = static_cast<uint32_t>(options.scryptCost);
    media.SetWriteOptions(writeOptions);
    media.SetWorkerThreads(options.threads);
    bool compress = options.compressLevel >= 0;
    int32_t bits = options.keyBits == 192 ? 1 : options.keyBits == 256 ? 2 : 0;
    if (Status begun = media.BeginWrite(name, compress, compress ? options.compressLevel : 0,
                                        encrypt, options.cipher == "aes" ? 1 : 0, bits, password,
                                        extra.data(), extra.size(), &output);
        !begun.ok()) {
        output.Abort();
        return Fail("no backup set written: " + begun.message());
    }
    std::fill(password.begin(), password.end(), '\0');

    Input input;
    std::vector<uint8_t> buffer(kReadPiece);
    while (true) {
        ssize_t n = input.Read(buffer.data(), buffer.size());
        if (n < 0) {
            output.Discard();
            return Fail(ErrnoText("cannot read standard input"));
        }
        if (n == 0) break;
        if (Status written = media.WriteData(buffer.data(), static_cast<size_t>(n), false);
            !written.ok()) {
            output.Abort();
            return Fail(written.message());
        }
    }
    Status finished = media.WriteData(nullptr, 0, true);
    if (finished.ok()) finished = output.Finish();
    if (!finished.ok()) {
        output.Abort();
        return Fail(finished.message());
    }
    return 0;
}

}  // namespace quendel::bkset

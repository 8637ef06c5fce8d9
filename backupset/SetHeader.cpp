#include "backupset/SetHeader.h"

#include <algorithm>
#include <cstring>

#include "backupset/SetFormat.h"
#include "backupset/SetFormat2.h"
#include "core/Crc32.h"
#include "core/Md5.h"

namespace quendel {

using namespace setformat;

namespace {

std::string FieldText(const uint8_t* field, size_t size) {
    const void* end = std::memchr(field, 0, size);
    size_t len = end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - field) : size;
    return std::string(reinterpret_cast<const char*>(field), len);
}

void PutText(uint8_t* field, size_t size, const std::string& text) {
    // The field is zeroed already; keep room for the terminating zero.
    std::memcpy(field, text.data(), text.size() < size ? text.size() : size - 1);
}

}  // namespace

int AesKeyBitsFor(int32_t encryptBits) {
    switch (encryptBits) {
        case 1: return 192;
        case 2: return 256;
        default: return 128;
    }
}

size_t KeyLengthFor(int32_t encryptType, int32_t encryptBits) {
    return encryptType == 0 ? kTeaKeyBytes : static_cast<size_t>(AesKeyBitsFor(encryptBits) / 8);
}

bool SetHeaderInfo::ExtraLengthValid() const { return extraLength <= kExtraMax; }

bool SetHeaderInfo::Compressed() const {
    return IsFormat2() ? compression != setformat2::kCodecStored : compress == 1;
}

std::string SetHeaderInfo::CodecText() const {
    if (!Compressed()) return "none";
    if (!IsFormat2()) return "zlib";
    switch (compression) {
        case setformat2::kCodecZlib: return "zlib";
        case setformat2::kCodecZstd: return "zstd";
        default: return "unknown codec " + std::to_string(compression);
    }
}

int SetHeaderInfo::AesKeyBits() const {
    return IsFormat2() ? 256 : AesKeyBitsFor(static_cast<int32_t>(encryptBits));
}

std::string SetHeaderInfo::CipherText() const {
    if (!Encrypted()) return "none";
    if (IsFormat2()) return "AES-256-GCM";
    if (!UsesAes()) return "TEA";
    return "AES-" + std::to_string(AesKeyBits());
}

Status CheckSetHeaderFields(const SetHeaderFields& fields) {
    if (fields.name.size() > kNameMaxChars) {
        return Status::Error("The backup set name has " + std::to_string(fields.name.size()) +
                             " characters; at most " + std::to_string(kNameMaxChars) +
                             " fit in the set header.");
    }
    if (fields.name.find('\0') != std::string::npos) {
        return Status::Error("The backup set name contains a zero byte.");
    }
    if (fields.extraLength > kExtraMax) {
        return Status::Error("The list of logical file names takes " +
                             std::to_string(fields.extraLength) + " bytes; at most " +
                             std::to_string(kExtraMax) + " fit in the set header.");
    }
    if (fields.baseStamp.size() >= kBaseStampField ||
        fields.baseStamp.find('\0') != std::string::npos) {
        return Status::Error("The base stamp \"" + fields.baseStamp +
                             "\" does not fit in the set header.");
    }
    if ((fields.backupRecordRoom || fields.backup) &&
        fields.extraLength > kExtraMaxWithBackupRecord) {
        return Status::Error("The list of logical file names takes " +
                             std::to_string(fields.extraLength) + " bytes; at most " +
                             std::to_string(kExtraMaxWithBackupRecord) +
                             " fit in a set header beside the record of the backup.");
    }
    if (fields.backup) {
        if (Status checked = CheckSetBackupRecord(*fields.backup); !checked.ok()) return checked;
    }
    if (fields.extraLength > 0 && fields.extra == nullptr) {
        return Status::Error("The list of logical file names is missing.");
    }
    return Status::Ok();
}

uint32_t SetHeaderChecksum(const uint8_t* header) {
    static const uint8_t kZero[4] = {0, 0, 0, 0};
    uint32_t crc = Crc32(header, kChecksumOffset);
    return Crc32(kZero, sizeof kZero, crc);
}

namespace {

void BuildFormat2(const SetHeaderFields& fields, uint8_t* out) {
    namespace f2 = setformat2;
    StoreLe32(out + kCompressOffset, 1);  // a format-1 reader must not take the chunks as blocks
    StoreLe32(out + kEncryptOffset, fields.encrypt ? 1 : 0);
    StoreLe32(out + kEncryptTypeOffset, fields.encrypt ? 1 : 0);
    StoreLe32(out + kEncryptBitsOffset, fields.encrypt ? 2 : 0);
    StoreLe32(out + kVersionOffset, f2::kVersion);
    std::memcpy(out + f2::kMagicOffset, f2::kMagic, f2::kMagicField);
    StoreLe32(out + f2::kCompressionOffset, fields.compress ? fields.codec : f2::kCodecStored);
    StoreLe32(out + f2::kLevelOffset, fields.compress ? static_cast<uint32_t>(fields.level) : 0);
    StoreLe32(out + f2::kChunkSizeOffset, fields.chunkSize);
    if (fields.encrypt) {
        StoreLe32(out + f2::kKdfOffset, fields.kdf.kdf);
        StoreLe32(out + f2::kKdfCostOffset, fields.kdf.cost);
        StoreLe32(out + f2::kKdfROffset, fields.kdf.r);
        StoreLe32(out + f2::kKdfPOffset, fields.kdf.p);
        std::memcpy(out + f2::kSaltOffset, fields.salt.data(), f2::kSaltSize);
        std::memcpy(out + f2::kKeyCheckOffset, fields.keyCheck.data(), f2::kKeyCheckSize);
        if (fields.kdf.SetSalted())
            std::memcpy(out + f2::kSetSaltOffset, fields.setSalt.data(), f2::kSetSaltSize);
    }
}

void ParseFormat2(const uint8_t* header, SetHeaderInfo* info) {
    namespace f2 = setformat2;
    info->compression = LoadLe32(header + f2::kCompressionOffset);
    info->level = LoadLe32(header + f2::kLevelOffset);
    info->chunkSize = LoadLe32(header + f2::kChunkSizeOffset);
    info->kdf.kdf = LoadLe32(header + f2::kKdfOffset);
    info->kdf.cost = LoadLe32(header + f2::kKdfCostOffset);
    info->kdf.r = LoadLe32(header + f2::kKdfROffset);
    info->kdf.p = LoadLe32(header + f2::kKdfPOffset);
    std::memcpy(info->salt.data(), header + f2::kSaltOffset, f2::kSaltSize);
    std::memcpy(info->setSalt.data(), header + f2::kSetSaltOffset, f2::kSetSaltSize);
    std::memcpy(info->keyCheck.data(), header + f2::kKeyCheckOffset, f2::kKeyCheckSize);
    std::memcpy(info->headerMac.data(), header + f2::kHeaderMacOffset, f2::kHeaderMacSize);
}

}  // namespace

bool PasswordOpensSet(const SetHeaderInfo& header, const std::string& password) {
    if (!header.Encrypted()) return false;
    if (header.version == kVersion) {
        const std::string key = password.substr(0, std::min(password.size(), kPasswordMaxChars));
        return Md5Hex(key.c_str()) == header.passwordDigest;
    }
    if (!header.IsFormat2()) return false;
    SetKeys keys;
    std::string error;
    return OpenSetKeys(password, KeyParamsOf(header), &keys, &error) == KeyOpening::kOpened;
}

SetKeyParams KeyParamsOf(const SetHeaderInfo& header) {
    SetKeyParams params;
    params.kdf = header.kdf;
    params.salt = header.salt;
    params.setSalt = header.setSalt;
    params.keyCheck = header.keyCheck;
    return params;
}

void SealSetHeader(uint8_t* header, const KeyBytes& mac) {
    std::memcpy(header + setformat2::kHeaderMacOffset, mac.data(), setformat2::kHeaderMacSize);
    StoreLe32(header + kChecksumOffset, SetHeaderChecksum(header));
}

void CompleteSetHeader(uint8_t* header, const SetBackupRecord& record, const SetKeys* keys) {
    PutSetBackupRecord(record, header);
    if (keys != nullptr) {
        SealSetHeader(header, HeaderMac(*keys, header));
    } else {
        StoreLe32(header + kChecksumOffset, SetHeaderChecksum(header));
    }
}

void BuildSetHeader(const SetHeaderFields& fields, uint8_t* out) {
    std::memset(out, 0, kHeaderSize);
    PutText(out + kNameOffset, kNameField, fields.name);
    PutText(out + kCreatedOffset, kCreatedField, fields.created);
    if (!fields.baseStamp.empty()) {
        StoreLe32(out + kBaseMarkOffset, kBaseMark);
        PutText(out + kBaseStampOffset, kBaseStampField, fields.baseStamp);
    }
    if (fields.job) {
        StoreLe32(out + kJobMarkOffset, kJobMark);
        StoreLe32(out + kJobIdOffset, fields.job->jobId);
        StoreLe32(out + kJobInstallationOffset, static_cast<uint32_t>(fields.job->installation));
        StoreLe32(out + kJobInstallationOffset + 4,
                  static_cast<uint32_t>(fields.job->installation >> 32));
    }
    if (fields.backup) PutSetBackupRecord(*fields.backup, out);
    if (fields.extraLength > 0) {
        StoreLe32(out + kExtraLengthOffset, static_cast<uint32_t>(fields.extraLength));
        std::memcpy(out + kExtraOffset, fields.extra, fields.extraLength);
    }
    if (fields.version == setformat2::kVersion) {
        BuildFormat2(fields, out);
        StoreLe32(out + kChecksumOffset, SetHeaderChecksum(out));
        return;
    }
    StoreLe32(out + kCompressOffset, fields.compress ? 1 : 0);
    StoreLe32(out + kEncryptOffset, fields.encrypt ? 1 : 0);
    StoreLe32(out + kEncryptTypeOffset, static_cast<uint32_t>(fields.encryptType));
    StoreLe32(out + kEncryptBitsOffset, static_cast<uint32_t>(fields.encryptBits));
    StoreLe32(out + kVersionOffset, kVersion);
    if (fields.blockChecksums) StoreLe32(out + kChecksumMarkOffset, kChecksumMark);
    if (fields.encrypt) PutText(out + kDigestOffset, kDigestField, fields.passwordDigest);
    StoreLe32(out + kChecksumOffset, SetHeaderChecksum(out));
}

SetHeaderInfo ParseSetHeader(const uint8_t* header) {
    SetHeaderInfo info;
    info.name = FieldText(header + kNameOffset, kNameField);
    info.compress = LoadLe32(header + kCompressOffset);
    info.encrypt = LoadLe32(header + kEncryptOffset);
    info.encryptType = LoadLe32(header + kEncryptTypeOffset);
    info.encryptBits = LoadLe32(header + kEncryptBitsOffset);
    info.version = LoadLe32(header + kVersionOffset);
    info.blockChecksums = LoadLe32(header + kChecksumMarkOffset) == kChecksumMark;
    info.created = FieldText(header + kCreatedOffset, kCreatedField);
    if (LoadLe32(header + kBaseMarkOffset) == kBaseMark)
        info.baseStamp = FieldText(header + kBaseStampOffset, kBaseStampField);
    if (LoadLe32(header + kJobMarkOffset) == kJobMark) {
        info.job = SetJobMark{LoadLe32(header + kJobIdOffset),
                              uint64_t(LoadLe32(header + kJobInstallationOffset)) |
                                  uint64_t(LoadLe32(header + kJobInstallationOffset + 4)) << 32};
    }
    info.passwordDigest = FieldText(header + kDigestOffset, kDigestField);
    info.extraLength = LoadLe32(header + kExtraLengthOffset);
    // The record takes the end of extra: a header whose extra reaches into it has none.
    if (info.extraLength <= kExtraMaxWithBackupRecord) info.backup = ParseSetBackupRecord(header);
    if (info.ExtraLengthValid())
        info.extra.assign(reinterpret_cast<const char*>(header + kExtraOffset), info.extraLength);
    info.storedChecksum = LoadLe32(header + kChecksumOffset);
    info.computedChecksum = SetHeaderChecksum(header);
    info.format2Magic = std::memcmp(header + setformat2::kMagicOffset, setformat2::kMagic,
                                    setformat2::kMagicField) == 0;
    if (info.IsFormat2()) ParseFormat2(header, &info);
    return info;
}

}  // namespace quendel

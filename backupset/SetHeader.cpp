#include "backupset/SetHeader.h"

#include <cstring>

#include "backupset/SetFormat.h"
#include "core/Crc32.h"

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

int SetHeaderInfo::AesKeyBits() const { return AesKeyBitsFor(static_cast<int32_t>(encryptBits)); }

std::string SetHeaderInfo::CipherText() const {
    if (!Encrypted()) return "none";
    if (!UsesAes()) return "TEA";
    return "AES-" + std::to_string(AesKeyBits());
}

bool CheckSetHeaderFields(const SetHeaderFields& fields, std::string* error) {
    if (fields.name.size() > kNameMaxChars) {
        *error = "The backup set name has " + std::to_string(fields.name.size()) +
                 " characters; at most " + std::to_string(kNameMaxChars) + " fit in the set header.";
        return false;
    }
    if (fields.name.find('\0') != std::string::npos) {
        *error = "The backup set name contains a zero byte.";
        return false;
    }
    if (fields.extraLength > kExtraMax) {
        *error = "The list of logical file names takes " + std::to_string(fields.extraLength) +
                 " bytes; at most " + std::to_string(kExtraMax) + " fit in the set header.";
        return false;
    }
    if (fields.extraLength > 0 && fields.extra == nullptr) {
        *error = "The list of logical file names is missing.";
        return false;
    }
    return true;
}

uint32_t SetHeaderChecksum(const uint8_t* header) {
    static const uint8_t kZero[4] = {0, 0, 0, 0};
    uint32_t crc = Crc32(header, kChecksumOffset);
    return Crc32(kZero, sizeof kZero, crc);
}

void BuildSetHeader(const SetHeaderFields& fields, uint8_t* out) {
    std::memset(out, 0, kHeaderSize);
    PutText(out + kNameOffset, kNameField, fields.name);
    StoreLe32(out + kCompressOffset, fields.compress ? 1 : 0);
    StoreLe32(out + kEncryptOffset, fields.encrypt ? 1 : 0);
    StoreLe32(out + kEncryptTypeOffset, static_cast<uint32_t>(fields.encryptType));
    StoreLe32(out + kEncryptBitsOffset, static_cast<uint32_t>(fields.encryptBits));
    StoreLe32(out + kVersionOffset, kVersion);
    if (fields.blockChecksums) StoreLe32(out + kChecksumMarkOffset, kChecksumMark);
    PutText(out + kCreatedOffset, kCreatedField, fields.created);
    if (fields.encrypt) PutText(out + kDigestOffset, kDigestField, fields.passwordDigest);
    if (fields.extraLength > 0) {
        StoreLe32(out + kExtraLengthOffset, static_cast<uint32_t>(fields.extraLength));
        std::memcpy(out + kExtraOffset, fields.extra, fields.extraLength);
    }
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
    info.passwordDigest = FieldText(header + kDigestOffset, kDigestField);
    info.extraLength = LoadLe32(header + kExtraLengthOffset);
    if (info.ExtraLengthValid())
        info.extra.assign(reinterpret_cast<const char*>(header + kExtraOffset), info.extraLength);
    info.storedChecksum = LoadLe32(header + kChecksumOffset);
    info.computedChecksum = SetHeaderChecksum(header);
    return info;
}

}  // namespace quendel

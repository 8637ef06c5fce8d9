/*
 * Parses the RPC part of a TDS request into calls with decoded parameters, and writes RETURNVALUE
 * tokens for output parameters. ParseRpcRequest walks each call's name or procedure id, its
 * options and its parameters, reading every TYPE_INFO with ReadTypeInfo and every value with
 * ReadValue, then turning the value bytes into a SqlVariable with Decode. It keeps each
 * parameter's exact TYPE_INFO and value bytes from the wire. AppendReturnValue either sends those
 * value bytes back unchanged or re-encodes an assigned value into the same TYPE_INFO through
 * Encode, whose AsInteger, AsReal and AsText conversions decide what fits.
 */
#include "standins/sqlserver/TdsRpc.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "standins/sqlserver/SqliteRows.h"
#include "standins/sqlserver/Tds.h"

namespace quendel::standin::tds {
namespace {

// TDS data types (MS-TDS 2.2.5.4).
enum : uint8_t {
    kNull = 0x1F, kInt1 = 0x30, kBit = 0x32, kInt2 = 0x34, kInt4 = 0x38, kDateTim4 = 0x3A, kFlt4 = 0x3B,
    kMoney = 0x3C, kDateTime = 0x3D, kFlt8 = 0x3E, kMoney4 = 0x7A, kInt8 = 0x7F,
    kGuid = 0x24, kIntN = 0x26, kDecimal = 0x37, kNumeric = 0x3F, kBitN = 0x68, kDecimalN = 0x6A,
    kNumericN = 0x6C, kFltN = 0x6D, kMoneyN = 0x6E, kDateTimeN = 0x6F, kDateN = 0x28, kTimeN = 0x29,
    kDateTime2N = 0x2A, kDateTimeOffsetN = 0x2B, kChar = 0x2F, kVarChar = 0x27, kBinary = 0x2D,
    kVarBinary = 0x25, kBigVarBin = 0xA5, kBigVarChr = 0xA7, kBigBinary = 0xAD, kBigChar = 0xAF,
    kNVarChar = 0xE7, kNChar = 0xEF, kXml = 0xF1, kText = 0x23, kImage = 0x22, kNText = 0x63,
};

// Bytes of a type whose value has no length prefix; -1 means the type carries its length in
// TYPE_INFO. The null type has 0 bytes, which ReadValue reads as NULL.
int FixedLength(uint8_t type) {
    switch (type) {
        case kNull: return 0;
        case kInt1: case kBit: return 1;
        case kInt2: return 2;
        case kInt4: case kDateTim4: case kFlt4: case kMoney4: return 4;
        case kMoney: case kDateTime: case kFlt8: case kInt8: return 8;
        default: return -1;
    }
}

// Types whose TYPE_INFO holds a one-byte maximum length and whose values have a one-byte length
// prefix.
bool IsByteLen(uint8_t t) {
    switch (t) {
        case kGuid: case kIntN: case kDecimal: case kNumeric: case kBitN: case kDecimalN: case kNumericN:
        case kFltN: case kMoneyN: case kDateTimeN: case kDateN: case kTimeN: case kDateTime2N:
        case kDateTimeOffsetN: case kChar: case kVarChar: case kBinary: case kVarBinary:
            return true;
        default: return false;
    }
}

// Types with a two-byte maximum length, where 0xFFFF marks a PLP (chunked) value.
bool IsUShortLen(uint8_t t) {
    return t == kBigVarBin || t == kBigVarChr || t == kBigBinary || t == kBigChar || t == kNVarChar || t == kNChar;
}
// These types carry 5 collation bytes after their length in TYPE_INFO; ReadTypeInfo skips them.
bool HasCollation(uint8_t t) {
    return t == kBigVarChr || t == kBigChar || t == kNVarChar || t == kNChar || t == kText || t == kNText;
}
bool IsUnicode(uint8_t t) { return t == kNVarChar || t == kNChar || t == kNText || t == kXml; }
bool IsBinary(uint8_t t) {
    return t == kBigVarBin || t == kBigBinary || t == kImage || t == kBinary || t == kVarBinary;
}

// What ReadTypeInfo keeps from a TYPE_INFO: maxLength is the declared byte length, scale is used
// by the decimal and time types, and plp is set for 0xFFFF lengths and for xml.
struct TypeInfo {
    uint8_t type = 0;
    uint32_t maxLength = 0;
    uint8_t precision = 0, scale = 0;
    bool plp = false;
};

// Consumes one TYPE_INFO from `in`; false on a truncated stream or an unknown type byte. ti->type
// is stored before any check, so a caller can report which type byte failed.
bool ReadTypeInfo(Reader& in, TypeInfo* ti) {
    if (!in.U8(&ti->type)) return false;
    uint8_t t = ti->type;
    if (FixedLength(t) >= 0) return true;
    if (t == kDateN) return true;
    // These types have only a scale byte after the type byte; their byte length follows from the
    // scale.
    if (t == kTimeN || t == kDateTime2N || t == kDateTimeOffsetN) return in.U8(&ti->scale);
    if (IsByteLen(t)) {
        uint8_t n;
        if (!in.U8(&n)) return false;
        ti->maxLength = n;
        if (t == kDecimal || t == kNumeric || t == kDecimalN || t == kNumericN)
            return in.U8(&ti->precision) && in.U8(&ti->scale);
        return true;
    }
    if (IsUShortLen(t)) {
        uint16_t n;
        if (!in.U16(&n)) return false;
        ti->maxLength = n;
        ti->plp = n == 0xFFFF;
        return !HasCollation(t) || in.Skip(5);
    }
    if (t == kText || t == kNText || t == kImage) {
        if (!in.U32(&ti->maxLength)) return false;
        return !HasCollation(t) || in.Skip(5);
    }
    // xml: a schema-present byte, then when it is set three names whose lengths count UTF-16
    // characters (one byte, one byte, two bytes), hence the doubled skip counts.
    if (t == kXml) {
        uint8_t schema;
        if (!in.U8(&schema)) return false;
        ti->plp = true;
        if (!schema) return true;
        uint8_t n1, n2;
        uint16_t n3;
        return in.U8(&n1) && in.Skip(2u * n1) && in.U8(&n2) && in.Skip(2u * n2) && in.U16(&n3) && in.Skip(2u * n3);
    }
    return false;
}

// The value's bytes; *null when NULL.
bool ReadValue(Reader& in, const TypeInfo& ti, std::string* bytes, bool* null) {
    *null = false;
    // Fixed-length values are read whole; the null type reads zero bytes and reports NULL.
    int fixed = FixedLength(ti.type);
    if (fixed >= 0) {
        *null = fixed == 0;
        return in.Bytes(static_cast<size_t>(fixed), bytes);
    }
    // PLP: an 8-byte total (all ones means NULL), then chunks each led by a 4-byte length, ended
    // by a zero-length chunk. The chunks are concatenated into *bytes.
    if (ti.plp) {
        uint64_t total;
        if (!in.U64(&total)) return false;
        if (total == ~0ull) {
            *null = true;
            return true;
        }
        bytes->clear();
        for (;;) {
            uint32_t chunk;
            if (!in.U32(&chunk)) return false;
            if (chunk == 0) break;
            std::string part;
            if (!in.Bytes(chunk, &part)) return false;
            *bytes += part;
        }
        return true;
    }
    if (IsUShortLen(ti.type)) {
        uint16_t n;
        if (!in.U16(&n)) return false;
        if (n == 0xFFFF) {
            *null = true;
            return true;
        }
        return in.Bytes(n, bytes);
    }
    if (ti.type == kText || ti.type == kNText || ti.type == kImage) {
        uint32_t n;
        if (!in.U32(&n)) return false;
        if (n == 0xFFFFFFFF) {
            *null = true;
            return true;
        }
        return in.Bytes(n, bytes);
    }
    // One-byte length prefix: for the old char and binary types 0 means an empty value and 0xFF
    // means NULL; for every other byte-length type 0 means NULL.
    uint8_t n;
    if (!in.U8(&n)) return false;
    bool charOrBinary = ti.type == kChar || ti.type == kVarChar || ti.type == kBinary || ti.type == kVarBinary;
    if (n == 0 && !charOrBinary) {
        *null = true;
        return true;
    }
    if (n == 0xFF && charOrBinary) {
        *null = true;
        return true;
    }
    return in.Bytes(n, bytes);
}

// Little-endian unsigned value of up to n bytes starting at `at`; bytes past the end of b count as
// zero. Example: "\x34\x12" with n=2 gives 0x1234.
uint64_t LeBytes(const std::string& b, size_t at, size_t n) {
    uint64_t x = 0;
    for (size_t i = 0; i < n && at + i < b.size(); ++i) x |= static_cast<uint64_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return x;
}

// Proleptic Gregorian date of a day count from 0001-01-01.
void CivilFromDays(int64_t days, int* y, int* m, int* d) {
    // Worked case: days=0 gives z=306, era 0, doe 306, yoe 0, doy 306, mp 10, so d=1, m=1 and,
    // since m<=2, y=1: 0001-01-01.
    int64_t z = days - 719162 + 719468;  // to days from 1970-01-01, then the algorithm's epoch
    // Floor division by the 400-year cycle of 146097 days, so negative z still lands in the right
    // era.
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    auto doe = static_cast<unsigned>(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t yy = static_cast<int64_t>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = static_cast<int>(yy + (*m <= 2));
}

// 719162 days to 1970 less the 25567 days from 1900 to 1970 gives this count.
constexpr int64_t kDaysTo1900 = 693595;  // 0001-01-01 .. 1900-01-01

std::string DateText(int64_t daysFrom1) {
    int y, m, d;
    CivilFromDays(daysFrom1, &y, &m, &d);
    char buf[48];
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d", y, m, d);
    return buf;
}

// hh:mm:ss with `digits` fraction digits from a count of 10^-scale seconds.
std::string TimeText(uint64_t units, int scale, int digits) {
    // per is 10^scale units per second. Example: units 45296789 at scale 3 gives 45296 s, shown as
    // 12:34:56, with fraction 789.
    uint64_t per = 1;
    for (int i = 0; i < scale; ++i) per *= 10;
    uint64_t secs = units / per, frac = units % per;
    char buf[48];
    std::snprintf(buf, sizeof(buf), "%02u:%02u:%02u", static_cast<unsigned>(secs / 3600),
                  static_cast<unsigned>(secs / 60 % 60), static_cast<unsigned>(secs % 60));
    std::string s = buf;
    if (digits > 0) {
        // Fraction to `digits` places.
        char f[300];
        // The fraction is zero-padded to `scale` digits, then padded with zeros or cut to
        // `digits`; with scale 0 it becomes `digits` zeros.
        std::snprintf(f, sizeof(f), "%0*llu", scale, static_cast<unsigned long long>(frac));
        std::string fs = scale > 0 ? f : "";
        fs.resize(static_cast<size_t>(digits), '0');
        s += "." + fs;
    }
    return s;
}

// Turns single-byte text into UTF-8 by building UTF-16LE: bytes 0x80 to 0x9F take their code point
// from the table, every other byte is its own code point.
std::string FromCodePage(const std::string& bytes) {
    // Windows-1252, the code page of the server's collation.
    static const uint16_t high[32] = {0x20AC, 0x81, 0x201A, 0x192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x2C6, 0x2030, 0x160, 0x2039, 0x152, 0x8D, 0x17D, 0x8F,
                                      0x90, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x2DC, 0x2122, 0x161, 0x203A, 0x153, 0x9D, 0x17E, 0x178};
    std::string w;
    for (unsigned char c : bytes) {
        uint16_t u = c >= 0x80 && c < 0xA0 ? high[c - 0x80] : c;
        w.push_back(static_cast<char>(u & 0xFF));
        w.push_back(static_cast<char>(u >> 8));
    }
    std::string out;
    Utf16ToUtf8(w, &out);
    return out;
}

// Turns wire bytes of type ti into a SqlVariable: integer types to Integer, float, money and
// scaled decimals to Real, dates, times and GUIDs to Text, binary types to Blob, character types
// to UTF-8 Text. False when the byte count does not fit the type or the type is not handled.
bool Decode(const TypeInfo& ti, const std::string& b, SqlVariable* v) {
    auto integer = [&](int64_t x) {
        v->kind = SqlVariable::Integer;
        v->integer = x;
        return true;
    };
    auto real = [&](double x) {
        v->kind = SqlVariable::Real;
        v->real = x;
        return true;
    };
    auto text = [&](std::string s) {
        v->kind = SqlVariable::Text;
        v->bytes = std::move(s);
        return true;
    };
    const size_t n = b.size();
    switch (ti.type) {
        // tinyint and bit are unsigned; the wider integer types are sign-extended through the
        // casts below.
        case kInt1: case kBit: case kBitN: return integer(static_cast<int64_t>(LeBytes(b, 0, 1)));
        case kInt2: return integer(static_cast<int16_t>(LeBytes(b, 0, 2)));
        case kInt4: return integer(static_cast<int32_t>(LeBytes(b, 0, 4)));
        case kInt8: return integer(static_cast<int64_t>(LeBytes(b, 0, 8)));
        case kIntN:
            if (n == 1) return integer(static_cast<int64_t>(LeBytes(b, 0, 1)));
            if (n == 2) return integer(static_cast<int16_t>(LeBytes(b, 0, 2)));
            if (n == 4) return integer(static_cast<int32_t>(LeBytes(b, 0, 4)));
            if (n == 8) return integer(static_cast<int64_t>(LeBytes(b, 0, 8)));
            return false;
        // The width is taken from the byte count, not the type byte, so a 4-byte value is read as
        // float even under the 8-byte float type.
        case kFlt4: case kFlt8: case kFltN: {
            if (n == 4) {
                auto bits = static_cast<uint32_t>(LeBytes(b, 0, 4));
                float f;
                std::memcpy(&f, &bits, 4);
                return real(f);
            }
            if (n != 8) return false;
            uint64_t bits = LeBytes(b, 0, 8);
            double d;
            std::memcpy(&d, &bits, 8);
            return real(d);
        }
        case kMoney: case kMoney4: case kMoneyN: {
            // An 8-byte money value sends its high 32 bits first. Both forms count units of
            // 1/10000, so 12345 gives 1.2345.
            int64_t x = n == 4 ? static_cast<int32_t>(LeBytes(b, 0, 4))
                               : static_cast<int64_t>(LeBytes(b, 0, 4) << 32 | LeBytes(b, 4, 4));
            if (n != 4 && n != 8) return false;
            return real(static_cast<double>(x) / 10000.0);
        }
        case kDecimal: case kNumeric: case kDecimalN: case kNumericN: {
            // First byte is the sign (0 negative), then a little-endian magnitude. Example: 01 39
            // 30 00 00 with scale 2 gives magnitude 12345, so 123.45.
            if (n < 2 || n > 17) return false;
            unsigned __int128 mag = 0;
            for (size_t i = n - 1; i >= 1; --i) mag = mag << 8 | static_cast<unsigned char>(b[i]);
            bool negative = b[0] == 0;
            // With no scale and a magnitude that fits int64, the value stays an exact Integer;
            // otherwise it becomes a double.
            if (ti.scale == 0 && mag <= static_cast<unsigned __int128>(INT64_MAX))
                return integer(negative ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag));
            double x = static_cast<double>(mag) / std::pow(10.0, ti.scale);
            return real(negative ? -x : x);
        }
        case kDateTime: case kDateTimeN: case kDateTim4:
            if (n == 8) {
                auto days = static_cast<int32_t>(LeBytes(b, 0, 4));
                uint64_t ticks = LeBytes(b, 4, 4);
                // Ticks of 1/300 s to milliseconds with rounding: 1 tick gives 3 ms, 2 give 7, 300
                // give 1000.
                uint64_t ms = (ticks * 10 + 1) / 3;  // 1/300 s to ms
                return text(DateText(kDaysTo1900 + days) + " " + TimeText(ms, 3, 3));
            }
            if (n == 4) {
                // The short form: two-byte unsigned days since 1900 and minutes since midnight,
                // shown without fraction.
                uint64_t days = LeBytes(b, 0, 2), minutes = LeBytes(b, 2, 2);
                return text(DateText(kDaysTo1900 + static_cast<int64_t>(days)) + " " + TimeText(minutes * 60, 0, 0));
            }
            return false;
        case kDateN:
            if (n != 3) return false;
            return text(DateText(static_cast<int64_t>(LeBytes(b, 0, 3))));
        case kTimeN: case kDateTime2N: case kDateTimeOffsetN: {
            // Time bytes grow with scale: 3 up to scale 2, 4 up to scale 4, 5 up to scale 7; a
            // date adds 3 bytes of days since 0001-01-01 and an offset adds 2 signed minutes.
            // Scale 7 datetimeoffset thus needs 10 bytes.
            size_t tn = ti.scale <= 2 ? 3 : ti.scale <= 4 ? 4 : 5;
            size_t want = tn + (ti.type == kTimeN ? 0 : 3) + (ti.type == kDateTimeOffsetN ? 2 : 0);
            if (n != want || ti.scale > 7) return false;
            uint64_t units = LeBytes(b, 0, tn);
            int digits = ti.scale;
            if (ti.type == kTimeN) return text(TimeText(units, ti.scale, digits));
            int64_t days = static_cast<int64_t>(LeBytes(b, tn, 3));
            if (ti.type == kDateTime2N) return text(DateText(days) + " " + TimeText(units, ti.scale, digits));
            // Stored in UTC; shown in the offset's local time.
            auto offset = static_cast<int16_t>(LeBytes(b, tn + 3, 2));
            uint64_t per = 1;
            for (int i = 0; i < ti.scale; ++i) per *= 10;
            // The offset is added in the same 10^-scale units, then the total is wrapped into one
            // day while the day count moves: 23:00 UTC with offset +120 shows 01:00 of the next
            // day with " +02:00".
            int64_t total = static_cast<int64_t>(units) + static_cast<int64_t>(offset) * 60 * static_cast<int64_t>(per);
            int64_t day = static_cast<int64_t>(86400 * per);
            while (total < 0) total += day, --days;
            while (total >= day) total -= day, ++days;
            char off[16];
            std::snprintf(off, sizeof(off), " %c%02d:%02d", offset < 0 ? '-' : '+', std::abs(offset) / 60, std::abs(offset) % 60);
            return text(DateText(days) + " " + TimeText(static_cast<uint64_t>(total), ti.scale, digits) + off);
        }
        case kGuid: {
            // The first three groups are stored little-endian and are byte-swapped for display;
            // the last eight bytes print in order.
            if (n != 16) return false;
            auto u = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
            char buf[40];
            std::snprintf(buf, sizeof(buf), "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                          u(3), u(2), u(1), u(0), u(5), u(4), u(7), u(6), u(8), u(9), u(10), u(11), u(12), u(13),
                          u(14), u(15));
            return text(buf);
        }
        default: break;
    }
    if (IsBinary(ti.type)) {
        v->kind = SqlVariable::Blob;
        v->bytes = b;
        return true;
    }
    if (IsUnicode(ti.type)) {
        std::string s;
        if (!Utf16ToUtf8(b, &s)) return false;
        return text(std::move(s));
    }
    if (ti.type == kBigVarChr || ti.type == kBigChar || ti.type == kText || ti.type == kChar || ti.type == kVarChar)
        return text(FromCodePage(b));
    return false;
}

// The value of `v` as an integer, when it is one.
bool AsInteger(const SqlVariable& v, int64_t* x) {
    if (v.kind == SqlVariable::Integer) {
        *x = v.integer;
        return true;
    }
    if (v.kind == SqlVariable::Real && std::isfinite(v.real) && std::trunc(v.real) == v.real &&
        std::fabs(v.real) < 9.2e18) {
        *x = static_cast<int64_t>(v.real);
        return true;
    }
    if (v.kind == SqlVariable::Text) {
        char* end = nullptr;
        errno = 0;
        long long y = std::strtoll(v.bytes.c_str(), &end, 10);
        if (errno == 0 && end && *end == '\0' && !v.bytes.empty()) {
            *x = y;
            return true;
        }
    }
    return false;
}

// Text converts only when strtod consumes the whole non-empty string; Null and Blob do not
// convert.
bool AsReal(const SqlVariable& v, double* x) {
    if (v.kind == SqlVariable::Integer) return *x = static_cast<double>(v.integer), true;
    if (v.kind == SqlVariable::Real) return *x = v.real, true;
    if (v.kind == SqlVariable::Text) {
        char* end = nullptr;
        *x = std::strtod(v.bytes.c_str(), &end);
        return end && *end == '\0' && !v.bytes.empty();
    }
    return false;
}

// Null, Blob and Text all yield their bytes unchanged.
std::string AsText(const SqlVariable& v) {
    switch (v.kind) {
        case SqlVariable::Integer: return std::to_string(v.integer);
        case SqlVariable::Real: return RealText(v.real);
        default: return v.bytes;
    }
}

// The value bytes of `v` in type `ti`; false when it does not convert.
bool Encode(const TypeInfo& ti, const SqlVariable& v, uint32_t version, std::string* out) {
    Tokens t;
    const bool null = v.kind == SqlVariable::Null;
    int64_t i = 0;
    double d = 0;
    // Writes i in `bytes` little-endian bytes after checking it fits the signed range of that
    // width; for one byte 0..255 is also accepted. Example: 40000 fails for 2 bytes.
    auto fixedInt = [&](int bytes) {
        if (!AsInteger(v, &i)) return false;
        if (bytes < 8 && (i < -(int64_t{1} << (8 * bytes - 1)) || i >= (int64_t{1} << (8 * bytes - 1))) &&
            !(bytes == 1 && i >= 0 && i < 256))
            return false;
        for (int k = 0; k < bytes; ++k) t.U8(static_cast<uint8_t>(static_cast<uint64_t>(i) >> (8 * k)));
        return true;
    };
    switch (ti.type) {
        case kInt1: case kBit: case kInt2: case kInt4: case kInt8:
            // Fixed-width types have no way to send NULL, so a NULL value fails.
            if (null || !fixedInt(FixedLength(ti.type))) return false;
            break;
        case kIntN: case kBitN:
            if (null) {
                // For the nullable forms a zero length byte means NULL.
                t.U8(0);
                break;
            }
            t.U8(static_cast<uint8_t>(ti.maxLength));
            if (!fixedInt(static_cast<int>(ti.maxLength))) return false;
            // Any nonzero last byte becomes 1 so the bit value is 0 or 1.
            if (ti.type == kBitN) t.data().back() = t.data().back() ? 1 : 0;
            break;
        case kFlt8: case kFltN: case kFlt4: {
            if (ti.type == kFltN && null) {
                t.U8(0);
                break;
            }
            if (null || !AsReal(v, &d)) return false;
            // A nullable float declared with 4 bytes is sent as a 4-byte float; the fixed 8-byte
            // type and any other declared length use 8 bytes.
            size_t bytes = ti.type == kFlt4 || (ti.type == kFltN && ti.maxLength == 4) ? 4 : 8;
            if (ti.type == kFltN) t.U8(static_cast<uint8_t>(bytes));
            if (bytes == 4) {
                float f = static_cast<float>(d);
                uint32_t bits;
                std::memcpy(&bits, &f, 4);
                t.U32(bits);
            } else {
                uint64_t bits;
                std::memcpy(&bits, &d, 8);
                t.U64(bits);
            }
            break;
        }
        case kDecimalN: case kNumericN: {
            if (null) {
                t.U8(0);
                break;
            }
            if (!AsReal(v, &d)) return false;
            // The magnitude is rounded at the declared scale: 123.456 with scale 2 gives 12346,
            // then sign byte 1 and the magnitude in maxLength-1 bytes, or 16 when maxLength is at
            // most 1.
            double scaled = std::round(std::fabs(d) * std::pow(10.0, ti.scale));
            // Magnitudes of 1.7e38 and above, and NaN, fail before the cast to 128 bits.
            if (!(scaled < 1.7e38)) return false;
            auto mag = static_cast<unsigned __int128>(scaled);
            size_t bytes = ti.maxLength > 1 ? ti.maxLength - 1 : 16;
            t.U8(static_cast<uint8_t>(bytes + 1));
            t.U8(d < 0 ? 0 : 1);
            for (size_t k = 0; k < bytes; ++k) t.U8(static_cast<uint8_t>(mag >> (8 * k)));
            break;
        }
        case kNVarChar: case kNChar: case kBigVarChr: case kBigChar: case kBigVarBin: case kBigBinary: {
            std::string bytes;
            if (!null) {
                // Binary types take only Blob values; Unicode types take any value's text as
                // UTF-16LE.
                if (IsBinary(ti.type)) {
                    if (v.kind != SqlVariable::Blob) return false;
                    bytes = v.bytes;
                } else if (IsUnicode(ti.type)) {
                    bytes = Utf8ToUtf16(AsText(v));
                } else {
                    // Code page text: what is not Latin-1 becomes '?'.
                    std::string w = Utf8ToUtf16(AsText(v));
                    // Each UTF-16 unit with a nonzero high byte becomes '?', so a character above
                    // U+00FF gives one '?' and a surrogate pair gives two.
                    for (size_t k = 0; k + 1 < w.size(); k += 2)
                        bytes.push_back(w[k + 1] ? '?' : w[k]);
                }
            }
            // PLP form: the total length, one chunk holding all bytes when there are any, then the
            // zero-length terminator.
            if (ti.plp) {
                if (null) {
                    t.U64(~0ull);
                    break;
                }
                t.U64(bytes.size());
                if (!bytes.empty()) {
                    t.U32(static_cast<uint32_t>(bytes.size()));
                    t.Raw(bytes);
                }
                t.U32(0);
                break;
            }
            if (null) {
                t.U16(0xFFFF);
                break;
            }
            // A value longer than the declared maximum is cut to maxLength bytes.
            if (bytes.size() > ti.maxLength) bytes.resize(ti.maxLength);
            t.U16(static_cast<uint16_t>(bytes.size()));
            t.Raw(bytes);
            break;
        }
        default:
            return false;
    }
    (void)version;
    *out = std::move(t.data());
    return true;
}

}  // namespace

// Fills *calls with every call of the request, in order. Each call starts with a name length:
// 0xFFFF means a two-byte procedure id follows, otherwise that many UTF-16 characters of name. On
// failure it sets error 8009 for a malformed stream, 8016 for certain type bytes, or 8023 when a
// value does not decode, and returns false. An empty request also fails with 8009.
bool ParseRpcRequest(Reader& in, uint32_t version, std::vector<RpcCall>* calls, int* errorNumber,
                     std::string* error) {
    auto broken = [&] {
        *errorNumber = 8009;
        *error = "The incoming tabular data stream (TDS) remote procedure call (RPC) protocol stream is incorrect.";
        return false;
    };
    calls->clear();
    while (!in.AtEnd()) {
        RpcCall call;
        uint16_t nameLength;
        if (!in.U16(&nameLength)) return broken();
        if (nameLength == 0xFFFF) {
            if (!in.U16(&call.procId)) return broken();
        } else {
            std::string w;
            if (!in.Bytes(2u * nameLength, &w) || !Utf16ToUtf8(w, &call.procName)) return broken();
        }
        uint16_t options;
        if (!in.U16(&options)) return broken();
        // Parameters end at the call separator, which is 0xFF from TDS 7.2 on and 0x80 before, or
        // at 0xFE, or at the end of the stream.
        const int separator = version >= kTds72 ? 0xFF : 0x80;
        while (!in.AtEnd() && in.Peek() != separator && in.Peek() != 0xFE) {
            RpcParameter p;
            uint8_t chars, status;
            std::string w;
            if (!in.U8(&chars) || !in.Bytes(2u * chars, &w) || !Utf16ToUtf8(w, &p.name) || !in.U8(&status))
                return broken();
            // Status bit 0x01 marks a by-reference (output) parameter; the value is flagged as
            // output so the session can assign it.
            p.byReference = (status & 0x01) != 0;
            size_t typeStart = in.pos();
            TypeInfo ti;
            int ordinal = static_cast<int>(call.parameters.size()) + 1;
            if (!ReadTypeInfo(in, &ti)) {
                // These type bytes get the more specific 8016 error naming the parameter's ordinal
                // and name; any other failure is 8009.
                if (ti.type == 0xF0 || ti.type == 0x62 || ti.type == 0xF3) {
                    char buf[160];
                    std::snprintf(buf, sizeof(buf), "Parameter %d (\"%s\"): Data type 0x%02X is unknown.", ordinal,
                                  p.name.c_str(), ti.type);
                    *errorNumber = 8016;
                    *error = "The incoming tabular data stream (TDS) remote procedure call (RPC) protocol stream "
                             "is incorrect. " + std::string(buf);
                    return false;
                }
                return broken();
            }
            p.type = ti.type;
            // The exact TYPE_INFO and value bytes are kept so AppendReturnValue can echo them in
            // the reply.
            p.typeInfo = in.data().substr(typeStart, in.pos() - typeStart);
            size_t valueStart = in.pos();
            bool null = false;
            std::string bytes;
            if (!ReadValue(in, ti, &bytes, &null)) return broken();
            p.rawValue = in.data().substr(valueStart, in.pos() - valueStart);
            p.value.name = p.name;
            p.value.output = p.byReference;
            // NULL values skip Decode; the parameter's value keeps whatever kind RpcParameter
            // starts with.
            if (!null && !Decode(ti, bytes, &p.value)) {
                char buf[200];
                std::snprintf(buf, sizeof(buf), "Parameter %d (\"%s\"): The supplied value is not a valid instance "
                                                "of data type 0x%02X.", ordinal, p.name.c_str(), ti.type);
                *errorNumber = 8023;
                *error = "The incoming tabular data stream (TDS) remote procedure call (RPC) protocol stream is "
                         "incorrect. " + std::string(buf);
                return false;
            }
            call.parameters.push_back(std::move(p));
        }
        calls->push_back(std::move(call));
        // The separator byte between calls is consumed here so the next loop pass starts at the
        // next call's name length.
        if (!in.AtEnd()) {
            uint8_t sep;
            in.U8(&sep);
        }
    }
    return !calls->empty() || broken();
}

// A procedure id of 0 falls through to the name given in the request; the known ids map to their
// names, and any other id becomes "#" followed by its number.
std::string ProcedureName(const RpcCall& call) {
    switch (call.procId) {
        case 0: break;
        case kSpExecuteSql: return "sp_executesql";
        case kSpPrepare: return "sp_prepare";
        case kSpExecute: return "sp_execute";
        case kSpPrepExec: return "sp_prepexec";
        case kSpPrepExecRpc: return "sp_prepexecrpc";
        case kSpUnprepare: return "sp_unprepare";
        case 1: return "sp_cursor";
        case 2: return "sp_cursoropen";
        case 3: return "sp_cursorprepare";
        case 4: return "sp_cursorexecute";
        case 5: return "sp_cursorprepexec";
        case 6: return "sp_cursorunprepare";
        case 7: return "sp_cursorfetch";
        case 8: return "sp_cursoroption";
        case 9: return "sp_cursorclose";
        default: return "#" + std::to_string(call.procId);
    }
    return ProcedureBaseName(call.procName);
}

// Appends one RETURNVALUE token (0xAC) for an output parameter. An unassigned value echoes the
// client's own value bytes; an assigned one is re-encoded into the parameter's original TYPE_INFO,
// and failure there gives error 245 quoting at most 100 characters of the value.
bool AppendReturnValue(Tokens* t, uint16_t ordinal, const RpcParameter& p, const SqlVariable& value,
                       uint32_t version, int* errorNumber, std::string* error) {
    std::string bytes;
    if (!value.assigned) {
        bytes = p.rawValue;
    } else {
        std::string infoBytes = p.typeInfo;
        Reader r(infoBytes);
        TypeInfo ti;
        if (!ReadTypeInfo(r, &ti) || !Encode(ti, value, version, &bytes)) {
            std::string shown = AsText(value);
            if (shown.size() > 100) shown.resize(100);
            *errorNumber = 245;
            *error = "Conversion failed when converting the value '" + shown + "' of " + p.name +
                     " to the parameter's data type.";
            return false;
        }
    }
    // Token layout: ordinal, name, status, user type (4 bytes from TDS 7.2 on, 2 before), flags,
    // the stored TYPE_INFO, then the value.
    t->U8(0xAC);
    t->U16(ordinal);
    t->BVarChar(p.name);
    t->U8(0x01);  // output parameter
    if (version >= kTds72) t->U32(0);
    else t->U16(0);
    t->U16(0x0001);  // nullable
    t->Raw(p.typeInfo);
    t->Raw(bytes);
    return true;
}

}  // namespace quendel::standin::tds

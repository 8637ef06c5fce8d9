/*
 * Implements the SQLite functions that the rewritten text calls, so that arithmetic, CAST,
 * RAISERROR, THROW, AVG and built-ins such as DB_NAME or LEN convert and fail as SQL Server does;
 * it also supplies the server's identity, its SERVERPROPERTY values and hints for result column
 * types. Each failure goes through FunctionError, which packs the SQL Server number, severity and
 * state into SQLite's error text behind a \x01 byte for MapError to unpack. RegisterFunctions has
 * to run on a connection before any rewritten text runs there. The session-aware functions read
 * the SessionInfo given to it as user data. Arithmetic and the casts share the parsing helpers and
 * RoundDecimal.
 */
#include <sqlite3.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/Text.h"
#include "standins/sqlserver/Catalog.h"
#include "standins/sqlserver/TsqlTranslate.h"
#include "standins/sqlserver/TsqlWords.h"

namespace quendel::standin::tsql {
namespace {

// Values: the functions the rewritten text calls.

// A failure a function reports: SQLite's text carries SQL Server's number, class and state.
void FunctionError(sqlite3_context* ctx, int number, const std::string& text, int severity = 16,
                   int state = 1) {
    // With the defaults, number 8134 gives \x01 followed by "8134:16:1:" and the text. The text
    // may contain colons, because MapError only splits at the first three.
    std::string m = "\x01" + std::to_string(number) + ":" + std::to_string(severity) + ":" +
                    std::to_string(state) + ":" + text;
    sqlite3_result_error(ctx, m.c_str(), static_cast<int>(m.size()));
}

// Empty for NULL. The byte count is read after the text, so it is the length of that UTF-8 form,
// including any embedded zero bytes.
std::string TextOf(sqlite3_value* v) {
    const unsigned char* t = sqlite3_value_text(v);
    return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_value_bytes(v))
             : std::string();
}

// Reads a base-10 integer after Trim, and the whole remaining text must be consumed within long
// long range. " 12 " gives 12, while "1.5" and "99999999999999999999" fail.
bool ParseInteger(const std::string& text, int64_t* out) {
    std::string s = Trim(text);
    if (s.empty()) {
        *out = 0;  // '' converts to 0
        return true;
    }
    char* end = nullptr;
    // Cleared first so that only a range error from this strtoll call counts.
    errno = 0;
    long long v = strtoll(s.c_str(), &end, 10);
    if (errno || *end) return false;
    *out = v;
    return true;
}

// Reads the trimmed text with strtod, and no characters may remain. Any x, X, n or N is refused,
// so the hexadecimal, inf and nan forms that strtod accepts fail; empty text gives 0.
bool ParseReal(const std::string& text, double* out) {
    std::string s = Trim(text);
    if (s.empty()) {
        *out = 0;
        return true;
    }
    char* end = nullptr;
    double v = strtod(s.c_str(), &end);
    if (*end || s.find_first_of("xXnN") != std::string::npos) return false;
    *out = v;
    return true;
}

// Operand after SQL Server's implicit conversion for arithmetic: text goes to the other side's
// type (int or float); two texts and two blobs only meet in '+'.
enum class Num { Int, Real };
// One numeric operand: kind tells whether i or r holds its value.
struct Value {
    Num kind = Num::Int;
    int64_t i = 0;
    double r = 0;
};

// Type name used in conversion messages; NULL and text both read as varchar.
const char* TypeNameOf(sqlite3_value* v) {
    switch (sqlite3_value_type(v)) {
        case SQLITE_INTEGER:
            return "int";
        case SQLITE_FLOAT:
            return "float";
        case SQLITE_BLOB:
            return "varbinary";
        default:
            return "varchar";
    }
}

// Brings both operands to one kind: Real if either is a float, otherwise Int. A blob, or two
// texts, fails with 402. A text operand is parsed as the other side's kind, so 1.5 and '2' give
// reals 1.5 and 2.0, while 3 and 'x' fail with 245. On false the error is already set and the
// caller just returns.
bool Arithmetic(sqlite3_context* ctx, sqlite3_value* a, sqlite3_value* b, const char* op, Value* x,
                Value* y) {
    int ta = sqlite3_value_type(a), tb = sqlite3_value_type(b);
    if (ta == SQLITE_BLOB || tb == SQLITE_BLOB || (ta == SQLITE_TEXT && tb == SQLITE_TEXT)) {
        FunctionError(ctx, 402,
                      std::string("The data types ") + TypeNameOf(a) + " and " + TypeNameOf(b) +
                          " are incompatible in the " + op + " operator.");
        return false;
    }
    bool real = ta == SQLITE_FLOAT || tb == SQLITE_FLOAT;
    auto take = [&](sqlite3_value* v, Value* out) {
        int t = sqlite3_value_type(v);
        if (t == SQLITE_TEXT) {
            std::string s = TextOf(v);
            if (real) {
                if (!ParseReal(s, &out->r)) {
                    FunctionError(ctx, 8114, "Error converting data type varchar to float.");
                    return false;
                }
                out->kind = Num::Real;
                return true;
            }
            if (!ParseInteger(s, &out->i)) {
                FunctionError(ctx, 245,
                              "Conversion failed when converting the varchar value '" + s +
                                  "' to data type int.");
                return false;
            }
            out->kind = Num::Int;
            return true;
        }
        if (real) {
            out->kind = Num::Real;
            out->r = sqlite3_value_double(v);
        } else {
            out->kind = Num::Int;
            out->i = sqlite3_value_int64(v);
        }
        return true;
    };
    // b is converted only when a succeeded, so at most one error is set.
    return take(a, x) && take(b, y);
}

bool AnyNull(sqlite3_value** argv, int n) {
    for (int i = 0; i < n; ++i)
        if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return true;
    return false;
}

void Overflow(sqlite3_context* ctx) {
    FunctionError(ctx, 8115,
                  "Arithmetic overflow error converting expression to data type bigint.");
}

// SQL Server's '+': two texts concatenate, two blobs join byte by byte, and anything else adds as
// numbers, with NULL in either operand giving NULL. An integer sum outside int64, such as
// INT64_MAX plus 1, fails with 8115 instead of wrapping.
void Add(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (AnyNull(argv, 2)) return sqlite3_result_null(ctx);
    int ta = sqlite3_value_type(argv[0]), tb = sqlite3_value_type(argv[1]);
    if (ta == SQLITE_TEXT && tb == SQLITE_TEXT) {
        std::string s = TextOf(argv[0]) + TextOf(argv[1]);
        return sqlite3_result_text(ctx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    if (ta == SQLITE_BLOB && tb == SQLITE_BLOB) {
        // sqlite3_value_blob can return null for a zero-length blob, so "" supplies a valid
        // pointer for the zero-length copy.
        std::string s(static_cast<const char*>(sqlite3_value_blob(argv[0]))
                          ? static_cast<const char*>(sqlite3_value_blob(argv[0]))
                          : "",
                      sqlite3_value_bytes(argv[0]));
        const char* second = static_cast<const char*>(sqlite3_value_blob(argv[1]));
        s.append(second ? second : "", sqlite3_value_bytes(argv[1]));
        return sqlite3_result_blob(ctx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    Value x, y;
    if (!Arithmetic(ctx, argv[0], argv[1], "add", &x, &y)) return;
    if (x.kind == Num::Real || y.kind == Num::Real)
        return sqlite3_result_double(ctx,
                                     (x.kind == Num::Real ? x.r : static_cast<double>(x.i)) +
                                         (y.kind == Num::Real ? y.r : static_cast<double>(y.i)));
    int64_t r;
    if (__builtin_add_overflow(x.i, y.i, &r)) return Overflow(ctx);
    sqlite3_result_int64(ctx, r);
}

// Subtract, multiply, divide and modulo, chosen at compile time by Op; name is the operator word
// for 402 messages. A zero divisor fails with 8134 for both kinds, a real result that becomes
// infinite fails with 8115, and integer results use checked arithmetic.
template <char Op>
void Arith(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (AnyNull(argv, 2)) return sqlite3_result_null(ctx);
    const char* name = Op == '-'   ? "subtract"
                       : Op == '*' ? "multiply"
                       : Op == '/' ? "divide"
                                   : "modulo";
    Value x, y;
    if (!Arithmetic(ctx, argv[0], argv[1], name, &x, &y)) return;
    if (x.kind == Num::Real || y.kind == Num::Real) {
        double a = x.kind == Num::Real ? x.r : static_cast<double>(x.i);
        double b = y.kind == Num::Real ? y.r : static_cast<double>(y.i);
        if ((Op == '/' || Op == '%') && b == 0)
            return FunctionError(ctx, 8134, "Divide by zero error encountered.");
        // Real modulo uses fmod, so the sign follows the dividend: -7 % 2 gives -1.
        double r = Op == '-' ? a - b : Op == '*' ? a * b : Op == '/' ? a / b : std::fmod(a, b);
        if (std::isinf(r))
            return FunctionError(
                ctx, 8115, "Arithmetic overflow error converting expression to data type float.");
        return sqlite3_result_double(ctx, r);
    }
    int64_t r = 0;
    bool over = false;
    if (Op == '-') over = __builtin_sub_overflow(x.i, y.i, &r);
    if (Op == '*') over = __builtin_mul_overflow(x.i, y.i, &r);
    if (Op == '/' || Op == '%') {
        if (y.i == 0) return FunctionError(ctx, 8134, "Divide by zero error encountered.");
        // INT64_MIN divided by -1 does not fit in int64 and is undefined in C++, so that pair is
        // reported as overflow before any division, for % as well.
        if (x.i == INT64_MIN && y.i == -1)
            over = true;
        else
            r = Op == '/' ? x.i / y.i : x.i % y.i;
    }
    if (over) return Overflow(ctx);
    sqlite3_result_int64(ctx, r);
}

// Days from 0001-01-01 of a civil date (proleptic Gregorian).
bool ValidDate(int y, int m, int d) {
    // Checks that y, m and d form a real calendar date in years 1 to 9999 under Gregorian leap
    // rules: year 2000 has a February 29 and 1900 does not.
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

// "yyyy-mm-dd", "yyyymmdd", "yyyy-mm-ddThh:mm:ss[.fff]" or "yyyy-mm-dd hh:mm[:ss[.fff]]".
bool ParseDateTime(const std::string& text, int* y, int* mo, int* d, int* h, int* mi, int* s,
                   int* ms, bool* hasTime) {
    // Time outputs start at zero and hasTime at false, so a text holding only a date leaves them
    // so. A fraction keeps its first three digits and pads shorter ones, so ".5" gives 500 ms and
    // ".12345" gives 123.
    std::string t = Trim(text);
    *h = *mi = *s = *ms = 0;
    *hasTime = false;
    size_t pos = 0;
    // Reads exactly n digits at pos into out and advances pos past them; it fails, leaving pos
    // unmoved, on a non-digit or when too few characters remain.
    auto num = [&](size_t n, int* out) {
        if (pos + n > t.size()) return false;
        int v = 0;
        for (size_t k = 0; k < n; ++k) {
            char c = t[pos + k];
            if (!isdigit(static_cast<unsigned char>(c))) return false;
            v = v * 10 + (c - '0');
        }
        *out = v;
        pos += n;
        return true;
    };
    // Text of at least 8 characters with no dash is read as yyyymmdd, which may still be followed
    // by a time. Otherwise pos restarts at 0 and both dashes are required.
    if (t.size() >= 8 && t.find('-') == std::string::npos && num(4, y) && num(2, mo) && num(2, d)) {
    } else {
        pos = 0;
        if (!num(4, y) || pos >= t.size() || t[pos++] != '-' || !num(2, mo) || pos >= t.size() ||
            t[pos++] != '-' || !num(2, d))
            return false;
    }
    if (!ValidDate(*y, *mo, *d)) return false;
    if (pos == t.size()) return true;
    // Date and time are separated by exactly one space or T.
    if (t[pos] != ' ' && t[pos] != 'T') return false;
    ++pos;
    if (!num(2, h) || pos >= t.size() || t[pos++] != ':' || !num(2, mi)) return false;
    if (pos < t.size() && t[pos] == ':') {
        ++pos;
        if (!num(2, s)) return false;
        if (pos < t.size() && t[pos] == '.') {
            ++pos;
            size_t digits = 0;
            int frac = 0;
            while (pos < t.size() && isdigit(static_cast<unsigned char>(t[pos]))) {
                if (digits < 3) frac = frac * 10 + (t[pos] - '0');
                ++digits;
                ++pos;
            }
            if (digits == 0) return false;
            for (size_t k = digits; k < 3; ++k) frac *= 10;
            *ms = frac;
        }
    }
    // Characters left over, or an hour, minute or second out of range, reject the whole text.
    if (pos != t.size() || *h > 23 || *mi > 59 || *s > 59) return false;
    *hasTime = true;
    return true;
}

// The decimal text of a number rounded half away from zero to `scale` places. The number is
// read as the 15 significant digits a double keeps exactly (what a decimal literal or a decimal
// column holds here); false when the result needs more than `precision` digits or more than those
// 15 digits.
bool RoundDecimal(double v, int precision, int scale, std::string* out) {
    if (!std::isfinite(v)) return false;
    char buf[64];
    // %.14e prints 15 significant digits of the magnitude: 12.345 prints 1.23450000000000e+01, so
    // mant is "123450000000000" and exp10 is 1.
    std::snprintf(buf, sizeof buf, "%.14e", std::fabs(v));  // d.dddddddddddddde[+-]x
    std::string mant;
    for (const char* p = buf; *p && *p != 'e'; ++p)
        if (isdigit(static_cast<unsigned char>(*p))) mant += *p;
    int exp10 = std::atoi(std::strchr(buf, 'e') + 1);
    // digits = mant, point after position exp10 + 1.
    int point = exp10 + 1;
    std::string digits = mant;
    if (point <= 0) {
        digits = std::string(static_cast<size_t>(-point), '0') + digits;
        point = 0;
    }
    // Pads with zeros when the requested scale reaches past the known digits, as for 1e20 at scale
    // 2.
    if (static_cast<int>(digits.size()) < point + scale)
        digits.append(static_cast<size_t>(point + scale) - digits.size(), '0');
    std::string kept = digits.substr(0, static_cast<size_t>(point + scale));
    // Half away from zero, decided on the magnitude by the first dropped digit: 12.345 at scale 2
    // keeps "1234", sees '5' and becomes "1235", that is 12.35.
    bool roundUp = static_cast<size_t>(point + scale) < digits.size() &&
                   digits[static_cast<size_t>(point + scale)] >= '5';
    // Trailing nines become zeros and carry left. If every kept digit was 9, a 1 is prefixed and
    // point moves right, so 9.996 at scale 2 becomes "1000" with point 2, that is 10.00.
    if (roundUp) {
        int k = static_cast<int>(kept.size()) - 1;
        while (k >= 0 && kept[static_cast<size_t>(k)] == '9') kept[static_cast<size_t>(k--)] = '0';
        if (k < 0) {
            kept = "1" + kept;
            ++point;
        } else {
            ++kept[static_cast<size_t>(k)];
        }
    }
    std::string intPart = kept.substr(0, static_cast<size_t>(point));
    std::string frac = kept.substr(static_cast<size_t>(point));
    size_t lead = intPart.find_first_not_of('0');
    intPart = lead == std::string::npos ? "0" : intPart.substr(lead);
    int intDigits = intPart == "0" ? 0 : static_cast<int>(intPart.size());
    // Only integer digits are limited, to precision minus scale: decimal(5,2) allows 3, so 999.995
    // rounds to 1000.00 and fails.
    if (intDigits > precision - scale) return false;
    // Only the digits the double held: a value written with more is not exact here.
    std::string significant = (intPart == "0" ? "" : intPart) + frac;
    size_t first = significant.find_first_not_of('0');
    size_t last = significant.find_last_not_of('0');
    // Counts from the first to the last nonzero digit; more than 15 would claim digits the double
    // never held.
    if (first != std::string::npos && last - first + 1 > 15) return false;
    bool zero = first == std::string::npos;
    *out = (v < 0 && !zero ? "-" : "") + intPart + (scale > 0 ? "." + frac : "");
    return true;
}

// Serves tsql_cast and tsql_try_cast. argv holds the value, the target type name, and p1 and p2,
// which act as length, or as precision and scale. A NULL value gives NULL. Under tryCast every
// failure raised through fail returns NULL, but errors raised directly through FunctionError stay
// errors: the argument count, a non-text source for the date types, and an unknown type name.
void CastTo(sqlite3_context* ctx, int argc, sqlite3_value** argv, bool tryCast) {
    if (argc != 4) return FunctionError(ctx, 102, "Incorrect syntax near 'CAST'.", 15);
    sqlite3_value* v = argv[0];
    std::string type = TextOf(argv[1]);
    int p1 = sqlite3_value_int(argv[2]), p2 = sqlite3_value_int(argv[3]);
    int vt = sqlite3_value_type(v);
    if (vt == SQLITE_NULL) return sqlite3_result_null(ctx);
    const char* from = TypeNameOf(v);
    auto fail = [&](int number, const std::string& text) {
        if (tryCast) return sqlite3_result_null(ctx);
        FunctionError(ctx, number, text);
    };
    // Blobs are never read as text; each type branch handles them on its own.
    std::string text = vt == SQLITE_BLOB ? std::string() : TextOf(v);
    if (type == "date" || type == "datetime" || type == "smalldatetime") {
        // Only text converts to the date types; numbers and blobs fail with 529, even under
        // TRY_CAST.
        if (vt != SQLITE_TEXT)
            return FunctionError(ctx, 529,
                                 std::string("Explicit conversion from data type ") + from +
                                     " to " + type + " is not allowed here.");
        int y, mo, d, h, mi, s, ms;
        bool hasTime;
        if (!ParseDateTime(text, &y, &mo, &d, &h, &mi, &s, &ms, &hasTime))
            return fail(
                241, "Conversion failed when converting date and/or time from character string.");
        char buf[40];
        if (type == "date") {
            std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, mo, d);
        } else {
            // datetime and smalldatetime refuse years before 1753 with 242, while date takes any
            // valid year. The result text is yyyy-mm-dd hh:mm:ss.fff, with zeros when no time was
            // given.
            if (y < 1753)
                return fail(242,
                            "The conversion of a varchar data type to a datetime data type "
                            "resulted in an out-of-range value.");
            std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, mo, d, h, mi, s,
                          ms);
        }
        return sqlite3_result_text(ctx, buf, -1, SQLITE_TRANSIENT);
    }
    if (type == "int" || type == "bigint" || type == "smallint" || type == "tinyint" ||
        type == "bit") {
        int64_t i = 0;
        if (vt == SQLITE_INTEGER)
            i = sqlite3_value_int64(v);
        else if (vt == SQLITE_FLOAT) {
            // Floats truncate toward zero, so 3.9 gives 3; magnitudes from 9.2e18 up fail before
            // the cast to int64 could overflow.
            double r = std::trunc(sqlite3_value_double(v));
            if (r >= 9.2e18 || r <= -9.2e18)
                return fail(
                    8115, "Arithmetic overflow error converting float to data type " + type + ".");
            i = static_cast<int64_t>(r);
        } else if (vt == SQLITE_TEXT) {
            // bit also takes the words true and false as compared by Equal; any other text must
            // parse as an integer.
            if (type == "bit" && (Equal(Trim(text), "true") || Equal(Trim(text), "false"))) {
                return sqlite3_result_int(ctx, Equal(Trim(text), "true") ? 1 : 0);
            }
            if (!ParseInteger(text, &i))
                return fail(245, "Conversion failed when converting the varchar value '" + text +
                                     "' to data type " + type + ".");
        } else {
            return fail(529, "Explicit conversion from data type varbinary to " + type +
                                 " is not allowed here.");
        }
        // bit becomes 1 for any nonzero integer, with no range check. The other types check their
        // range, so 256 or -1 cast to tinyint fails with 8115; bigint's range is all of int64.
        if (type == "bit") return sqlite3_result_int(ctx, i != 0);
        int64_t lo = type == "int"        ? INT32_MIN
                     : type == "smallint" ? -32768
                     : type == "tinyint"  ? 0
                                          : INT64_MIN;
        int64_t hi = type == "int"        ? INT32_MAX
                     : type == "smallint" ? 32767
                     : type == "tinyint"  ? 255
                                          : INT64_MAX;
        if (i < lo || i > hi)
            return fail(
                8115, std::string("Arithmetic overflow error converting expression to data type ") +
                          type + ".");
        return sqlite3_result_int64(ctx, i);
    }
    if (type == "float" || type == "real") {
        double r = 0;
        if (vt == SQLITE_TEXT) {
            if (!ParseReal(text, &r))
                return fail(8114, "Error converting data type varchar to float.");
        } else if (vt == SQLITE_BLOB) {
            return fail(529,
                        "Explicit conversion from data type varbinary to float is not allowed.");
        } else {
            r = sqlite3_value_double(v);
        }
        // real passes through a float, so 0.1 comes back as about 0.100000001.
        if (type == "real") r = static_cast<float>(r);
        return sqlite3_result_double(ctx, r);
    }
    if (type == "decimal" || type == "numeric" || type == "money" || type == "smallmoney") {
        bool money = type == "money" || type == "smallmoney";
        // money and smallmoney are fixed at precision 19 and scale 4. decimal and numeric take p1
        // only when it is positive (otherwise 18) and p2 only when it is not negative (otherwise
        // 0).
        int precision = money ? 19 : p1 > 0 ? p1 : 18;
        int scale = money ? 4 : p2 >= 0 ? p2 : 0;
        double r = 0;
        if (vt == SQLITE_TEXT) {
            // Empty text fails here, although ParseReal turns it into 0.
            if (!ParseReal(text, &r) || Trim(text).empty())
                return fail(8114, "Error converting data type varchar to " + type + ".");
        } else if (vt == SQLITE_BLOB) {
            return fail(529, "Explicit conversion from data type varbinary to " + type +
                                 " is not allowed here.");
        } else {
            r = sqlite3_value_double(v);
        }
        std::string exact;
        // The overflow text names the source type, and numeric for both decimal and numeric. The
        // rounded text comes back as an integer at scale 0 and as a double otherwise, so 2.5 cast
        // to decimal(3,0) gives 3.
        if (!RoundDecimal(r, precision, scale, &exact))
            return fail(8115, std::string("Arithmetic overflow error converting ") + from +
                                  " to data type " + (money ? type : "numeric") + ".");
        if (scale == 0) return sqlite3_result_int64(ctx, std::strtoll(exact.c_str(), nullptr, 10));
        return sqlite3_result_double(ctx, std::strtod(exact.c_str(), nullptr));
    }
    if (type == "varchar" || type == "nvarchar" || type == "char" || type == "nchar" ||
        type == "sysname") {
        std::string s;
        if (vt == SQLITE_BLOB) {
            s.assign(static_cast<const char*>(sqlite3_value_blob(v))
                         ? static_cast<const char*>(sqlite3_value_blob(v))
                         : "",
                     sqlite3_value_bytes(v));
        } else if (vt == SQLITE_FLOAT) {
            return fail(40517, "Keyword or statement option 'CAST of float to " + type +
                                   "' is not supported in this version of SQL Server.");
        } else {
            s = text;
        }
        // A p1 of -2 leaves the text uncut; any other non-positive p1 gives 30, or 128 for
        // sysname.
        int n = p1 == -2 ? -1 : p1 > 0 ? p1 : (type == "sysname" ? 128 : 30);
        if (n > 0) {
            // Characters, not bytes: cut at a UTF-8 boundary.
            size_t at = 0;
            int count = 0;
            // A lead byte and its continuation bytes count as one character, so 'héllo' cut to 2
            // keeps "hé", 3 bytes. char and nchar then pad with spaces up to n characters.
            while (at < s.size() && count < n) {
                ++at;
                while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
                ++count;
            }
            s.resize(at);
            if ((type == "char" || type == "nchar") && count < n)
                s.append(static_cast<size_t>(n - count), ' ');
        }
        return sqlite3_result_text(ctx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    if (type == "varbinary" || type == "binary") {
        std::string bytes;
        // Text is taken as its bytes. An integer becomes big-endian bytes, 4 of them when it fits
        // int32 and 8 otherwise, so 1 gives 00 00 00 01.
        if (vt == SQLITE_BLOB || vt == SQLITE_TEXT) {
            const char* b = static_cast<const char*>(sqlite3_value_blob(v));
            bytes.assign(b ? b : "", sqlite3_value_bytes(v));
        } else if (vt == SQLITE_INTEGER) {
            int64_t i = sqlite3_value_int64(v);
            int width = (i >= INT32_MIN && i <= INT32_MAX) ? 4 : 8;
            for (int k = width - 1; k >= 0; --k)
                bytes.push_back(static_cast<char>((i >> (8 * k)) & 0xFF));
        } else {
            return fail(529,
                        "Explicit conversion from data type float to " + type + " is not allowed.");
        }
        int n = p1 == -2 ? -1 : p1 > 0 ? p1 : 30;
        // Longer values are cut to n bytes, and binary also pads shorter ones with zero bytes up
        // to n.
        if (n > 0 && bytes.size() > static_cast<size_t>(n)) bytes.resize(static_cast<size_t>(n));
        if (type == "binary" && n > 0 && bytes.size() < static_cast<size_t>(n))
            bytes.resize(static_cast<size_t>(n), '\0');
        return sqlite3_result_blob(ctx, bytes.data(), static_cast<int>(bytes.size()),
                                   SQLITE_TRANSIENT);
    }
    if (type == "uniqueidentifier") {
        std::string s = Trim(text);
        // Needs exactly 36 characters, with dashes at offsets 8, 13, 18 and 23 and hex digits
        // everywhere else, so braces fail. The result is upper case.
        bool ok = s.size() == 36;
        for (size_t k = 0; ok && k < s.size(); ++k)
            ok = (k == 8 || k == 13 || k == 18 || k == 23)
                     ? s[k] == '-'
                     : isxdigit(static_cast<unsigned char>(s[k])) != 0;
        if (!ok)
            return fail(
                8169,
                "Conversion failed when converting from a character string to uniqueidentifier.");
        s = Upper(s);
        return sqlite3_result_text(ctx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    FunctionError(ctx, 243, "Type " + type + " is not a defined system type.");
}

void Cast(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    CastTo(ctx, argc, argv, false);
}
void TryCast(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    CastTo(ctx, argc, argv, true);
}

// NULL prints as empty text and a blob fails with 257; any other value is returned unchanged.
void Print(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL)
        return sqlite3_result_text(ctx, "", 0, SQLITE_STATIC);
    if (sqlite3_value_type(argv[0]) == SQLITE_BLOB)
        return FunctionError(ctx, 257,
                             "Implicit conversion from data type varbinary to nvarchar is not "
                             "allowed. Use the CONVERT function to run this query.");
    sqlite3_result_value(ctx, argv[0]);
}

// The message text of RAISERROR: printf-style %s %d %i %u %x %X %o %%, width and precision
// taken as written.
bool FormatMessage(const std::string& format, sqlite3_value** args, int count, std::string* out,
                   std::string* error) {
    // next indexes the arguments used so far; a conversion with no argument left prints (null)
    // instead of failing.
    int next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%') {
            *out += c;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            *out += '%';
            ++i;
            continue;
        }
        size_t j = i + 1;
        std::string spec = "%";
        while (j < format.size() && std::strchr("-+ 0#", format[j])) spec += format[j++];
        while (j < format.size() && isdigit(static_cast<unsigned char>(format[j])))
            spec += format[j++];
        if (j < format.size() && format[j] == '.') {
            spec += format[j++];
            while (j < format.size() && isdigit(static_cast<unsigned char>(format[j])))
                spec += format[j++];
        }
        if (j < format.size() && (format[j] == 'l' || format[j] == 'h' || format[j] == 'I')) {
            if (format[j] == 'I' && format.compare(j, 3, "I64") == 0) j += 2;
            ++j;
        }
        if (j >= format.size()) {
            *error = "Invalid conversion in the format: '" + format.substr(i) + "'.";
            return false;
        }
        char conv = format[j];
        i = j;
        if (next >= count) {
            *out += "(null)";
            continue;
        }
        sqlite3_value* v = args[next++];
        char buf[512];
        if (conv == 's') {
            std::string s = sqlite3_value_type(v) == SQLITE_NULL ? "(null)" : TextOf(v);
            // snprintf stops at the 512-byte buffer; when its output is shorter than the string,
            // the whole unpadded string is used instead.
            std::snprintf(buf, sizeof buf, (spec + "s").c_str(), s.c_str());
            *out += std::string(buf).size() < s.size() ? s : std::string(buf);
        } else if (std::strchr("diuxXo", conv)) {
            // Integer conversions need an integer argument. next has already advanced, so the
            // position given in the message counts from 1.
            if (sqlite3_value_type(v) != SQLITE_INTEGER) {
                *error = std::string("The format of the parameter at position ") +
                         std::to_string(next) + " does not match the type of its argument.";
                return false;
            }
            std::snprintf(buf, sizeof buf, (spec + "ll" + conv).c_str(),
                          static_cast<long long>(sqlite3_value_int64(v)));
            *out += buf;
        } else {
            *error = "Invalid conversion in the format: '%" + std::string(1, conv) + "'.";
            return false;
        }
    }
    return true;
}

// RAISERROR: returns "number:severity:state:text" for the statement runner.
void Raiserror(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (argc < 4) return FunctionError(ctx, 102, "Incorrect syntax near ')'.", 15);
    // argv[0] is the WITH LOG flag, argv[1] the message or a number, argv[2] the severity and
    // argv[3] the state, followed by the substitution values. Severity is clamped to 0 to 25, and
    // an out-of-range state becomes 1.
    bool log = sqlite3_value_int(argv[0]) != 0;
    int severity = sqlite3_value_int(argv[2]);
    int state = sqlite3_value_int(argv[3]);
    if (severity < 0) severity = 0;
    if (severity > 25) severity = 25;
    if (state < 0 || state > 255) state = 1;
    // Every severity above 18 fails with 2754; WITH LOG changes only the text.
    if (severity > 18 && !log)
        return FunctionError(ctx, 2754,
                             "Error severity levels greater than 18 can only be specified by "
                             "members of the sysadmin role, using the WITH LOG option.");
    if (severity > 18)
        return FunctionError(ctx, 2754,
                             "Error severity levels greater than 18 end the connection; this "
                             "server does not raise them.");
    int number = 50000;
    std::string text;
    // A numeric message id always fails with 18054, since no message table is read.
    if (sqlite3_value_type(argv[1]) == SQLITE_INTEGER) {
        number = sqlite3_value_int(argv[1]);
        return FunctionError(ctx, 18054,
                             "Error " + std::to_string(number) + ", severity " +
                                 std::to_string(severity) + ", state " + std::to_string(state) +
                                 " was raised, but no message with that error number was found in "
                                 "sys.messages. If error is larger than 50000, make sure the "
                                 "user-defined message is added using sp_addmessage.");
    }
    std::string error;
    if (!FormatMessage(TextOf(argv[1]), argv + 4, argc - 4, &text, &error))
        return FunctionError(ctx, 2786, error);
    // Text is capped at 2047 bytes. On success the value comes back as ordinary text without the
    // \x01 prefix, so it is a result, not an error.
    if (text.size() > 2047) text.resize(2047);
    std::string r = std::to_string(number) + ":" + std::to_string(severity) + ":" +
                    std::to_string(state) + ":" + text;
    sqlite3_result_text(ctx, r.data(), static_cast<int>(r.size()), SQLITE_TRANSIENT);
}

void Throw(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    // Checks that the number is an integer from 50000 to INT32_MAX and the state is from 0 to 255.
    // It then raises the message as an error with that number, severity 16 and the given state.
    if (argc != 3) return FunctionError(ctx, 102, "Incorrect syntax near 'THROW'.", 15);
    if (sqlite3_value_type(argv[0]) != SQLITE_INTEGER || sqlite3_value_int64(argv[0]) < 50000 ||
        sqlite3_value_int64(argv[0]) > INT32_MAX)
        return FunctionError(ctx, 35100,
                             "Error number " + TextOf(argv[0]) +
                                 " in the THROW statement is outside the valid range. Specify an "
                                 "error number in the valid range of 50000 to 2147483647.");
    int64_t state = sqlite3_value_int64(argv[2]);
    if (state < 0 || state > 255)
        return FunctionError(ctx, 35101,
                             "State " + TextOf(argv[2]) +
                                 " in the THROW statement is outside the valid range. Specify a "
                                 "state in the valid range of 0 to 255.");
    FunctionError(ctx, static_cast<int>(sqlite3_value_int64(argv[0])), TextOf(argv[1]), 16,
                  static_cast<int>(state));
}

void Trancount(sqlite3_context* ctx, int, sqlite3_value**) {
    // 1 while the connection is outside autocommit, that is, inside an open transaction, and 0
    // otherwise; no nesting depth is counted.
    sqlite3_result_int(ctx, sqlite3_get_autocommit(sqlite3_context_db_handle(ctx)) ? 0 : 1);
}

void ServerPropertyFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
    // Values that parse as whole integers come back as integers, except the four product version
    // fields, which stay text: EngineEdition gives integer 3, while ProductMajorVersion gives text
    // "16". Unknown names and entries without a value give NULL.
    auto v = ServerProperty(TextOf(argv[0]));
    if (!v) return sqlite3_result_null(ctx);
    char* end = nullptr;
    long long n = strtoll(v->c_str(), &end, 10);
    if (!v->empty() && *end == 0 && Equal(TextOf(argv[0]), "ProductVersion") == false &&
        Equal(TextOf(argv[0]), "ProductMajorVersion") == false &&
        Equal(TextOf(argv[0]), "ProductMinorVersion") == false &&
        Equal(TextOf(argv[0]), "ProductBuild") == false)
        return sqlite3_result_int64(ctx, n);
    sqlite3_result_text(ctx, v->c_str(), -1, SQLITE_TRANSIENT);
}

// The SessionInfo given as user data; only functions registered with p may call this.
const SessionInfo* Info(sqlite3_context* ctx) {
    return static_cast<const SessionInfo*>(sqlite3_user_data(ctx));
}

// SESSIONPROPERTY: the options this server keeps per session; NULL for a name SQL Server does
// not know, and a refusal for one it knows but this server does not keep.
void SessionProperty(sqlite3_context* ctx, int, sqlite3_value** argv) {
    // Upper makes the name case-insensitive. Only QUOTED_IDENTIFIER gets an answer, names in known
    // fail with 40517, and all others give NULL.
    std::string name = Upper(TextOf(argv[0]));
    if (name == "QUOTED_IDENTIFIER") return sqlite3_result_int(ctx, Info(ctx)->quotedIdentifier ? 1 : 0);
    static const char* const known[] = {"ANSI_NULLS",   "ANSI_PADDING", "ANSI_WARNINGS",
                                        "ARITHABORT",   "CONCAT_NULL_YIELDS_NULL",
                                        "NUMERIC_ROUNDABORT", "CONTEXT_INFO"};
    for (const char* k : known)
        if (name == k)
            return FunctionError(ctx, 40517,
                                 "SESSIONPROPERTY('" + name + "') is not supported by this server.");
    sqlite3_result_null(ctx);
}

// Without an argument this gives the session's database name. With an id it searches the catalog
// list for a matching dbid, and gives NULL for a NULL id or when none matches.
void DbName(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    const SessionInfo* info = Info(ctx);
    if (argc == 0) {
        std::string db = info->database();
        return sqlite3_result_text(ctx, db.c_str(), -1, SQLITE_TRANSIENT);
    }
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    int64_t id = sqlite3_value_int64(argv[0]);
    for (const auto& d : info->catalog->List())
        if (d.dbid == id) return sqlite3_result_text(ctx, d.name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_result_null(ctx);
}

void DbId(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    const SessionInfo* info = Info(ctx);
    // Without an argument the session's database is looked up. A NULL argument, or a name the
    // catalog does not find, gives NULL.
    std::string name = argc == 0 ? info->database() : TextOf(argv[0]);
    if (argc == 1 && sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    auto d = info->catalog->Find(name);
    if (!d) return sqlite3_result_null(ctx);
    sqlite3_result_int(ctx, d->dbid);
}

// DATABASEPROPERTYEX(name, property): Recovery, Status, Updateability; NULL for anything else.
void DatabasePropertyEx(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const SessionInfo* info = Info(ctx);
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL)
        return sqlite3_result_null(ctx);
    auto d = info->catalog->Find(TextOf(argv[0]));
    if (!d) return sqlite3_result_null(ctx);
    std::string property = TextOf(argv[1]);
    std::string value;
    // A STANDBY database reads as ONLINE and READ_ONLY, while any other state is returned as
    // stored, with READ_WRITE.
    if (Equal(property, "Recovery")) value = info->catalog->GetLogState(d->name).recovery;
    else if (Equal(property, "Status")) value = d->state == "STANDBY" ? "ONLINE" : d->state;
    else if (Equal(property, "Updateability")) value = d->state == "STANDBY" ? "READ_ONLY" : "READ_WRITE";
    else return sqlite3_result_null(ctx);
    sqlite3_result_text(ctx, value.c_str(), -1, SQLITE_TRANSIENT);
}

void LoginName(sqlite3_context* ctx, int, sqlite3_value**) {
    // suser_sname, suser_name, system_user and original_login all return the session's login.
    sqlite3_result_text(ctx, Info(ctx)->login.c_str(), -1, SQLITE_TRANSIENT);
}
// A sysadmin session appears as dbo; any other appears under its login name.
void UserName(sqlite3_context* ctx, int, sqlite3_value**) {
    sqlite3_result_text(ctx, Info(ctx)->sysadmin ? "dbo" : Info(ctx)->login.c_str(), -1,
                        SQLITE_TRANSIENT);
}
void IsSrvRoleMember(sqlite3_context* ctx, int, sqlite3_value** argv) {
    // sysadmin, dbcreator and the other listed fixed server roles follow the session's sysadmin
    // flag, public is always 1, and any other role gives -1.
    std::string role = TextOf(argv[0]);
    if (Equal(role, "sysadmin") || Equal(role, "dbcreator"))
        return sqlite3_result_int(ctx, Info(ctx)->sysadmin);
    if (Equal(role, "public")) return sqlite3_result_int(ctx, 1);
    sqlite3_result_int(ctx, Equal(role, "serveradmin") || Equal(role, "securityadmin") ||
                                    Equal(role, "processadmin") || Equal(role, "setupadmin") ||
                                    Equal(role, "bulkadmin") || Equal(role, "diskadmin")
                                ? (Info(ctx)->sysadmin ? 1 : 0)
                                : -1);
}

// Local wall-clock time as yyyy-mm-dd hh:mm:ss.fff text with milliseconds, for both getdate and
// sysdatetime.
void GetDate(sqlite3_context* ctx, int, sqlite3_value**) {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm {};
    localtime_r(&ts.tv_sec, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ts.tv_nsec / 1000000));
    sqlite3_result_text(ctx, buf, -1, SQLITE_TRANSIENT);
}

void IsNull(sqlite3_context* ctx, int, sqlite3_value** argv) {
    // The second argument is returned unchanged only when the first is NULL.
    sqlite3_result_value(ctx, sqlite3_value_type(argv[0]) == SQLITE_NULL ? argv[1] : argv[0]);
}

// Trailing spaces are ignored and each UTF-8 lead byte counts once, so 'hé  ' gives 2 and all
// spaces give 0.
void Len(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    std::string s = TextOf(argv[0]);
    size_t e = s.find_last_not_of(' ');
    s = e == std::string::npos ? std::string() : s.substr(0, e + 1);
    int64_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    sqlite3_result_int64(ctx, n);
}

void DataLength(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    // Byte count of the value in SQLite's form: UTF-8 bytes for text, the length for blobs, and
    // for numbers the length of their text.
    sqlite3_result_int64(ctx, sqlite3_value_bytes(argv[0]));
}

// AVG: over integers an integer (the sum divided by the count, truncated), as SQL Server
// averages int columns; over anything else the real average. SQLite hands the state over zeroed.
struct Average {
    // real sums every value as a double. integer is the checked int64 sum of the integer values,
    // and overflow records that this sum went out of range; both are used only while notIntegers
    // stays false.
    double real;
    int64_t integer;
    int64_t count;
    bool notIntegers;
    bool overflow;
};

void AverageStep(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* a = static_cast<Average*>(sqlite3_aggregate_context(ctx, sizeof(Average)));
    if (!a) return sqlite3_result_error_nomem(ctx);
    int type = sqlite3_value_type(argv[0]);
    if (type == SQLITE_NULL) return;
    // NULLs are skipped without counting them; text and blobs fail with 8117.
    if (type == SQLITE_TEXT || type == SQLITE_BLOB)
        return FunctionError(ctx, 8117, "Operand data type varchar is invalid for avg operator.");
    if (type != SQLITE_INTEGER)
        a->notIntegers = true;
    else if (__builtin_add_overflow(a->integer, sqlite3_value_int64(argv[0]), &a->integer))
        a->overflow = true;
    a->real += sqlite3_value_double(argv[0]);
    ++a->count;
}

void AverageFinal(sqlite3_context* ctx) {
    auto* a = static_cast<Average*>(sqlite3_aggregate_context(ctx, 0));
    if (!a || a->count == 0) return sqlite3_result_null(ctx);
    // Overflow matters only when every value was an integer, because a single float switches to
    // the real average. The integer average truncates, so 1 and 2 average to 1.
    if (!a->notIntegers && a->overflow) return Overflow(ctx);
    if (!a->notIntegers) return sqlite3_result_int64(ctx, a->integer / a->count);
    sqlite3_result_double(ctx, a->real / static_cast<double>(a->count));
}

}  // namespace

// Registers every function on db. The arithmetic, cast and value functions are deterministic,
// while those that depend on the session, the clock, the transaction or the process are not. info
// is handed only to the session-aware functions and has to stay valid while db can call them. avg
// and len have the names and argument counts of SQLite's built-ins and so take their place.
void RegisterFunctions(sqlite3* db, const SessionInfo* info) {
    const int det = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    // SQLite keeps user data as void*; Info turns it back into a const pointer.
    void* p = const_cast<SessionInfo*>(info);
    sqlite3_create_function(db, "tsql_add", 2, det, nullptr, Add, nullptr, nullptr);
    sqlite3_create_function(db, "tsql_sub", 2, det, nullptr, Arith<'-'>, nullptr, nullptr);
    sqlite3_create_function(db, "tsql_mul", 2, det, nullptr, Arith<'*'>, nullptr, nullptr);
    sqlite3_create_function(db, "tsql_div", 2, det, nullptr, Arith<'/'>, nullptr, nullptr);
    sqlite3_create_function(db, "tsql_mod", 2, det, nullptr, Arith<'%'>, nullptr, nullptr);
    sqlite3_create_function(db, "tsql_cast", 4, det, nullptr, Cast, nullptr, nullptr);
    sqlite3_create_function(db, "tsql_try_cast", 4, det, nullptr, TryCast, nullptr, nullptr);
    sqlite3_create_function(db, "tsql_print", 1, det, nullptr, Print, nullptr, nullptr);
    sqlite3_create_function(db, "tsql_raiserror", -1, SQLITE_UTF8, nullptr, Raiserror, nullptr,
                            nullptr);
    sqlite3_create_function(db, "tsql_throw", 3, SQLITE_UTF8, nullptr, Throw, nullptr, nullptr);
    sqlite3_create_function(db, "tsql_trancount", 0, SQLITE_UTF8, nullptr, Trancount, nullptr,
                            nullptr);
    sqlite3_create_function(db, "serverproperty", 1, SQLITE_UTF8, nullptr, ServerPropertyFn,
                            nullptr, nullptr);
    sqlite3_create_function(db, "sessionproperty", 1, SQLITE_UTF8, p, SessionProperty, nullptr,
                            nullptr);
    sqlite3_create_function(db, "db_name", 0, SQLITE_UTF8, p, DbName, nullptr, nullptr);
    sqlite3_create_function(db, "db_name", 1, SQLITE_UTF8, p, DbName, nullptr, nullptr);
    sqlite3_create_function(db, "db_id", 0, SQLITE_UTF8, p, DbId, nullptr, nullptr);
    sqlite3_create_function(db, "db_id", 1, SQLITE_UTF8, p, DbId, nullptr, nullptr);
    sqlite3_create_function(db, "databasepropertyex", 2, SQLITE_UTF8, p, DatabasePropertyEx, nullptr, nullptr);
    for (const char* n : {"suser_sname", "suser_name", "system_user", "original_login"})
        sqlite3_create_function(db, n, 0, SQLITE_UTF8, p, LoginName, nullptr, nullptr);
    for (const char* n : {"user_name", "current_user"})
        sqlite3_create_function(db, n, 0, SQLITE_UTF8, p, UserName, nullptr, nullptr);
    sqlite3_create_function(db, "is_srvrolemember", 1, SQLITE_UTF8, p, IsSrvRoleMember, nullptr,
                            nullptr);
    for (const char* n : {"getdate", "sysdatetime"})
        sqlite3_create_function(db, n, 0, SQLITE_UTF8, nullptr, GetDate, nullptr, nullptr);
    sqlite3_create_function(db, "tsql_isnull", 2, det, nullptr, IsNull, nullptr, nullptr);
    sqlite3_create_function(db, "avg", 1, det, nullptr, nullptr, AverageStep, AverageFinal);
    sqlite3_create_function(db, "len", 1, det, nullptr, Len, nullptr, nullptr);
    sqlite3_create_function(db, "datalength", 1, det, nullptr, DataLength, nullptr, nullptr);
}

// The identity the server gives.

std::string ServerName() {
    // The host name up to its first dot, in upper case, or localhost when it cannot be read or is
    // empty. The last byte stays zero because gethostname need not terminate a truncated name.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || !host[0]) return "localhost";
    std::string h = host;
    size_t dot = h.find('.');
    return Upper(h.substr(0, dot));
}

// Fixed multi-line version text of the server.
std::string VersionText() {
    return "Microsoft SQL Server 2022 (RTM) - 16.0.1000.6 (X64) \n\tQuendel sqlstandin "
           "\n\tDeveloper "
           "Edition (64-bit) on Linux <X64>";
}

// Looks the name up in the fixed table with Equal, and an entry with a null value gives nullopt,
// as an unknown name does. ServerName, MachineName and ComputerNamePhysicalNetBIOS give the host
// name from ServerName, and ProcessID gives the current process id.
std::optional<std::string> ServerProperty(const std::string& name) {
    struct P {
        const char* name;
        const char* value;
    };
    static const P props[] = {
        {"ProductVersion", "16.0.1000.6"},
        {"ProductMajorVersion", "16"},
        {"ProductMinorVersion", "0"},
        {"ProductBuild", "1000"},
        {"ProductLevel", "RTM"},
        {"Edition", "Developer Edition (64-bit)"},
        {"EngineEdition", "3"},
        {"EditionID", "-2117995310"},
        {"IsClustered", "0"},
        {"IsHadrEnabled", "0"},
        {"IsIntegratedSecurityOnly", "0"},
        {"IsFullTextInstalled", "0"},
        {"IsSingleUser", "0"},
        {"Collation", "SQL_Latin1_General_CP1_CI_AS"},
        {"SqlCharSetName", "iso_1"},
        {"SqlSortOrderName", "nocase_iso"},
        {"LCID", "1033"},
        {"BuildClrVersion", "v4.0.30319"},
        {"ProductUpdateLevel", nullptr},
        {"InstanceName", nullptr},
        {"IsLocalDB", "0"},
        {"IsXTPSupported", "0"},
        {"IsPolyBaseInstalled", "0"},
        {"IsAdvancedAnalyticsInstalled", "0"},
        {"HadrManagerStatus", "2"},
    };
    for (const auto& p : props)
        if (Equal(name, p.name))
            return p.value ? std::optional<std::string>(p.value) : std::nullopt;
    if (Equal(name, "ServerName") || Equal(name, "MachineName") ||
        Equal(name, "ComputerNamePhysicalNetBIOS"))
        return ServerName();
    if (Equal(name, "ProcessID")) return std::to_string(getpid());
    return std::nullopt;
}

// Result column types.

TypeHint DeclaredType(const char* decl) {
    // Lower-cases the declared type and takes the part before '(' without trailing spaces. date,
    // money or smallmoney (19,4), and decimal or numeric get their own kinds. Any other type
    // containing date or time, such as datetime2, becomes DateTime, and everything else stays
    // unknown, as does a null decl.
    TypeHint h;
    if (!decl) return h;
    std::string d = decl;
    for (auto& c : d) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::string base = d.substr(0, d.find('('));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    if (base == "date") {
        h.known = true;
        h.type = ColumnType::Date;
    } else if (base == "money" || base == "smallmoney") {
        h.known = true;
        h.type = ColumnType::Money;
        h.decimal = {19, 4};
    } else if (base == "decimal" || base == "numeric") {
        h.known = true;
        h.type = ColumnType::Decimal;
        size_t open = d.find('(');
        if (open != std::string::npos) {
            // decimal(10,2) gives precision 10 and scale 2. A precision outside 1 to 38 becomes
            // 18, and a scale outside 0 to precision becomes 0.
            h.decimal.precision = std::atoi(d.c_str() + open + 1);
            size_t comma = d.find(',', open);
            h.decimal.scale = comma == std::string::npos ? 0 : std::atoi(d.c_str() + comma + 1);
        }
        if (h.decimal.precision < 1 || h.decimal.precision > 38) h.decimal.precision = 18;
        if (h.decimal.scale < 0 || h.decimal.scale > h.decimal.precision) h.decimal.scale = 0;
    } else if (d.find("date") != std::string::npos || d.find("time") != std::string::npos) {
        h.known = true;
        h.type = ColumnType::DateTime;
    }
    return h;
}

bool DecimalText(double value, int precision, int scale, std::string* out) {
    // Exposes RoundDecimal so decimal results are written with the same rounding and digit limits
    // as casts.
    return RoundDecimal(value, precision, scale, out);
}

// Only the dashed yyyy-mm-dd form that ParseDateTime accepts qualifies. With dateOnly the text
// must be exactly ten characters with no time. Otherwise a time, if present, must include seconds,
// and the year must be at least 1753.
bool LooksLikeDate(const std::string& t, bool dateOnly) {
    int y, mo, d, h, mi, s, ms;
    bool hasTime;
    if (t.size() < 10 || t[4] != '-' || !ParseDateTime(t, &y, &mo, &d, &h, &mi, &s, &ms, &hasTime))
        return false;
    if (dateOnly) return !hasTime && t.size() == 10;
    // With a time: seconds written (hh:mm:ss), as the wire's datetime reads it.
    if (hasTime && (t.size() < 19 || t[16] != ':')) return false;
    return y >= 1753;
}

}  // namespace quendel::standin::tsql

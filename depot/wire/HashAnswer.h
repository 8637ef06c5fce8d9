#pragma once
// The answer of "hashfile <path>": what the server found when it read a stored file once, both
// ends' reading of one text.
//
//   size <bytes> head <hex> body <hex> sha256 <hex> framing <ok|bad|unknown> [<detail>]
//
// head, body and sha256 are the set digest's three parts (backupset/SetDigest.h); framing is the
// verdict of the walk of the set's chunk or block headers, its detail what is wrong (bad) or why
// the file is not taken for a set (unknown), to the end of the line.
#include <cstdint>
#include <string>

namespace quendel {

struct HashFileAnswer {
    uint64_t size = 0;
    std::string head, body, sha256;
    std::string framing;  // "ok", "bad" or "unknown"
    std::string detail;
};

std::string FormatHashAnswer(const HashFileAnswer& answer);
// False when the text is not such an answer (a word missing or out of order, a digest that is
// not 64 lower-case hex digits, an unknown framing word).
bool ParseHashAnswer(const std::string& text, HashFileAnswer* answer);

}  // namespace quendel

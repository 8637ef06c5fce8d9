#pragma once
// The digest of a stored set, as the agent records it beside the set and the storage side
// recomputes it. A set's header (its first 2048 bytes, setformat::kHeaderSize) is rewritten at
// the end of a backup, so the digest is defined over two parts that a writer can hash while the
// set streams out:
//
//   head   = SHA-256(bytes [0, min(2048, size)))
//   body   = SHA-256(bytes [2048, size))        (SHA-256 of nothing when size <= 2048)
//   digest = SHA-256(head || body)              (the 32 raw bytes of each, concatenated)
//
// all written as 64 lower-case hex digits. One pass over a stored file gives all three.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Status.h"

namespace quendel {

struct SetDigest {
    uint64_t size = 0;
    std::string head, body, digest;  // hex, 64 characters each
    bool operator==(const SetDigest&) const = default;
};

// Hashes a set as it is written: Append the bytes in order; RewriteHead replaces the first count
// bytes (as ByteSink::RewriteHead does) at any time before Finish. The body is hashed as it
// comes; only the head is held. Not thread-safe.
class SetDigester {
public:
    SetDigester();
    ~SetDigester();
    SetDigester(const SetDigester&) = delete;
    SetDigester& operator=(const SetDigester&) = delete;

    void Append(const uint8_t* data, size_t count);
    // count <= 2048 and <= the bytes appended so far; false (nothing changed) otherwise.
    bool RewriteHead(const uint8_t* data, size_t count);
    uint64_t Size() const { return size_; }
    // The digest of what was appended (with the head as rewritten). The digester is spent.
    SetDigest Finish();

private:
    struct Body;
    std::unique_ptr<Body> body_;
    uint8_t head_[2048];
    size_t headFill_ = 0;
    uint64_t size_ = 0;
};

// A SetDigester on a thread of its own, for a writer whose thread has other work: Append copies
// the bytes into one of a few buffers (1 MiB each, at most 8 waiting; Append waits while all
// are) and the digest thread hashes them in order, so the hashing overlaps the writer's work.
// RewriteHead takes effect in order with the bytes. Used by one thread at a time.
class OverlappedSetDigester {
public:
    OverlappedSetDigester();
    ~OverlappedSetDigester();
    OverlappedSetDigester(const OverlappedSetDigester&) = delete;
    OverlappedSetDigester& operator=(const OverlappedSetDigester&) = delete;

    void Append(const uint8_t* data, size_t count);
    // As SetDigester::RewriteHead; false (nothing changed) when count is more than 2048 or than
    // what was appended.
    bool RewriteHead(const uint8_t* data, size_t count);
    // Waits for the digest thread and gives the digest; the digester is spent.
    SetDigest Finish();

private:
    struct Shared;
    void Hand(bool rewrite);
    std::unique_ptr<Shared> shared_;
    uint64_t appended_ = 0;
};

// Reads the file at fd from its start to its end once (pread, the file position is left as it
// is) and gives its digest. Fails with the reason when a read fails. stopped, when given, is
// asked before each piece: true ends the reading with a failure ("stopped").
Status DigestFile(int fd, SetDigest* out, const std::function<bool()>& stopped = {});

}  // namespace quendel

/*
 * Helpers that drive MyMedia as a writer and as a reader over in-memory TestSink buffers, feeding
 * input in seeded random pieces, and that build test data and read or patch stored sets. WriteSet
 * sets options and worker threads before BeginWrite, feeds the pieces by WriteData or by the
 * WriteSpace/CommitWrite pair, and ends with an empty final WriteData. ReadSet does the same with
 * BeginRead and FeedData, and answers password questions from ReadParams through a ReadState
 * passed as the callback's user pointer. The remaining helpers read and write little-endian words,
 * inflate the compressed body behind the header and walk chunks.
 */
#include "MediaTestUtil.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "backupset/SetFormat.h"

namespace quendel::test {

namespace {

// Shared by ReadSet and its callbacks; answered is the index of the next password to hand out.
struct ReadState {
    const ReadParams* params;
    ReadResult* result;
    size_t answered = 0;
};

// Hands out the ReadParams passwords in order and counts every question, including the one that
// finds the list used up and returns false. The answer is cut to capacity-1 bytes so the
// terminator fits.
bool AnswerPassword(char* password, size_t capacity, void* user) {
    auto* state = static_cast<ReadState*>(user);
    ++state->result->passwordQuestions;
    if (state->answered >= state->params->passwords.size()) return false;
    const std::string& answer = state->params->passwords[state->answered++];
    size_t len = std::min(answer.size(), capacity - 1);
    std::memcpy(password, answer.data(), len);
    password[len] = '\0';
    return true;
}

void Message(const char* text, void* user) {
    static_cast<ReadState*>(user)->result->messages.push_back(text);
}

}  // namespace

// Splits total into pieces whose sizes come from one of four ranges picked with equal chance, from
// 1..16 up to 1..300000, so pieces straddle block boundaries. The last piece is clipped so the
// pieces add up to total, the same seed always gives the same split, and a total of 0 gives no
// pieces.
std::vector<size_t> RandomPieces(size_t total, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<size_t> pieces;
    while (total > 0) {
        size_t piece;
        switch (rng() % 4) {
            case 0: piece = 1 + rng() % 16; break;
            case 1: piece = 1 + rng() % 3000; break;
            case 2: piece = 1 + rng() % 70000; break;
            default: piece = 1 + rng() % 300000; break;
        }
        piece = std::min(piece, total);
        pieces.push_back(piece);
        total -= piece;
    }
    return pieces;
}

WriteResult WriteSet(const Bytes& data, const WriteParams& params) {
    WriteResult out;
    MyMedia media;
    MediaWriteOptions options;
    options.format = params.format;
    options.codec = params.codec;
    options.kdf = params.kdf;
    options.master = params.master;
    options.perSetMaster = params.perSetMaster;
    media.SetWriteOptions(options);
    media.SetWorkerThreads(params.threads);
    TestSink sink(&out.stored);
    Status begun = media.BeginWrite(params.name, params.compress, params.level, params.encrypt,
                                    params.encryptType, params.encryptBits, params.password,
                                    params.extra.data(), params.extra.size(), &sink);
    out.begun = begun.ok();
    if (!out.begun) {
        out.error = begun.message();
        return out;
    }
    size_t offset = 0;
    std::vector<size_t> pieces;
    // Seed 0 writes the data in one piece, or makes no WriteData call at all when the data is
    // empty.
    if (params.pieceSeed == 0) {
        if (!data.empty()) pieces.push_back(data.size());
    } else {
        pieces = RandomPieces(data.size(), params.pieceSeed);
    }
    // A piece written in place fills the room the writer offers, as often as it takes.
    auto writeInPlace = [&](const uint8_t* bytes, size_t count) -> Status {
        for (size_t left = count; left > 0;) {
            size_t room = 0;
            uint8_t* space = media.WriteSpace(&room);
            if (space == nullptr) return media.CommitWrite(0);  // says why
            EXPECT_GT(room, 0u);
            size_t take = std::min(room, left);
            std::memcpy(space, bytes, take);
            if (Status status = media.CommitWrite(take); !status.ok()) return status;
            bytes += take;
            left -= take;
        }
        return Status::Ok();
    };
    for (size_t piece : pieces) {
        Status status = params.inPlace ? writeInPlace(data.data() + offset, piece)
                                       : media.WriteData(data.data() + offset, piece, false);
        if (!status.ok()) {
            out.error = status.message();
            return out;
        }
        offset += piece;
    }
    // The empty final write flushes the set; its message is kept even when it succeeds.
    Status last = media.WriteData(nullptr, 0, true);
    out.written = last.ok();
    out.error = last.message();
    return out;
}

Bytes MustWrite(const Bytes& data, const WriteParams& params) {
    WriteResult w = WriteSet(data, params);
    EXPECT_TRUE(w.begun) << w.error;
    EXPECT_TRUE(w.written) << w.error;
    return w.stored;
}

// Feeds the pieces to FeedData until one returns a negative result. The final flag rides on the
// last piece unless emptyFinal asks for a separate empty final call, which also covers input that
// produced no pieces.
ReadResult ReadSet(const Bytes& stored, const ReadParams& params) {
    ReadResult result;
    ReadState state{&params, &result};
    TestSink sink(&result.data);
    sink.refuseAfterBytes = params.sinkRefusesAfter;
    MyMedia media;
    media.SetWorkerThreads(params.threads);
    media.BeginRead(params.passwordCallback ? AnswerPassword : nullptr,
                    params.messageCallback ? Message : nullptr, &sink, &state);
    std::vector<size_t> pieces;
    if (params.pieceSeed == 0)
        pieces.push_back(stored.size());
    else
        pieces = RandomPieces(stored.size(), params.pieceSeed);
    size_t offset = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        bool final = !params.emptyFinal && i + 1 == pieces.size();
        result.result = media.FeedData(stored.data() + offset, pieces[i], final);
        offset += pieces[i];
        if (result.result < 0) break;
    }
    if (result.result >= 0 && (params.emptyFinal || pieces.empty()))
        result.result = media.FeedData(nullptr, 0, true);
    result.raw = media.RawMode();
    result.error = media.LastError();
    return result;
}

// Each draw fills four bytes in host byte order; a tail shorter than four takes one draw per byte.
Bytes RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint32_t v = rng();
        std::memcpy(out.data() + i, &v, 4);
    }
    for (; i < n; ++i) out[i] = static_cast<uint8_t>(rng());
    return out;
}

// Builds 8192-byte pages numbered in their first four bytes, with records from offset 96 up to a
// fill mark between 2000 and 7499. Each record is a four-byte id, a word, then 1 to 8 zero bytes.
// The rest of each page stays zero, so the data compresses much like a database file, and the last
// page is cut to n.
Bytes DatabaseLikeBytes(size_t n, uint32_t seed) {
    static const char* kWords[] = {"Smith", "Jones", "Berlin", "Invoice", "Paid", "Open",
                                   "Widget", "Order", "London", "Customer"};
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(n + 8192);
    uint32_t page = 0;
    while (out.size() < n) {
        size_t start = out.size();
        out.resize(start + 8192, 0);
        uint8_t* p = out.data() + start;
        std::memcpy(p, &page, 4);
        ++page;
        size_t pos = 96;
        size_t used = 2000 + rng() % 5500;
        while (pos + 40 < used) {
            uint32_t id = rng() % 100000;
            std::memcpy(p + pos, &id, 4);
            pos += 4;
            const char* word = kWords[rng() % 10];
            size_t len = std::strlen(word);
            std::memcpy(p + pos, word, len);
            pos += len + 1 + rng() % 8;
        }
    }
    out.resize(n);
    return out;
}

uint32_t Le32(const Bytes& b, size_t offset) { return setformat::LoadLe32(b.data() + offset); }

void PutLe32(Bytes& b, size_t offset, uint32_t v) { setformat::StoreLe32(b.data() + offset, v); }

// Recomputes the header checksum in place, so a test can change header fields and keep a matching
// checksum.
void FixHeaderChecksum(Bytes& stored) {
    PutLe32(stored, setformat::kChecksumOffset, SetHeaderChecksum(stored.data()));
}

// Inflates one zlib stream through a 64 KiB buffer. whole is true only when the stream ended with
// no input left over, so both truncated and trailing bytes give false, and a failed init returns
// empty.
Bytes InflateStream(const uint8_t* data, size_t size, bool* whole) {
    Bytes out;
    *whole = false;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return out;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    uint8_t buf[65536];
    int r;
    do {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        r = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    } while (r == Z_OK);
    *whole = r == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return out;
}

// Returns empty unless the body after the header is exactly one complete zlib stream.
Bytes InflateBody(const Bytes& stored) {
    bool whole = false;
    Bytes out = InflateStream(stored.data() + setformat::kHeaderSize,
                              stored.size() - setformat::kHeaderSize, &whole);
    if (!whole) out.clear();
    return out;
}

// Keeps the header of stored unchanged and replaces the body, deflating it at level 6 when
// compress is set, so tests can plant a crafted body.
Bytes WithBody(const Bytes& stored, const Bytes& body, bool compress) {
    Bytes packed = body;
    if (compress) {
        uLongf size = compressBound(body.size());
        packed.resize(size);
        compress2(packed.data(), &size, body.data(), body.size(), 6);
        packed.resize(size);
    }
    Bytes out(setformat::kHeaderSize + packed.size());
    std::memcpy(out.data(), stored.data(), setformat::kHeaderSize);
    if (!packed.empty()) std::memcpy(out.data() + setformat::kHeaderSize, packed.data(), packed.size());
    return out;
}

// Walks format-2 chunks from the end of the header, each spanning its chunk header plus the stored
// length read from it. The walk stops when too few bytes remain for a chunk header, and the last
// span is not clipped to the buffer.
std::vector<ChunkSpan> ChunkSpans(const Bytes& stored) {
    std::vector<ChunkSpan> spans;
    size_t at = setformat::kHeaderSize;
    while (at + setformat2::kChunkHeaderSize <= stored.size()) {
        size_t length = setformat2::kChunkHeaderSize +
                        Le32(stored, at + setformat2::kChunkStoredLengthOffset);
        spans.push_back({at, length});
        at += length;
    }
    return spans;
}

}  // namespace quendel::test

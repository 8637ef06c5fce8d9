#include "backupset/ChunkDeflate.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <climits>

namespace quendel {

namespace {

// Room for one chunk's output: deflate can grow incompressible data by a few bytes per stored
// block; more is added when even that is not enough.
size_t OutputRoom(size_t length) { return length + length / 8 + 1024; }

}  // namespace

struct ChunkDeflater::Isal {
    isal_zstream stream{};
    std::vector<uint8_t> levelBuffer;
};

struct ChunkDeflater::Zlib {
    z_stream stream{};
    bool started = false;
    ~Zlib() {
        if (started) deflateEnd(&stream);
    }
};

bool UsesIsal(int level) { return level >= 1 && level <= 3; }

ChunkDeflater::ChunkDeflater(int level) : level_(level) {
    if (level < 0 || level > 9) {
        error_ = "The compression level must be 0 to 9.";
        return;
    }
    if (UsesIsal(level)) {
        isal_ = std::make_unique<Isal>();
        // Level 1 with room for 32 Ki symbols rather than the default 64 Ki: its deflate
        // blocks (one Huffman code each) follow the data more closely, which makes the output
        // of order data about 0.03 % smaller at the same speed.
        size_t size = level == 1   ? ISAL_DEF_LVL1_MEDIUM
                      : level == 2 ? ISAL_DEF_LVL2_DEFAULT
                                   : ISAL_DEF_LVL3_DEFAULT;
        isal_->levelBuffer.resize(size);
        ready_ = true;
        return;
    }
    zlib_ = std::make_unique<Zlib>();
    // Raw deflate: the zlib wrapper is written once for the whole stream, not per chunk.
    if (deflateInit2(&zlib_->stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        error_ = "The compressor could not be started.";
        return;
    }
    zlib_->started = true;
    ready_ = true;
}

ChunkDeflater::~ChunkDeflater() = default;

bool ChunkDeflater::Fail(const std::string& text) {
    error_ = text;
    return false;
}

bool ChunkDeflater::Compress(const uint8_t* dictionary, size_t dictionaryLength,
                             const uint8_t* data, size_t length, bool last,
                             ByteBuffer* out) {
    if (!ready_) return Fail(error_.empty() ? "The compressor is not ready." : error_);
    if (length > UINT32_MAX / 2) return Fail("A chunk is too large to compress.");
    if (dictionaryLength > kDeflateWindow) {
        dictionary += dictionaryLength - kDeflateWindow;
        dictionaryLength = kDeflateWindow;
    }
    if (dictionary == nullptr) dictionaryLength = 0;
    return isal_ ? CompressIsal(dictionary, dictionaryLength, data, length, last, out)
                 : CompressZlib(dictionary, dictionaryLength, data, length, last, out);
}

bool ChunkDeflater::CompressIsal(const uint8_t* dictionary, size_t dictionaryLength,
                                 const uint8_t* data, size_t length, bool last,
                                 ByteBuffer* out) {
    isal_zstream& s = isal_->stream;
    isal_deflate_init(&s);
    s.level = static_cast<uint32_t>(level_);
    s.level_buf = isal_->levelBuffer.data();
    s.level_buf_size = static_cast<uint32_t>(isal_->levelBuffer.size());
    s.gzip_flag = IGZIP_DEFLATE;
    s.end_of_stream = last ? 1 : 0;
    s.flush = last ? NO_FLUSH : SYNC_FLUSH;
    if (dictionaryLength > 0 &&
        isal_deflate_set_dict(&s, const_cast<uint8_t*>(dictionary),
                              static_cast<uint32_t>(dictionaryLength)) != COMP_OK)
        return Fail("The compressor refused its dictionary.");
    s.next_in = const_cast<uint8_t*>(data);
    s.avail_in = static_cast<uint32_t>(length);
    size_t start = out->size();
    size_t used = start;
    out->resize(start + OutputRoom(length));
    for (;;) {
        s.next_out = out->data() + used;
        s.avail_out = static_cast<uint32_t>(out->size() - used);
        int result = isal_deflate(&s);
        if (result != COMP_OK) return Fail("The compressor failed.");
        used = out->size() - s.avail_out;
        // Done once every byte went in and, with room to spare, the flush (or the end of the
        // stream) was written out.
        bool done = last ? s.internal_state.state == ZSTATE_END
                         : s.avail_in == 0 && s.avail_out > 0;
        if (done) break;
        if (s.avail_out == 0) out->resize(out->size() + OutputRoom(length / 4));
    }
    out->resize(used);
    return true;
}

bool ChunkDeflater::CompressZlib(const uint8_t* dictionary, size_t dictionaryLength,
                                 const uint8_t* data, size_t length, bool last,
                                 ByteBuffer* out) {
    z_stream& s = zlib_->stream;
    if (deflateReset(&s) != Z_OK) return Fail("The compressor failed.");
    if (dictionaryLength > 0 &&
        deflateSetDictionary(&s, dictionary, static_cast<uInt>(dictionaryLength)) != Z_OK)
        return Fail("The compressor refused its dictionary.");
    s.next_in = const_cast<Bytef*>(data);
    s.avail_in = static_cast<uInt>(length);
    size_t start = out->size();
    size_t used = start;
    out->resize(start + OutputRoom(length));
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        s.next_out = out->data() + used;
        s.avail_out = static_cast<uInt>(out->size() - used);
        int result = deflate(&s, flush);
        if (result == Z_STREAM_ERROR) return Fail("The compressor failed.");
        used = out->size() - s.avail_out;
        bool done = last ? result == Z_STREAM_END : s.avail_in == 0 && s.avail_out > 0;
        if (done) break;
        if (s.avail_out == 0) out->resize(out->size() + OutputRoom(length / 4));
    }
    out->resize(used);
    return true;
}

void ZlibHeader(int level, uint8_t out[2]) {
    // FLEVEL as zlib writes it: 0 fastest, 1 fast, 2 default, 3 maximum compression.
    unsigned flevel = level <= 1 ? 0 : level <= 5 ? 1 : level == 6 ? 2 : 3;
    unsigned header = (0x78u << 8) | (flevel << 6);
    header += 31 - header % 31;
    out[0] = static_cast<uint8_t>(header >> 8);
    out[1] = static_cast<uint8_t>(header);
}

uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t length) {
    return length == 0 ? adler : isal_adler32(adler, data, length);
}

uint32_t Adler32Combine(uint32_t first, uint32_t second, uint64_t secondLength) {
    return static_cast<uint32_t>(
        adler32_combine(first, second, static_cast<z_off_t>(secondLength)));
}

}  // namespace quendel

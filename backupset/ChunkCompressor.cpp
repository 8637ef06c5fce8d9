#include "backupset/ChunkCompressor.h"

#include <isa-l/igzip_lib.h>

#include <cstring>
#include <memory>

#include "backupset/ChunkDeflate.h"

namespace quendel {

namespace {

// One deflater per worker thread and level, reused chunk after chunk.
ChunkDeflater* DeflaterFor(int level) {
    thread_local std::unique_ptr<ChunkDeflater> deflater;
    if (!deflater || deflater->Level() != level) deflater = std::make_unique<ChunkDeflater>(level);
    return deflater->Ready() ? deflater.get() : nullptr;
}

}  // namespace

bool DeflateChunk(const uint8_t* data, size_t count, int level, ByteBuffer* out) {
    if (count == 0 || count > 0xFFFFFFFFu) return false;
    ChunkDeflater* deflater = DeflaterFor(level);
    if (deflater == nullptr) return false;
    // A whole zlib stream: header, the chunk's deflate data with no dictionary, ended with a
    // final block, and the Adler-32 of the chunk.
    const size_t start = out->size();
    out->resize(start + 2);
    ZlibHeader(level, out->data() + start);
    if (!deflater->Compress(nullptr, 0, data, count, true, out)) {
        out->resize(start);
        return false;
    }
    uint32_t adler = Adler32(1, data, count);
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(adler >> shift));
    // Anything not smaller than the input is stored instead.
    if (out->size() - start >= count) {
        out->resize(start);
        return false;
    }
    return true;
}

bool InflateChunk(const uint8_t* data, size_t count, uint8_t* out, size_t plainLength) {
    if (count > 0xFFFFFFFFu || plainLength > 0xFFFFFFFFu) return false;
    // ISA-L reads the zlib wrapper itself and checks the Adler-32 against the data.
    auto state = std::make_unique<inflate_state>();
    isal_inflate_init(state.get());
    state->crc_flag = ISAL_ZLIB;
    state->next_in = const_cast<uint8_t*>(data);
    state->avail_in = static_cast<uint32_t>(count);
    // One spare byte tells a stream that gives more than it should.
    uint8_t extra = 0;
    state->next_out = plainLength > 0 ? out : &extra;
    state->avail_out = static_cast<uint32_t>(plainLength > 0 ? plainLength : 1);
    int result = isal_inflate(state.get());
    if (result != ISAL_DECOMP_OK || state->block_state != ISAL_BLOCK_FINISH) return false;
    if (state->total_out != plainLength) return false;
    // Nothing may follow the stream, not even bytes read ahead into the bit buffer.
    return state->avail_in == 0 && state->read_in_length < 8;
}

}  // namespace quendel

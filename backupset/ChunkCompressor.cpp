#include "backupset/ChunkCompressor.h"

#include <isa-l/igzip_lib.h>
#include <zstd.h>

#include <cstring>
#include <memory>

#include "backupset/ChunkDeflate.h"
#include "backupset/SetFormat2.h"

namespace quendel {

namespace {

// One deflater per worker thread and level, reused chunk after chunk.
ChunkDeflater* DeflaterFor(int level) {
    thread_local std::unique_ptr<ChunkDeflater> deflater;
    if (!deflater || deflater->Level() != level) deflater = std::make_unique<ChunkDeflater>(level);
    return deflater->Ready() ? deflater.get() : nullptr;
}

struct ZstdFree {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// One compression and one decompression context per worker thread, reused chunk after chunk
// (each call starts the frame afresh, so a chunk's bytes depend on the chunk alone).
ZSTD_CCtx* ZstdCompressor() {
    thread_local std::unique_ptr<ZSTD_CCtx, ZstdFree> context(ZSTD_createCCtx());
    return context.get();
}

ZSTD_DCtx* ZstdDecompressor() {
    thread_local std::unique_ptr<ZSTD_DCtx, ZstdFree> context(ZSTD_createDCtx());
    return context.get();
}

bool ZstdChunk(const uint8_t* data, size_t count, int level, ByteBuffer* out) {
    if (count == 0 || count > 0xFFFFFFFFu) return false;
    ZSTD_CCtx* context = ZstdCompressor();
    if (context == nullptr) return false;
    // The frame header names the content size (ZSTD_compress2 knows it from count); the frame
    // ends with its checksum (XXH64), as a zlib stream ends with its Adler-32.
    ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters);
    if (ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1)))
        return false;
    const size_t start = out->size();
    const size_t bound = ZSTD_compressBound(count);
    out->resize(start + bound);
    const size_t written = ZSTD_compress2(context, out->data() + start, bound, data, count);
    // Anything not smaller than the input is stored instead.
    if (ZSTD_isError(written) || written >= count) {
        out->resize(start);
        return false;
    }
    out->resize(start + written);
    return true;
}

bool UnzstdChunk(const uint8_t* data, size_t count, uint8_t* out, size_t plainLength) {
    // Exactly one frame, nothing after it, that says it holds exactly the chunk's plain length.
    if (ZSTD_findFrameCompressedSize(data, count) != count) return false;
    if (ZSTD_getFrameContentSize(data, count) != static_cast<unsigned long long>(plainLength))
        return false;
    ZSTD_DCtx* context = ZstdDecompressor();
    if (context == nullptr) return false;
    uint8_t spare = 0;
    const size_t made = ZSTD_decompressDCtx(context, plainLength > 0 ? out : &spare, plainLength,
                                            data, count);
    return !ZSTD_isError(made) && made == plainLength;
}

}  // namespace

const char* CodecName(uint32_t codec) {
    switch (codec) {
        case setformat2::kCodecStored: return "none";
        case setformat2::kCodecZlib: return "zlib";
        case setformat2::kCodecZstd: return "zstd";
        default: return "unknown";
    }
}

bool CodecByName(const std::string& name, uint32_t* codec) {
    if (name == "zlib") *codec = setformat2::kCodecZlib;
    else if (name == "zstd") *codec = setformat2::kCodecZstd;
    else return false;
    return true;
}

bool KnownCodec(uint32_t codec) {
    return codec == setformat2::kCodecZlib || codec == setformat2::kCodecZstd;
}

int MinCodecLevel(uint32_t codec) { return codec == setformat2::kCodecZstd ? 1 : 0; }
int MaxCodecLevel(uint32_t codec) { return codec == setformat2::kCodecZstd ? 19 : 9; }

bool CompressChunk(uint32_t codec, const uint8_t* data, size_t count, int level, ByteBuffer* out) {
    if (!KnownCodec(codec) || level < MinCodecLevel(codec) || level > MaxCodecLevel(codec))
        return false;
    return codec == setformat2::kCodecZstd ? ZstdChunk(data, count, level, out)
                                            : DeflateChunk(data, count, level, out);
}

bool DecompressChunk(uint32_t codec, const uint8_t* data, size_t count, uint8_t* out,
                     size_t plainLength) {
    if (count > 0xFFFFFFFFu || plainLength > 0xFFFFFFFFu) return false;
    switch (codec) {
        case setformat2::kCodecZlib: return InflateChunk(data, count, out, plainLength);
        case setformat2::kCodecZstd: return UnzstdChunk(data, count, out, plainLength);
        default: return false;
    }
}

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

#include "backupset/ChunkCompressor.h"

#include <zlib.h>

namespace quendel {

bool DeflateChunk(const uint8_t* data, size_t count, int level, std::vector<uint8_t>* out) {
    if (count == 0 || count > 0xFFFFFFFFu) return false;
    z_stream stream{};
    if (deflateInit(&stream, level) != Z_OK) return false;
    // Anything not smaller than the input is stored instead, so the output never needs more.
    out->resize(count);
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(count);
    stream.next_out = out->data();
    stream.avail_out = static_cast<uInt>(out->size());
    int result = deflate(&stream, Z_FINISH);
    size_t produced = out->size() - stream.avail_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END) return false;  // did not fit: the chunk does not shrink
    out->resize(produced);
    return produced < count;
}

bool InflateChunk(const uint8_t* data, size_t count, uint8_t* out, size_t plainLength) {
    if (count > 0xFFFFFFFFu || plainLength > 0xFFFFFFFFu) return false;
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return false;
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(count);
    // One spare byte tells a stream that gives more than it should.
    uint8_t spare = 0;
    stream.next_out = plainLength > 0 ? out : &spare;
    stream.avail_out = static_cast<uInt>(plainLength > 0 ? plainLength : 1);
    int result = inflate(&stream, Z_FINISH);
    bool complete = result == Z_STREAM_END && stream.avail_in == 0 &&
                    stream.total_out == plainLength;
    inflateEnd(&stream);
    return complete;
}

}  // namespace quendel

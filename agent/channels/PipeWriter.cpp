#include "agent/channels/PipeWriter.h"

#include "core/Io.h"

namespace quendel::agent {

PipeWriter::PipeWriter(int fd)
    : fd_(fd),
      ring_(RingWriter::Options(kBufferSize, kBuffers),
            [this](const RingWriter::Piece& p) { return Put(p); }) {}

PipeWriter::~PipeWriter() { ring_.Finish(); }

void PipeWriter::Write(const uint8_t* data, size_t count) { ring_.Write(data, count); }

bool PipeWriter::Finish() {
    ring_.Submit();
    return ring_.Drain();
}

bool PipeWriter::Put(const RingWriter::Piece& piece) {
    size_t done = 0;
    const bool ok = WriteAll(fd_, piece.data, piece.size, &done);
    written_ += done;
    return ok;
}

}  // namespace quendel::agent

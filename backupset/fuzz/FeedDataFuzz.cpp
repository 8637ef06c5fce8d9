// libFuzzer target for the set reader. Input: a mode byte, a piece-size byte, then the stored
// set. Mode bits: 1 re-seal the header checksum after mutation (so header fields reach the
// reader), 2 also put the digest of "pw" in place (so the cipher paths run), 4 answer one wrong
// password first, 8 a sink that refuses after a while.
// Build: -DCMAKE_CXX_COMPILER=clang++ -DQUENDEL_FUZZ=ON; run: bkset_fuzz CORPUS_DIR
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "backupset/MyMedia.h"
#include "backupset/SetFormat.h"
#include "backupset/SetHeader.h"
#include "core/Md5.h"

namespace {

using namespace quendel;
using namespace quendel::setformat;

struct State {
    uint8_t mode = 0;
    int questions = 0;
    size_t delivered = 0;
    size_t limit = 0;
    uint8_t checksum = 0;
    std::vector<uint8_t> raw;  // what the sink got, kept only for short inputs
};

class Sink final : public ByteSink {
public:
    explicit Sink(State* state) : s_(state) {}
    Status Append(const uint8_t* data, size_t count) override {
        if ((s_->mode & 8) && s_->delivered + count > s_->limit) return Status::Error("");
        // Touch every byte so that a read past a buffer shows.
        for (size_t i = 0; i < count; ++i) s_->checksum ^= data[i];
        if (s_->raw.size() < 1 << 20) s_->raw.insert(s_->raw.end(), data, data + count);
        s_->delivered += count;
        return Status::Ok();
    }
    Status Finish() override { return Status::Ok(); }
    void Abort() override {}

private:
    State* s_;
};

bool Password(char* password, size_t capacity, void* user) {
    auto* s = static_cast<State*>(user);
    ++s->questions;
    const char* answer = (s->mode & 4) && s->questions == 1 ? "wrong" : "pw";
    std::strncpy(password, answer, capacity - 1);
    return true;
}

void Message(const char*, void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    State state;
    state.mode = data[0];
    uint8_t pieceSeed = data[1];
    state.limit = size_t(pieceSeed) * 997;
    std::vector<uint8_t> set(data + 2, data + size);
    if ((state.mode & 1) && set.size() >= kHeaderSize) {
        if ((state.mode & 2) && LoadLe32(set.data() + kEncryptOffset) == 1) {
            std::string digest = Md5Hex("pw");
            std::memcpy(set.data() + kDigestOffset, digest.c_str(), digest.size() + 1);
        }
        StoreLe32(set.data() + kChecksumOffset, SetHeaderChecksum(set.data()));
    }

    Sink sink(&state);
    MyMedia media;
    media.BeginRead(Password, Message, &sink, &state);
    size_t offset = 0;
    uint32_t rng = pieceSeed * 2654435761u + 1;
    int64_t result = 0;
    while (offset < set.size()) {
        rng = rng * 1103515245u + 12345u;
        size_t piece = 1 + (rng >> 8) % (pieceSeed & 1 ? 70000 : 5000);
        piece = std::min(piece, set.size() - offset);
        result = media.FeedData(set.data() + offset, piece, false);
        offset += piece;
        if (result < 0) break;
    }
    if (result >= 0) result = media.FeedData(nullptr, 0, true);
    if (result >= 0 && media.RawMode() && !(state.mode & 8)) {
        // Raw mode hands over the input unchanged.
        if (state.raw != set) __builtin_trap();
    }
    if (result >= 0 && !media.RawMode() && !media.Finished()) __builtin_trap();
    return 0;
}

#pragma once
// The stand-in's client protocol: frames of a 4-byte big-endian length and a payload whose first
// byte is the message kind. Shared by the client library and the server.
//
//   client -> server  'L' login: u8 integrated, str user, str password, str database
//                     'Q' statement: str text
//   server -> client  'O' login accepted: str server name
//                     'R' result: u32 columns, str name..., u32 rows, per value u8 null + str
//                     'E' error: u32 count, per message i32 number + str text
// str = u32 length + bytes. A frame is at most kMaxFrame bytes; longer statements are refused.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quendel::sql {

constexpr uint32_t kMaxFrame = 256u << 20;      // results
constexpr uint32_t kMaxRequestFrame = 4u << 20;  // what the server accepts from a client
constexpr size_t kMaxStatementLength = 1u << 20;

// Serialisation helpers.
class WireWriter {
public:
    void U8(uint8_t v) { data_.push_back(static_cast<char>(v)); }
    void U32(uint32_t v);
    void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
    void Str(const std::string& s);
    const std::string& data() const { return data_; }

private:
    std::string data_;
};

class WireReader {
public:
    explicit WireReader(const std::string& data) : data_(data) {}
    bool U8(uint8_t* v);
    bool U32(uint32_t* v);
    bool I32(int32_t* v);
    bool Str(std::string* s);
    bool AtEnd() const { return pos_ == data_.size(); }

private:
    const std::string& data_;
    size_t pos_ = 0;
};

// Blocking frame I/O on a socket. ReadFrame fails on a frame above maxFrame (the payload is not
// read; the caller drops the connection). timeoutMs < 0 waits without limit.
bool WriteFrame(int fd, const std::string& payload);
bool ReadFrame(int fd, std::string* payload, uint32_t maxFrame = kMaxFrame, int timeoutMs = -1);
// Like ReadFrame, but tells a frame above maxFrame apart: its length goes to *length and its payload
// is left unread (DiscardBytes skips it).
enum class FrameStatus { Ok, TooLarge, Closed };
FrameStatus ReadFrameEx(int fd, std::string* payload, uint32_t maxFrame, int timeoutMs,
                        uint32_t* length);
bool DiscardBytes(int fd, uint64_t n);

}  // namespace quendel::sql

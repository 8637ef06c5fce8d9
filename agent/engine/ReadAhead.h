#pragma once
// Reads a backup set on a thread of its own, a few pieces ahead of the restore engine, so that
// reading the file or the transfer's round trips with the storage server overlap with inflating,
// deciphering and feeding the data.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quendel::s3 {
class S3Reader;
}

namespace quendel::agent {

class StorageClient;

class ReadAhead {
public:
    enum Result { kPiece, kEnd, kBroken };
    // Fills the buffer with the next piece (kPiece), or says the data is over (kEnd) or broke
    // off (kBroken). Runs on the read-ahead thread.
    using Fetch = std::function<Result(std::vector<uint8_t>* buffer)>;

    explicit ReadAhead(Fetch fetch);
    // Stops after the piece under way.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next piece (kPiece, *piece filled), the end (kEnd) or a failure (kBroken). Once kEnd
    // or kBroken came, the fetch function is no longer called.
    Result Next(std::vector<uint8_t>* piece);

    // An opened download of the storage client, piece by piece.
    static Fetch Download(StorageClient* storage);
    // A file descriptor read in pieces of up to 1 MiB.
    static Fetch File(int fd);
    // An opened object in S3 storage, in ranged requests.
    static Fetch S3(s3::S3Reader* reader);

private:
    static constexpr size_t kAhead = 8;

    void Run();

    Fetch fetch_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<uint8_t>> pieces_;
    std::vector<std::vector<uint8_t>> spare_;
    bool done_ = false;
    Result last_ = kEnd;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace quendel::agent

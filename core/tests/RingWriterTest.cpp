#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/RingWriter.h"
#include "core/tests/Pattern.h"

using namespace quendel;
using quendel::test::Pattern;

namespace {

// Keeps what the sink got at the offsets of the stream, and what the inspect stage saw in order.
struct Collector {
    std::mutex mutex;
    std::vector<uint8_t> written;
    std::vector<uint8_t> inspected;
    uint64_t sinkCalls = 0;

    void Put(const RingWriter::Piece& piece) {
        std::lock_guard<std::mutex> lock(mutex);
        ++sinkCalls;
        const size_t end = piece.offset + piece.size + piece.externalSize;
        if (written.size() < end) written.resize(end);
        std::memcpy(written.data() + piece.offset, piece.data, piece.size);
        if (piece.external) {
            std::memcpy(written.data() + piece.offset + piece.size, piece.external,
                        piece.externalSize);
        }
    }
    void Look(const RingWriter::Piece& piece) {
        EXPECT_EQ(piece.offset, inspected.size());  // in stream order, nothing left out
        inspected.insert(inspected.end(), piece.data, piece.data + piece.size);
        if (piece.external) {
            inspected.insert(inspected.end(), piece.external, piece.external + piece.externalSize);
        }
    }
};

}  // namespace

// Every way of giving bytes (copies, room filled in place, caller memory handed over), with one
// writer, with two writing at once into aligned buffers, and with an inspect stage: the sink
// gets every byte once at its offset, the inspect stage sees them all in order.
TEST(RingWriter, EveryByteArrivesOnceAtItsOffset) {
    struct Case {
        const char* name;
        size_t alignment;
        int writers;
        bool inspect;
    };
    const Case cases[] = {
        {"one writer", 0, 1, false},
        {"two writers, aligned buffers", 4096, 2, false},
        {"inspected", 0, 1, true},
        {"inspected, two writers", 64, 2, true},
    };
    const std::vector<uint8_t> data = Pattern(3 << 20, 11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Collector collector;
        RingWriter::Options options;
        options.bufferBytes = 64 << 10;
        options.buffers = 3;
        options.alignment = c.alignment;
        options.writers = c.writers;
        if (c.inspect) options.inspect = [&](const RingWriter::Piece& p) { collector.Look(p); };
        uint64_t queuedTo = 0;
        options.beforeQueue = [&](uint64_t end) {
            EXPECT_GT(end, queuedTo);
            queuedTo = end;
        };
        RingWriter ring(options, [&](const RingWriter::Piece& p) {
            if (c.alignment > 0) {
                EXPECT_EQ(reinterpret_cast<uintptr_t>(p.data) % c.alignment, 0u);
            }
            collector.Put(p);
            return true;
        });
        ASSERT_TRUE(ring.Ready());
        std::mt19937 random(5);
        size_t at = 0;
        while (at < data.size()) {
            const size_t piece = std::min<size_t>(data.size() - at, 1 + random() % (100 << 10));
            switch (random() % 4) {
                case 0:
                case 1:
                    ASSERT_TRUE(ring.Write(data.data() + at, piece));
                    break;
                case 2: {
                    const size_t room = std::min<size_t>(piece, options.bufferBytes);
                    std::memcpy(ring.Reserve(room), data.data() + at, room);
                    ring.Commit(room);
                    at += room;
                    continue;
                }
                default:
                    ring.SubmitWith(data.data() + at, piece);
                    break;
            }
            at += piece;
            EXPECT_EQ(ring.Given(), at);
        }
        ASSERT_TRUE(ring.Drain());
        ASSERT_TRUE(ring.Finish());
        EXPECT_EQ(queuedTo, data.size());
        EXPECT_TRUE(collector.written == data);
        EXPECT_TRUE(collector.inspected == (c.inspect ? data : std::vector<uint8_t>()));
    }
}

// Bytes taken back out of the buffer being filled are not written; the rest is.
TEST(RingWriter, TakesBackTheTailOfTheBufferBeingFilled) {
    Collector collector;
    RingWriter::Options options;
    options.bufferBytes = 4096;
    options.buffers = 2;
    RingWriter ring(options, [&](const RingWriter::Piece& p) {
        collector.Put(p);
        return true;
    });
    const std::vector<uint8_t> data = Pattern(10000, 3);
    ASSERT_TRUE(ring.Write(data.data(), data.size()));
    EXPECT_EQ(ring.Pending(), 10000u - 8192u);
    uint8_t tail[100];
    ring.TakeBack(tail, sizeof tail);
    EXPECT_EQ(0, std::memcmp(tail, data.data() + data.size() - sizeof tail, sizeof tail));
    EXPECT_EQ(ring.Given(), data.size() - sizeof tail);
    ASSERT_TRUE(ring.Finish());
    EXPECT_TRUE(collector.written ==
                std::vector<uint8_t>(data.begin(), data.end() - sizeof tail));
}

// After a failed write the sink is not called again, what follows is dropped, and every call
// that reports says so; the producer never waits for a buffer that would not come.
TEST(RingWriter, AFailedWriteIsFinal) {
    for (const bool inspect : {false, true}) {
        SCOPED_TRACE(inspect ? "inspected" : "not inspected");
        Collector collector;
        RingWriter::Options options;
        options.bufferBytes = 1000;
        options.buffers = 2;
        if (inspect) options.inspect = [&](const RingWriter::Piece& p) { collector.Look(p); };
        int calls = 0;
        RingWriter ring(options, [&](const RingWriter::Piece& p) {
            ++calls;
            if (p.offset >= 3000) return false;
            collector.Put(p);
            return true;
        });
        const std::vector<uint8_t> data = Pattern(1000, 9);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(ring.Write(data.data(), data.size()));
        ring.Write(data.data(), data.size());  // fails now or later
        EXPECT_FALSE(ring.Drain());
        EXPECT_TRUE(ring.Failed());
        for (int i = 0; i < 20; ++i) EXPECT_FALSE(ring.Write(data.data(), data.size()));
        uint8_t external[10] = {};
        ring.SubmitWith(external, sizeof external);
        std::memcpy(ring.Reserve(10), external, 10);
        ring.Commit(10);
        EXPECT_FALSE(ring.Finish());
        EXPECT_EQ(calls, 4);
        EXPECT_EQ(collector.written.size(), 3000u);
    }
}

// Cancel drops what is being filled; a ring destroyed with pieces queued ends its threads.
TEST(RingWriter, CancelDropsWhatIsNotWritten) {
    Collector collector;
    RingWriter::Options options;
    options.bufferBytes = 1000;
    const std::vector<uint8_t> data = Pattern(1500, 2);
    {
        RingWriter ring(options, [&](const RingWriter::Piece& p) {
            collector.Put(p);
            return true;
        });
        ASSERT_TRUE(ring.Write(data.data(), data.size()));
        ASSERT_TRUE(ring.Drain());
        ring.Cancel();
        EXPECT_FALSE(ring.Failed());
    }
    EXPECT_TRUE(collector.written == std::vector<uint8_t>(data.begin(), data.begin() + 1000));
    {
        RingWriter ring(options, [&](const RingWriter::Piece& p) {
            collector.Put(p);
            return true;
        });
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(ring.Write(data.data(), data.size()));
    }
    EXPECT_LE(collector.written.size(), 15000u);
}

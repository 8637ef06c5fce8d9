// The framing and the log-in encoding, against a scripted peer on the other end of a socket pair.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "depot/wire/Digest.h"
#include "depot/wire/FrameStream.h"
#include "testsupport/TempDir.h"
#include "testsupport/ThreadState.h"

using quendel::EncodeDigest;
using quendel::FrameStream;

namespace {

struct Pair {
    Pair() {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        stream = std::make_unique<FrameStream>(fds[0], 5);
        peer = fds[1];
    }
    ~Pair() {
        if (peer >= 0) close(peer);
    }
    void Raw(const std::string& bytes) { ASSERT_EQ(write(peer, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    void Word(int32_t value) {
        uint32_t w = htonl(static_cast<uint32_t>(value));
        Raw(std::string(reinterpret_cast<char*>(&w), 4));
    }
    std::string ReadPeer(size_t n) {
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
            ssize_t r = read(peer, &out[got], n - got);
            if (r <= 0) break;
            got += size_t(r);
        }
        out.resize(got);
        return out;
    }
    void ClosePeer() {
        close(peer);
        peer = -1;
    }
    std::unique_ptr<FrameStream> stream;
    int peer = -1;
};

std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

}  // namespace

TEST(EncodeDigest, GivesTheDesignedTexts) {
    EXPECT_EQ(EncodeDigest(reinterpret_cast<const uint8_t*>("abc"), 3), "YWJj");
    EXPECT_EQ(EncodeDigest(reinterpret_cast<const uint8_t*>("ab"), 2), "YWC");
    const uint8_t bytes[] = {0x12, 0x34, 0xAB, 0xCD};
    EXPECT_EQ(EncodeDigest(bytes, 4), "Ej+rzB");
    EXPECT_EQ(EncodeDigest(nullptr, 0), "");
    // A 16-byte digest gives 22 characters.
    EXPECT_EQ(quendel::ChallengeResponse("key", "<1.2@host>").size(), 22u);
}

TEST(EncodeDigest, ResponseIsHmacOfTheHexKey) {
    // RFC 2104 test case 2: HMAC-MD5("Jefe", "what do ya want for nothing?").
    std::string r = quendel::ChallengeResponse("Jefe", "what do ya want for nothing?");
    const uint8_t mac[] = {0x75, 0x0c, 0x78, 0x3e, 0x6a, 0xb0, 0xb5, 0x03,
                           0xea, 0xa8, 0x6e, 0x31, 0x0a, 0x5d, 0xb7, 0x38};
    EXPECT_EQ(r, EncodeDigest(mac, 16));
}

TEST(EncodeDigest, ChallengeLooksLikeTheDesignedText) {
    std::string c = quendel::MakeChallenge();
    ASSERT_GE(c.size(), 5u);
    EXPECT_EQ(c.front(), '<');
    EXPECT_EQ(c.back(), '>');
    EXPECT_NE(c.find('@'), std::string::npos);
    EXPECT_EQ(c.find(' '), std::string::npos);
    // Never the same twice, not even within one second of one process.
    std::set<std::string> seen{c};
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(quendel::MakeChallenge()).second);
}

TEST(FrameStream, ReceivesDataFramesAndSignals) {
    Pair p;
    // empty frame
    p.Word(0);
    EXPECT_EQ(p.stream->ReceiveFrame(), 0);
    EXPECT_STREQ(p.stream->Text(), "");
    // 50 bytes then 5 bytes: the buffer is cleared in between
    p.Word(50);
    p.Raw(std::string(50, 'x'));
    EXPECT_EQ(p.stream->ReceiveFrame(), 50);
    p.Word(5);
    p.Raw("hello");
    EXPECT_EQ(p.stream->ReceiveFrame(), 5);
    EXPECT_STREQ(p.stream->Text(), "hello");
    EXPECT_EQ(p.stream->Data()[5], 0);
    EXPECT_EQ(p.stream->Data()[6], 0);
    // a signal keeps the buffer and sets the last length
    p.Word(-1);
    EXPECT_EQ(p.stream->ReceiveFrame(), -1);
    EXPECT_EQ(p.stream->LastLength(), -1);
    EXPECT_STREQ(p.stream->Text(), "hello");
    p.Word(-7);
    EXPECT_EQ(p.stream->ReceiveFrame(), -1);
    EXPECT_EQ(p.stream->LastLength(), -7);
    // a zero byte inside the payload ends the text
    p.Word(3);
    p.Raw(std::string("a\0b", 3));
    EXPECT_EQ(p.stream->ReceiveFrame(), 3);
    EXPECT_STREQ(p.stream->Text(), "a");
    // the largest payload passes
    p.Word(102400);
    std::thread feeder([&] { p.Raw(std::string(102400, 'z')); });
    EXPECT_EQ(p.stream->ReceiveFrame(), 102400);
    feeder.join();
    EXPECT_EQ(p.stream->LastLength(), 102400);
}

TEST(FrameStream, RefusesOversizedLengthWithoutReadingIt) {
    Pair p;
    p.Word(102401);
    p.Word(4);
    p.Raw("next");
    EXPECT_EQ(p.stream->ReceiveFrame(), -3);
    EXPECT_EQ(p.stream->LastLength(), -3);
    // The payload was not read: the next length word is still there.
    EXPECT_EQ(p.stream->ReceiveFrame(), 4);
    EXPECT_STREQ(p.stream->Text(), "next");
    p.Word(0x7fffffff);
    EXPECT_EQ(p.stream->ReceiveFrame(), -3);
}

TEST(FrameStream, PeerClosingGivesTheDesignedResults) {
    {
        Pair p;  // nothing at all: the length word fails
        p.ClosePeer();
        EXPECT_EQ(p.stream->ReceiveFrame(), -2);
    }
    {
        Pair p;  // two bytes of the length word
        p.Raw(Bytes({0, 0}));
        p.ClosePeer();
        EXPECT_EQ(p.stream->ReceiveFrame(), -3);
    }
    {
        Pair p;  // closing mid-payload
        p.Word(100);
        p.Raw(std::string(40, 'q'));
        p.ClosePeer();
        EXPECT_EQ(p.stream->ReceiveFrame(), -3);
        EXPECT_EQ(p.stream->LastLength(), -3);
    }
    {
        Pair p;  // writes to a closed peer fail
        p.ClosePeer();
        std::string big(300000, 'w');
        int r = 0;
        for (int i = 0; i < 5 && r >= 0; ++i) r = p.stream->SendFrame(big.data(), int(big.size()) / 3);
        EXPECT_EQ(r, -3);
    }
}

TEST(FrameStream, ReadSomeReturnsAPartialCountWhenTheWaitBringsNothing) {
    Pair p;
    p.Raw("abc");
    char buf[10];
    // Three bytes come, then the peer goes quiet: once the reader waits for more, the peer goes
    // and the wait ends with the partial count.
    const pid_t reader = gettid();
    std::thread closer([&] {
        EXPECT_TRUE(quendel::test::WaitUntil([&] {
            quendel::test::BlockedCall call;
            return quendel::test::BlockedCallOf(reader, &call) && call.number == SYS_poll;
        })) << "the reader never waited";
        p.ClosePeer();
    });
    EXPECT_EQ(p.stream->ReadSome(buf, 10), 3);
    closer.join();
    EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST(FrameStream, SendsTheDesignedBytes) {
    Pair p;
    EXPECT_EQ(p.stream->SendReply(true, "done"), 5);
    EXPECT_EQ(p.ReadPeer(9), Bytes({0, 0, 0, 5}) + "1done");
    EXPECT_EQ(p.stream->SendReply(false, "old file , don't send"), 22);
    EXPECT_EQ(p.ReadPeer(26), Bytes({0, 0, 0, 22}) + "0old file , don't send");
    EXPECT_EQ(p.stream->SendFrame(nullptr, 0), 0);
    EXPECT_EQ(p.ReadPeer(4), Bytes({0, 0, 0, 0}));
    p.stream->SendSignal(-1);
    EXPECT_EQ(p.ReadPeer(4), Bytes({0xff, 0xff, 0xff, 0xff}));
    EXPECT_EQ(p.stream->SendText("auth cram-md5 %s\n", "<1.2@h>"), 22);
    EXPECT_EQ(p.ReadPeer(26), Bytes({0, 0, 0, 22}) + "auth cram-md5 <1.2@h>\n");
    // Over-long texts are cut at 2047 characters.
    EXPECT_EQ(p.stream->SendText("%s", std::string(3000, 'a').c_str()), 2047);
}

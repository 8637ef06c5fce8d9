// The S3 client against real S3 servers: s3rver (started per test), and the Ceph gateway when
// the test run started one (QUENDEL_S3_SERVER=ceph).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "s3/S3Client.h"
#include "s3/S3Location.h"
#include "s3/S3Upload.h"
#include "s3/S3UploadRecord.h"
#include "s3/S3Xml.h"
#include "testsupport/S3Server.h"
#include "testsupport/TempDir.h"
#include "testsupport/ThreadState.h"

namespace quendel::s3 {
namespace {

using test::S3Endpoint;
using test::S3rverProcess;
using test::TempDir;

std::vector<uint8_t> RandomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

bool UseCeph() {
    const char* server = std::getenv("QUENDEL_S3_SERVER");
    return server != nullptr && std::string(server) == "ceph";
}

class S3ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (UseCeph()) {
            if (!test::CephGatewayEndpoint(&endpoint_)) GTEST_SKIP() << "no Ceph gateway";
        } else {
            if (!S3rverProcess::Available()) GTEST_SKIP() << "s3rver is not installed";
            server_ = std::make_unique<S3rverProcess>(dir_.Sub("s3"), "backups");
            ASSERT_TRUE(server_->Start());
            endpoint_ = server_->Endpoint();
        }
        // Each test works below a prefix of its own (the Ceph gateway is shared by the run).
        prefix_ = std::string("client/") +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
        settings_.endpoint = endpoint_.endpoint;
        settings_.accessKey = endpoint_.accessKey;
        settings_.secretKey = endpoint_.secretKey;
        settings_.backoffMs = 100;
    }

    // Uploads begun and left neither completed nor aborted.
    int PendingUploads() {
        if (server_) return server_->PendingUploads();
        S3Client client(settings_);
        std::vector<S3PendingUpload> uploads;
        EXPECT_TRUE(client.ListUploads(endpoint_.bucket, prefix_, &uploads)) << client.LastError();
        return static_cast<int>(uploads.size());
    }

    std::vector<S3Object> Objects() {
        S3Client client(settings_);
        std::vector<S3Object> objects;
        EXPECT_TRUE(client.List(endpoint_.bucket, prefix_, &objects)) << client.LastError();
        return objects;
    }

    std::vector<uint8_t> ReadBack(const std::string& key, size_t piece) {
        S3Settings s = settings_;
        s.readPiece = piece;
        S3Reader reader(s, endpoint_.bucket, key);
        std::vector<uint8_t> all;
        EXPECT_TRUE(reader.Open()) << reader.LastError();
        std::vector<uint8_t> chunk;
        int r;
        while ((r = reader.Read(&chunk)) == 1) all.insert(all.end(), chunk.begin(), chunk.end());
        EXPECT_EQ(r, 0) << reader.LastError();
        return all;
    }

    TempDir dir_{"s3client"};
    std::unique_ptr<S3rverProcess> server_;
    S3Endpoint endpoint_;
    S3Settings settings_;
    std::string prefix_;
};

TEST(S3LocationTest, ParsesAndRefuses) {
    struct Case {
        const char* url;
        bool ok;
        const char* bucket;
        const char* key;
    } cases[] = {
        {"s3://backups/sql/", true, "backups", "sql/"},
        {"S3://backups", true, "backups", ""},
        {"s3://backups//a/b.bk", true, "backups", "a/b.bk"},
        {"s3:///x/", false, "", ""},
        {"s3://Upper/x/", false, "", ""},
        {"s3://ab/x/", false, "", ""},
        {"/var/backups/", false, "", ""},
    };
    for (const Case& c : cases) {
        S3Location location;
        Status parsed = ParseS3Url(c.url, &location);
        const std::string& error = parsed.message();
        EXPECT_EQ(parsed.ok(), c.ok) << c.url;
        if (c.ok) {
            EXPECT_EQ(location.bucket, c.bucket) << c.url;
            EXPECT_EQ(location.key, c.key) << c.url;
        } else {
            EXPECT_FALSE(error.empty()) << c.url;
        }
    }
}

// S3's replies as servers write them, and as they may arrive: entities and character references
// in keys, CDATA, a default namespace or a prefix, error bodies; a cut-off or foreign document is
// refused with the reason rather than read in part.
TEST(S3XmlTest, TrickyRepliesAreReadWholeOrRefusedWithAReason) {
    const std::string ns = "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";
    const struct {
        const char* name;
        std::string xml;
        const char* error;  // a part of the refusal; nullptr when the reply is read
        std::vector<std::string> keys;
        std::vector<uint64_t> sizes;
        bool truncated;
        const char* token;
    } listings[] = {
        {"namespace and entities",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult " + ns +
             "><Name>b</Name><IsTruncated>false</IsTruncated>"
             "<Contents><Key>sql/[a&amp;b]_[full]_&lt;1&gt;.bk</Key><Size>10</Size>"
             "<LastModified>2026-01-02T03:04:05.000Z</LastModified><ETag>&quot;e1&quot;</ETag></Contents>"
             "<Contents><Key>sql/caf&#233; &#x26; co.bk</Key><Size>0</Size></Contents>"
             "</ListBucketResult>",
         nullptr, {"sql/[a&b]_[full]_<1>.bk", "sql/caf\xc3\xa9 & co.bk"}, {10, 0}, false, ""},
        {"CDATA and a prefix",
         "<s3:ListBucketResult xmlns:s3=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
         "<s3:IsTruncated>true</s3:IsTruncated><s3:NextContinuationToken>t&amp;1</s3:NextContinuationToken>"
         "<s3:Contents><s3:Key><![CDATA[x/<Key>]]></s3:Key><s3:Size> 7 </s3:Size></s3:Contents>"
         "</s3:ListBucketResult>",
         nullptr, {"x/<Key>"}, {7}, true, "t&1"},
        {"a key that looks like markup",
         "<ListBucketResult><Contents><Key>a&lt;/Key&gt;&lt;Key&gt;b</Key><Size>1</Size></Contents>"
         "</ListBucketResult>",
         nullptr, {"a</Key><Key>b"}, {1}, false, ""},
        {"blanks kept in a key",
         "<ListBucketResult><Contents><Key> two  blanks </Key><Size>1</Size></Contents></ListBucketResult>",
         nullptr, {" two  blanks "}, {1}, false, ""},
        {"empty listing", "<ListBucketResult " + ns + "/>", nullptr, {}, {}, false, ""},
        {"cut off",
         "<ListBucketResult><Contents><Key>a.bk</Key><Size>1</Size></Contents><Contents><Key>b.",
         "not valid XML: ", {}, {}, false, ""},
        {"no XML at all", "Service Unavailable", "not valid XML: ", {}, {}, false, ""},
        {"empty body", "", "not valid XML: ", {}, {}, false, ""},
        {"another document", "<ListAllMyBucketsResult/>",
         "S3 answered <ListAllMyBucketsResult> where a listing of objects (<ListBucketResult>)", {}, {},
         false, ""},
        {"a size that is no number",
         "<ListBucketResult><Contents><Key>a.bk</Key><Size>12kB</Size></Contents></ListBucketResult>",
         "with the size \"12kB\"", {}, {}, false, ""},
        {"a key missing", "<ListBucketResult><Contents><Size>1</Size></Contents></ListBucketResult>",
         "without a key", {}, {}, false, ""},
        {"a document type",
         "<!DOCTYPE x [<!ENTITY e \"boom\">]><ListBucketResult><Contents><Key>&e;</Key><Size>1</Size>"
         "</Contents></ListBucketResult>",
         "a document type declaration is not allowed", {}, {}, false, ""},
    };
    for (const auto& c : listings) {
        ObjectPage page;
        const Status parsed = ParseObjectPage(c.xml, &page);
        if (c.error != nullptr) {
            EXPECT_FALSE(parsed.ok()) << c.name;
            EXPECT_NE(parsed.message().find(c.error), std::string::npos) << c.name << ": " << parsed.message();
            EXPECT_TRUE(page.objects.empty()) << c.name;
            continue;
        }
        ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.message();
        ASSERT_EQ(page.objects.size(), c.keys.size()) << c.name;
        for (size_t i = 0; i < c.keys.size(); ++i) {
            EXPECT_EQ(page.objects[i].key, c.keys[i]) << c.name;
            EXPECT_EQ(page.objects[i].size, c.sizes[i]) << c.name;
        }
        EXPECT_EQ(page.truncated, c.truncated) << c.name;
        EXPECT_EQ(page.nextToken, c.token) << c.name;
    }
    ObjectPage first;
    ASSERT_TRUE(ParseObjectPage(listings[0].xml, &first).ok());
    EXPECT_EQ(first.objects[0].etag, "\"e1\"");
    EXPECT_EQ(first.objects[0].lastModified, 1767323045);

    // Error bodies, with and without the namespace; anything else is no error body.
    const struct {
        std::string xml;
        bool isError;
        const char* code;
        const char* message;
    } errors[] = {
        {"<?xml version=\"1.0\"?><Error><Code>NoSuchBucket</Code><Message>The bucket &quot;x&quot; "
         "does not exist</Message><BucketName>x</BucketName></Error>",
         true, "NoSuchBucket", "The bucket \"x\" does not exist"},
        {"<Error " + ns + "><Code><![CDATA[SlowDown]]></Code><Message>Reduce &amp; retry</Message></Error>",
         true, "SlowDown", "Reduce & retry"},
        {"<CompleteMultipartUploadResult><Location>x</Location><Key>&lt;Error&gt;</Key>"
         "</CompleteMultipartUploadResult>",
         false, "", ""},
        {"<Error><Code>InternalError</Code><Mess", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& e : errors) {
        std::string code, message;
        EXPECT_EQ(ParseErrorReply(e.xml, &code, &message), e.isError) << e.xml;
        EXPECT_EQ(code, e.code) << e.xml;
        EXPECT_EQ(message, e.message) << e.xml;
    }

    // Multipart replies.
    std::string uploadId;
    ASSERT_TRUE(ParseInitiateUpload("<InitiateMultipartUploadResult " + ns +
                                        "><Bucket>b</Bucket><Key>k</Key><UploadId>2~ab&amp;c</UploadId>"
                                        "</InitiateMultipartUploadResult>",
                                    &uploadId)
                    .ok());
    EXPECT_EQ(uploadId, "2~ab&c");
    EXPECT_EQ(ParseInitiateUpload("<InitiateMultipartUploadResult><UploadId></UploadId>"
                                  "</InitiateMultipartUploadResult>",
                                  &uploadId)
                  .message(),
              "S3 gave no upload id");
    EXPECT_FALSE(ParseInitiateUpload("<InitiateMultipartUploadResult><UploadId>x", &uploadId).ok());

    UploadPage uploads;
    ASSERT_TRUE(ParseUploadPage("<ListMultipartUploadsResult " + ns +
                                    "><IsTruncated>true</IsTruncated><NextKeyMarker>a&amp;b</NextKeyMarker>"
                                    "<NextUploadIdMarker>u2</NextUploadIdMarker>"
                                    "<Upload><Key>a&amp;b</Key><UploadId>u1</UploadId>"
                                    "<Initiated>2026-01-02T03:04:05Z</Initiated></Upload>"
                                    "<Upload><Key>c</Key><UploadId>u2</UploadId></Upload>"
                                    "</ListMultipartUploadsResult>",
                                &uploads)
                    .ok());
    ASSERT_EQ(uploads.uploads.size(), 2u);
    EXPECT_EQ(uploads.uploads[0].key, "a&b");
    EXPECT_EQ(uploads.uploads[0].initiated, 1767323045);
    EXPECT_EQ(uploads.uploads[1].initiated, 0);
    EXPECT_TRUE(uploads.truncated);
    EXPECT_EQ(uploads.nextKeyMarker, "a&b");
    EXPECT_EQ(uploads.nextUploadIdMarker, "u2");
    // A server that does not know the call answers with the object listing.
    EXPECT_NE(ParseUploadPage("<ListBucketResult/>", &uploads).message().find("<ListBucketResult>"),
              std::string::npos);

    PartPage parts;
    ASSERT_TRUE(ParsePartPage("<ListPartsResult><IsTruncated>false</IsTruncated>"
                              "<Part><PartNumber>1</PartNumber><Size>5242880</Size>"
                              "<LastModified>2026-01-02T03:04:05Z</LastModified></Part>"
                              "<Part><PartNumber>2</PartNumber><Size>3</Size>"
                              "<LastModified>2026-01-02T03:04:06Z</LastModified></Part></ListPartsResult>",
                              &parts)
                    .ok());
    EXPECT_EQ(parts.bytes, 5242883u);
    EXPECT_EQ(parts.newest, 1767323046);
    EXPECT_FALSE(parts.truncated);
    EXPECT_NE(ParsePartPage("<ListPartsResult><Part><PartNumber>1</PartNumber><Size>-3</Size></Part>"
                            "</ListPartsResult>",
                            &parts)
                  .message()
                  .find("S3 listed part 1 with the size \"-3\""),
              std::string::npos);
}

// Parts in flight, a short last part, ranged reads of odd sizes: the object comes back whole,
// and the upload leaves nothing pending.
TEST_F(S3ClientTest, MultipartUploadRoundTrip) {
    settings_.partSize = 5u << 20;
    settings_.parallel = 3;
    const auto data = RandomBytes(settings_.partSize * 6 + 12345, 1);
    const std::string key = prefix_ + "[sales]_[full]_[2026_12_13_06_00_00].bk";
    S3Upload upload(settings_, endpoint_.bucket, key);
    // Appended in uneven pieces, as the set writer hands them over.
    for (size_t at = 0; at < data.size();) {
        size_t n = std::min<size_t>(data.size() - at, 65536 + at % 7777);
        ASSERT_TRUE(upload.Append(data.data() + at, n)) << upload.LastError();
        at += n;
    }
    ASSERT_TRUE(upload.Finish()) << upload.LastError();
    EXPECT_EQ(upload.PartsSent(), 7);

    auto objects = Objects();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].key, key);
    EXPECT_EQ(objects[0].size, data.size());
    EXPECT_GT(objects[0].lastModified, 0);
    EXPECT_EQ(ReadBack(key, 3u << 20), data);
    EXPECT_EQ(PendingUploads(), 0);

    S3Client client(settings_);
    ASSERT_TRUE(client.Delete(endpoint_.bucket, key)) << client.LastError();
    EXPECT_TRUE(Objects().empty());
}

// A backup set's header is complete only at the end: with the first part held back, the head can
// be rewritten until Finish, in a multipart object and in one sent in one PUT; without it, once
// the first part is gone, a rewrite fails and the upload is aborted.
TEST_F(S3ClientTest, TheHeldFirstPartTakesTheCompletedHead) {
    settings_.partSize = 5u << 20;
    settings_.parallel = 2;
    const std::vector<uint8_t> head(2048, 0x5A);
    for (size_t size : {settings_.partSize * 3 + 999, settings_.partSize, size_t(70000)}) {
        SCOPED_TRACE(size);
        const auto data = RandomBytes(size, 6);
        const std::string key = prefix_ + "held" + std::to_string(size) + ".bk";
        S3Upload upload(settings_, endpoint_.bucket, key);
        upload.HoldFirstPart();
        for (size_t at = 0; at < data.size();) {
            size_t n = std::min<size_t>(data.size() - at, 1 << 20);
            ASSERT_TRUE(upload.Append(data.data() + at, n)) << upload.LastError();
            at += n;
        }
        ASSERT_TRUE(upload.RewriteHead(head.data(), head.size())) << upload.LastError();
        ASSERT_TRUE(upload.Finish()) << upload.LastError();
        auto expected = data;
        std::copy(head.begin(), head.end(), expected.begin());
        EXPECT_EQ(ReadBack(key, 3u << 20), expected);
    }
    EXPECT_EQ(PendingUploads(), 0);

    const auto data = RandomBytes(settings_.partSize * 2, 7);
    S3Upload upload(settings_, endpoint_.bucket, prefix_ + "sent.bk");
    ASSERT_TRUE(upload.Append(data.data(), data.size()));
    EXPECT_FALSE(upload.RewriteHead(head.data(), head.size()));
    EXPECT_NE(upload.LastError().find("cannot change"), std::string::npos) << upload.LastError();
    EXPECT_FALSE(upload.Finish());
    EXPECT_EQ(PendingUploads(), 0);
    EXPECT_EQ(Objects().size(), 3u);
}

// A relay between the client and the server that passes every byte through, but changes one hex
// digit of every ETag header the server answers while asked to: a server that stored something
// else than it was sent, as far as the client can tell.
class EtagRelay {
public:
    explicit EtagRelay(int serverPort) : serverPort_(serverPort) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listen_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            listen(listen_, 64) == 0 &&
            getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
        acceptor_ = std::thread([this] { Accept(); });
    }
    ~EtagRelay() {
        stop_.store(true);
        shutdown(listen_, SHUT_RDWR);
        acceptor_.join();
        close(listen_);
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::thread& t : connections_) t.join();
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void AlterEtags(bool on) { alter_.store(on); }
    // Each answer also says the object is encrypted with a KMS key (whose ETags are no MD5s).
    void SayKms(bool on) { kms_.store(on); }
    int Altered() const { return altered_.load(); }

private:
    void Accept() {
        for (;;) {
            int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0 || stop_.load()) {
                if (client >= 0) close(client);
                return;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            connections_.emplace_back([this, client] { Relay(client); });
        }
    }
    void Relay(int client) {
        int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(serverPort_));
        if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            std::vector<char> buffer(1 << 16);
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            while (!stop_.load()) {
                if (poll(fds, 2, 200) <= 0) continue;
                bool ended = false;
                for (int i = 0; i < 2 && !ended; ++i) {
                    if (fds[i].revents == 0) continue;
                    ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
                    if (n <= 0) {
                        ended = true;
                        break;
                    }
                    if (i == 1 && alter_.load()) Alter(buffer.data(), static_cast<size_t>(n));
                    std::string bytes(buffer.data(), static_cast<size_t>(n));
                    // An answer starts a read: the header goes right behind its status line.
                    if (i == 1 && kms_.load() && bytes.rfind("HTTP/", 0) == 0) {
                        const size_t end = bytes.find("\r\n");
                        if (end != std::string::npos)
                            bytes.insert(end + 2, "x-amz-server-side-encryption: aws:kms\r\n");
                    }
                    ended = !SendAll(fds[1 - i].fd, bytes.data(), bytes.size());
                }
                if (ended) break;
            }
        }
        close(server);
        close(client);
    }
    static bool SendAll(int fd, const char* data, size_t count) {
        while (count > 0) {
            ssize_t n = send(fd, data, count, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            count -= static_cast<size_t>(n);
        }
        return true;
    }
    // Every "ETag:" header in the bytes: the first hex digit of its value becomes another.
    void Alter(char* data, size_t count) {
        const std::string name = "etag:";
        for (size_t i = 0; i + name.size() < count; ++i) {
            bool match = true;
            for (size_t k = 0; k < name.size() && match; ++k)
                match = std::tolower(static_cast<unsigned char>(data[i + k])) == name[k];
            if (!match) continue;
            for (size_t j = i + name.size(); j < count && data[j] != '\r'; ++j) {
                char& c = data[j];
                if (c >= '0' && c <= '9') {
                    c = static_cast<char>('0' + (c - '0' + 1) % 10);
                } else if (c >= 'a' && c <= 'f') {
                    c = static_cast<char>('a' + (c - 'a' + 1) % 6);
                } else {
                    continue;
                }
                ++altered_;
                break;
            }
        }
    }

    int serverPort_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> alter_{false};
    std::atomic<bool> kms_{false};
    std::atomic<int> altered_{0};
    std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

// The ETags S3 answers are checked against the bytes sent: a part's, and an object's sent in one
// PUT, is the MD5 of its bytes. A server that answers another one did not store what was sent:
// the upload fails, saying so, and leaves no object (nor a pending upload).
TEST_F(S3ClientTest, AWrongEtagFailsTheUploadAndLeavesNothing) {
    if (!server_) GTEST_SKIP() << "the relay stands before s3rver";
    EtagRelay relay(server_->Port());
    settings_.endpoint = relay.Url();
    settings_.partSize = 5u << 20;
    settings_.parallel = 2;
    struct Case {
        const char* name;
        size_t size;
        bool alter;
        const char* why;  // nullptr: stored
        bool kms = false;  // the bucket encrypts with a KMS key: ETags are no MD5s
    } cases[] = {
        {"one PUT, as answered", 70000, false, nullptr},
        {"parts, as answered", settings_.partSize * 2 + 5, false, nullptr},
        {"one PUT, ETag altered", 70000, true, "of the bytes sent: the object is not what was sent"},
        {"parts, ETags altered", settings_.partSize * 2 + 5, true,
         "of the part's bytes: the part is not what was sent"},
        {"one PUT, KMS", 70000, true, nullptr, true},
        {"parts, KMS", settings_.partSize * 2 + 5, true, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = RandomBytes(c.size, 11);
        const std::string key = prefix_ + c.name + ".bk";
        relay.AlterEtags(c.alter);
        relay.SayKms(c.kms);
        S3Upload upload(settings_, endpoint_.bucket, key);
        upload.HoldFirstPart();
        ASSERT_TRUE(upload.Append(data.data(), data.size())) << upload.LastError();
        const bool finished = upload.Finish();
        relay.AlterEtags(false);
        relay.SayKms(false);
        EXPECT_EQ(upload.EtagsChecked(), !c.kms);
        S3Client client(settings_);
        uint64_t size = 0;
        std::string etag;
        const bool stored = client.Head(endpoint_.bucket, key, &size, &etag);
        if (c.why == nullptr) {
            ASSERT_TRUE(finished) << upload.LastError();
            EXPECT_TRUE(stored);
            if (!c.kms) {
                EXPECT_EQ(upload.Etag(), etag);
            }
            EXPECT_EQ(upload.Parts(), c.size > settings_.partSize ? 3 : 0);
        } else {
            EXPECT_FALSE(finished);
            EXPECT_NE(upload.LastError().find(c.why), std::string::npos) << upload.LastError();
            EXPECT_FALSE(stored);
        }
    }
    EXPECT_GT(relay.Altered(), 0);
    EXPECT_EQ(PendingUploads(), 0);
}

TEST(S3EtagTest, TheFormsOfAnEtag) {
    // An object in one PUT: the MD5 of its bytes ("" has a well-known one).
    EXPECT_EQ(SinglePutEtag(nullptr, 0), "\"d41d8cd98f00b204e9800998ecf8427e\"");
    // In parts: the MD5 of the parts' binary MD5s, then the count.
    const Md5Digest a = Md5("a", 1), b = Md5("b", 1);
    uint8_t joined[32];
    std::copy(a.begin(), a.end(), joined);
    std::copy(b.begin(), b.end(), joined + 16);
    const Md5Digest both = Md5(joined, sizeof joined);
    EXPECT_EQ(MultipartEtag({a, b}), "\"" + ToHex(both.data(), both.size()) + "-2\"");
    EXPECT_TRUE(SameEtag("\"ABC-2\"", "abc-2"));
    EXPECT_FALSE(SameEtag("", ""));
    EXPECT_FALSE(SameEtag("\"abc-2\"", "\"abc-3\""));
}

TEST_F(S3ClientTest, SmallAndEmptyObjectsGoInOnePut) {
    for (size_t size : {size_t(0), size_t(1), size_t(70000)}) {
        const auto data = RandomBytes(size, 2);
        const std::string key = prefix_ + "small" + std::to_string(size);
        S3Upload upload(settings_, endpoint_.bucket, key);
        ASSERT_TRUE(upload.Append(data.data(), data.size()));
        ASSERT_TRUE(upload.Finish()) << upload.LastError();
        EXPECT_EQ(upload.PartsSent(), 0);
        EXPECT_EQ(ReadBack(key, 4096), data) << size;
    }
    EXPECT_EQ(Objects().size(), 3u);
}

// A cancelled upload (parts already stored) leaves neither an object nor a pending upload.
TEST_F(S3ClientTest, AbortLeavesNothing) {
    settings_.partSize = 5u << 20;
    const auto data = RandomBytes(settings_.partSize * 2 + 10, 3);
    {
        S3Upload upload(settings_, endpoint_.bucket, prefix_ + "aborted.bk");
        ASSERT_TRUE(upload.Append(data.data(), data.size()));
        EXPECT_EQ(PendingUploads(), 1);
        upload.Abort();
        EXPECT_FALSE(upload.Append(data.data(), 1));
        EXPECT_FALSE(upload.Finish());
    }
    {
        // Dropped without Finish: the same.
        S3Upload upload(settings_, endpoint_.bucket, prefix_ + "dropped.bk");
        ASSERT_TRUE(upload.Append(data.data(), data.size()));
    }
    EXPECT_TRUE(Objects().empty());
    EXPECT_EQ(PendingUploads(), 0) << (server_ ? server_->Log() : "");
}

// Wrong keys, a missing bucket, an endpoint nobody answers: each a clear line naming the S3
// error code, and no secret in it.
TEST_F(S3ClientTest, ErrorsSayWhy) {
    struct Case {
        const char* what;
        std::function<void(S3Settings&, std::string&)> change;
        const char* expected;
    } cases[] = {
        {"wrong access key", [](S3Settings& s, std::string&) { s.accessKey = "NOBODY"; },
         "(InvalidAccessKeyId)"},
        {"missing bucket", [](S3Settings&, std::string& b) { b = "no-such-bucket"; },
         "S3 bucket \"no-such-bucket\" does not exist"},
        {"unreachable", [](S3Settings& s, std::string&) { s.endpoint = "http://127.0.0.1:1"; },
         "S3 endpoint http://127.0.0.1:1 cannot be reached"},
        {"no keys", [](S3Settings& s, std::string&) { s.secretKey.clear(); },
         "no S3 keys are set"},
    };
    for (const Case& c : cases) {
        S3Settings s = settings_;
        s.attempts = 2;
        s.backoffMs = 10;
        std::string bucket = endpoint_.bucket;
        c.change(s, bucket);
        S3Client client(s);
        std::vector<S3Object> objects;
        EXPECT_FALSE(client.List(bucket, prefix_, &objects)) << c.what;
        EXPECT_NE(client.LastError().find(c.expected), std::string::npos)
            << c.what << ": " << client.LastError();
        if (!s.secretKey.empty()) {
            EXPECT_EQ(client.LastError().find(s.secretKey), std::string::npos) << c.what;
        }
        S3Upload upload(s, bucket, prefix_ + "x.bk");
        uint8_t byte = 1;
        EXPECT_TRUE(upload.Append(&byte, 1));
        EXPECT_FALSE(upload.Finish()) << c.what;
        EXPECT_NE(upload.LastError().find(c.expected), std::string::npos)
            << c.what << ": " << upload.LastError();
    }
    EXPECT_TRUE(Objects().empty());
}

// The server goes away in the middle: the upload fails with the connection error after its
// retries, and no object appears.
TEST_F(S3ClientTest, ServerGoneMidUpload) {
    if (!server_) GTEST_SKIP() << "needs a server the test can stop";
    settings_.partSize = 5u << 20;
    settings_.attempts = 3;
    settings_.backoffMs = 50;
    const auto data = RandomBytes(settings_.partSize, 4);
    S3Upload upload(settings_, endpoint_.bucket, prefix_ + "cut.bk");
    ASSERT_TRUE(upload.Append(data.data(), data.size())) << upload.LastError();
    server_->Stop();
    bool ok = upload.Append(data.data(), data.size());
    if (ok) ok = upload.Finish();
    EXPECT_FALSE(ok);
    EXPECT_NE(upload.LastError().find("cannot be reached"), std::string::npos)
        << upload.LastError();
    ASSERT_TRUE(server_->Start());
    EXPECT_EQ(server_->ObjectCount(prefix_), 0);
}

// An endpoint that takes connections and never answers (the kernel accepts them for a socket
// that listens; nobody reads).
class SilentEndpoint {
public:
    SilentEndpoint() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(fd_, 64) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~SilentEndpoint() { close(fd_); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int Port() const { return port_; }
    bool Ready() const { return port_ != 0; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// An endpoint that stopped answering: a part fails by the low-speed limit with a line naming
// it, and a cancel ends a part in flight within about a second, without waiting for either limit.
TEST(S3StalledEndpointTest, TheLowSpeedLimitAndACancelEndAStalledUpload) {
    SilentEndpoint silent;
    ASSERT_TRUE(silent.Ready());
    S3Settings settings;
    settings.endpoint = silent.Url();
    settings.accessKey = "A";
    settings.secretKey = "S";
    settings.partSize = 5u << 20;
    settings.attempts = 2;
    settings.backoffMs = 10;
    // Half a part fills the socket's buffers; the rest waits on a server that never reads.
    const auto data = RandomBytes(settings.partSize, 5);
    struct Case {
        const char* what;
        int lowSpeedTimeS;
        bool cancel;
        const char* expected;
        int boundSeconds;
    } cases[] = {
        {"low-speed limit", 1, false, "stopped answering: Operation too slow", 30},
        {"cancel", 3600, true, "cancelled", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settings.lowSpeedTimeS = c.lowSpeedTimeS;
        const auto start = std::chrono::steady_clock::now();
        S3Upload upload(settings, "backups", "stalled.bk");
        std::thread canceller;
        if (c.cancel) {
            // The cancel comes while the request is on its way: the upload holds a connection
            // to the endpoint and waits in poll.
            const pid_t uploader = gettid();
            canceller = std::thread([&upload, &silent, uploader] {
                EXPECT_TRUE(test::WaitUntil([&] {
                    test::BlockedCall call;
                    return test::TcpSendQueue(getpid(), silent.Port()) >= 0 &&
                           test::BlockedCallOf(uploader, &call) && call.number == SYS_poll;
                })) << "the upload never waited on the endpoint";
                upload.Cancel();
            });
        }
        // The first part's upload begins (and stalls) at its initiate.
        EXPECT_FALSE(upload.Append(data.data(), data.size()) && upload.Finish());
        if (canceller.joinable()) canceller.join();
        upload.Abort();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(c.boundSeconds));
        EXPECT_NE(upload.LastError().find(c.expected), std::string::npos) << upload.LastError();
        if (!c.cancel) {
            EXPECT_NE(upload.LastError().find("lowspeedtime"), std::string::npos)
                << upload.LastError();
        }
    }
}

// The sweep of a run aborts the uploads its owner's ended runs left (a record no one holds),
// and leaves the upload of a live run of the owner, that of an ended run of another owner (of
// the same key), and one no record names that is new (a run of another installation).
TEST_F(S3ClientTest, TheSweepAbortsOnlyWhatEndedRunsOfTheOwnerLeft) {
    const std::string records = dir_.Sub("records");
    S3Client client(settings_);
    const std::vector<uint8_t> part = RandomBytes(1000, 6);
    auto begin = [&](const std::string& name, std::string* id) {
        const std::string key = prefix_ + name;
        ASSERT_TRUE(client.InitiateUpload(endpoint_.bucket, key, id)) << client.LastError();
        std::string etag;
        ASSERT_TRUE(client.UploadPart(endpoint_.bucket, key, *id, 1, part.data(), part.size(),
                                      &etag))
            << client.LastError();
    };
    auto record = [&](const std::string& owner, const std::string& name, const std::string& id) {
        auto r = std::make_unique<S3UploadRecord>();
        Status created = r->Create(records, owner, endpoint_.bucket, prefix_ + name);
        EXPECT_TRUE(created.ok()) << created.message();
        if (!id.empty()) {
            EXPECT_TRUE(r->SetUploadId(id));
        }
        return r;
    };
    std::string live, ended, endedNoId, other, foreign;
    begin("[sales]_[full]_[2026_01_01_00_00_01].bk", &live);
    begin("[sales]_[full]_[2026_01_01_00_00_02].bk", &ended);
    begin("[sales]_[full]_[2026_01_01_00_00_03].bk", &endedNoId);
    // Another job of the database, killed in the same second: the same key.
    begin("[sales]_[full]_[2026_01_01_00_00_02].bk", &other);
    begin("[sales]_[full]_[2026_01_01_00_00_05].bk", &foreign);
    auto liveRecord = record("job", "[sales]_[full]_[2026_01_01_00_00_01].bk", live);
    record("job", "[sales]_[full]_[2026_01_01_00_00_02].bk", ended);
    // Killed between the upload's start and its record's id: found by its key.
    record("job", "[sales]_[full]_[2026_01_01_00_00_03].bk", "");
    record("other job", "[sales]_[full]_[2026_01_01_00_00_02].bk", other);
    ASSERT_EQ(PendingUploads(), 5);

    const StaleUploadSweep sweep = AbortStaleUploads(client, records, "job", endpoint_.bucket,
                                                     prefix_, "[sales]_", time(nullptr));
    if (server_) {
        // s3rver can neither list nor abort uploads: the abort of the recorded id was asked
        // for (its 405 is in the log), the rest is said.
        EXPECT_EQ(sweep.aborted, 0);
        EXPECT_NE(server_->Log().find("?uploadId=" + ended + " 405"), std::string::npos)
            << server_->Log();
        EXPECT_FALSE(sweep.problems.empty());
        EXPECT_EQ(PendingUploads(), 4);
        return;
    }
    EXPECT_EQ(sweep.aborted, 2) << ::testing::PrintToString(sweep.problems);
    EXPECT_TRUE(sweep.bytesKnown);
    EXPECT_EQ(sweep.bytes, 2000u);
    EXPECT_TRUE(sweep.problems.empty()) << ::testing::PrintToString(sweep.problems);
    std::vector<S3PendingUpload> left;
    ASSERT_TRUE(client.ListUploads(endpoint_.bucket, prefix_, &left)) << client.LastError();
    std::set<std::string> ids;
    for (const auto& u : left) ids.insert(u.uploadId);
    EXPECT_EQ(ids, (std::set<std::string>{live, other, foreign}));
    // The records of the aborted uploads are gone; the live one and the other owner's stay.
    EXPECT_EQ(test::ListDir(records).size(), 2u);

    // Once the live run ended too, the next sweep takes its upload.
    liveRecord.reset();
    const StaleUploadSweep next = AbortStaleUploads(client, records, "job", endpoint_.bucket,
                                                    prefix_, "[sales]_", time(nullptr));
    EXPECT_EQ(next.aborted, 1);
    EXPECT_TRUE(client.AbortUpload(endpoint_.bucket, prefix_ + "[sales]_[full]_[2026_01_01_00_00_02].bk", other));
    EXPECT_TRUE(client.AbortUpload(endpoint_.bucket, prefix_ + "[sales]_[full]_[2026_01_01_00_00_05].bk", foreign));
}

}  // namespace
}  // namespace quendel::s3

// agentjob verify against real storage: Depot and s3rver processes, sets stored with their
// manifests and run records, then damaged where they lie. Each case's verdict and exit code, and
// the bytes that crossed the network for the whole check (counted by a relay in front of the
// server) against the sets' size; --read-data through the set reader; the rotating --subset.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/tests/AgentFixture.h"
#include "backupset/SetDigest.h"
#include "backupset/SetManifest.h"
#include "core/IniFile.h"
#include "jobstore/RunRecords.h"
#include "jobstore/Tdm.h"
#include "s3/S3Client.h"
#include "testsupport/S3Server.h"
#include "testsupport/SetMaker.h"

namespace quendel::agent::testing {
namespace {

// Passes TCP connections to a server on 127.0.0.1 and counts the bytes both ways. hidden: a
// command word the server is not to hear (replaced by as many 'z's in what the client sends), so
// that the server answers as one that does not know it.
class CountingRelay {
public:
    CountingRelay(int serverPort, std::string hidden = std::string())
        : serverPort_(serverPort), hidden_(std::move(hidden)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::pipe2(wake_, O_CLOEXEC);
        accept_ = std::thread([this] { AcceptLoop(); });
    }
    ~CountingRelay() {
        stop_ = true;
        (void)!::write(wake_[1], "x", 1);
        accept_.join();
        for (std::thread& pump : pumps_) pump.join();
        ::close(listen_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    int Port() const { return port_; }
    uint64_t Bytes() const { return bytes_.load(); }

private:
    void AcceptLoop() {
        for (;;) {
            pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || fds[1].revents) return;
            const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(serverPort_));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            pumps_.emplace_back([this, client, server] { Pump(client, server); });
        }
    }
    // Both directions of one connection until either side closes (or the relay stops).
    void Pump(int client, int server) {
        char buffer[65536];
        for (;;) {
            pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0 || fds[2].revents) break;
            const bool up = fds[0].revents != 0;
            const int from = up ? client : server, to = up ? server : client;
            const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            std::string data(buffer, static_cast<size_t>(got));
            if (up && !hidden_.empty()) {
                for (size_t at = data.find(hidden_ + " "); at != std::string::npos;
                     at = data.find(hidden_ + " ", at + 1))
                    data.replace(at, hidden_.size(), std::string(hidden_.size(), 'z'));
            }
            bytes_ += data.size();
            if (::send(to, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size()))
                break;
        }
        ::close(client);
        ::close(server);
    }

    int serverPort_;
    std::string hidden_;
    int listen_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> bytes_{0};
    std::thread accept_;
    std::list<std::thread> pumps_;  // touched by the accept thread only until it is joined
};

SetDigest DigestOf(const std::string& bytes) {
    SetDigester digester;
    digester.Append(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return digester.Finish();
}

std::string SetName(int n) {
    char name[64];
    std::snprintf(name, sizeof name, "[sales]_[full]_[2026_12_01_10_00_%02d].bk", n);
    return name;
}

// The line of agentjob verify's output about the set with that name ("" when there is none).
std::string LineOf(const std::string& output, const std::string& setName) {
    size_t at = output.find(setName + ":");
    if (at == std::string::npos) return std::string();
    const size_t start = output.rfind('\n', at);
    const size_t end = output.find('\n', at);
    return output.substr(start == std::string::npos ? 0 : start + 1,
                         end == std::string::npos ? std::string::npos : end - start - 1);
}

class VerifyTest : public AgentFixture {
protected:
    // A set of `plain` bytes as the agent stores it: the set, its manifest, and (record) a run
    // record with its size and digest.
    struct Stored {
        std::string name;
        std::string bytes;
        SetManifest manifest;
    };
    Stored MakeStored(int n, size_t plain, bool encrypt = false) {
        test::SetRecipe recipe;
        recipe.name = SetName(n);
        recipe.plainBytes = plain;
        recipe.seed = static_cast<unsigned>(n);
        recipe.encrypt = encrypt;
        recipe.password = encrypt ? kPassword : "";
        Stored stored;
        stored.name = recipe.name;
        stored.bytes = test::MakeSetBytes(recipe);
        EXPECT_FALSE(stored.bytes.empty());
        stored.manifest.set = stored.name;
        stored.manifest.digest = DigestOf(stored.bytes);
        return stored;
    }
    // The run record of a backup that stored the set ageDays ago.
    void AddRecord(const SQLJOB_PARAM& job, const std::string& path, const Stored& stored,
                   double ageDays = 0) {
        Tdm dm;
        ASSERT_TRUE(dm.DataModuleCreate());
        SQLJOB_PARAM record = job;
        record.lastruntime = Now() - ageDays;
        record.lastendtime = record.lastruntime + 1.0 / 1440;
        record.backupset = path;
        record.status = kStatusSucceeded;
        record.setsize = static_cast<int64_t>(stored.bytes.size());
        record.setsha256 = stored.manifest.digest.digest;
        ASSERT_TRUE(AddRunRecord(dm, record));
    }
    AgentRun Verify(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"verify"};
        all.insert(all.end(), args.begin(), args.end());
        return RunTool(BinDir() + "agentjob", all);
    }

    static constexpr const char* kPassword = "verify-pw";
};

// The stored-set corruptions found on Depot and in S3 without fetching the sets: each case is a
// job of its own holding a sound set beside the one the case damages, so each has its own verdict
// and exit code.
TEST_F(VerifyTest, DamageOnDepotAndInS3IsFoundWithoutFetchingTheSets) {
    if (!test::S3rverProcess::Available()) GTEST_SKIP() << "s3rver is not installed";
    StartDepot();
    test::S3rverProcess s3rver(work_ + "s3", "backups");
    ASSERT_TRUE(s3rver.Start());
    const test::S3Endpoint endpoint = s3rver.Endpoint();
    CountingRelay depotRelay(depotPort_);
    CountingRelay olderDepot(depotPort_, "hashfile");
    CountingRelay s3Relay(s3rver.Port());
    // agentjob reaches S3 through the relay; the test stores and damages the objects directly.
    {
        IniFile settings(home_ + "agentsetting.ini", 0600);
        ASSERT_TRUE(settings.WriteString("s3", "endpoint",
                                         "http://127.0.0.1:" + std::to_string(s3Relay.Port())));
        ASSERT_TRUE(settings.WriteString("s3", "accesskey", endpoint.accessKey));
        ASSERT_TRUE(settings.WriteString("s3", "secretkey", endpoint.secretKey));
        ASSERT_TRUE(settings.WriteString("s3", "retries", "1"));
    }
    s3::S3Settings direct;
    direct.endpoint = endpoint.endpoint;
    direct.accessKey = endpoint.accessKey;
    direct.secretKey = endpoint.secretKey;
    s3::S3Client client(direct);

    constexpr size_t kPlain = 1 << 20;
    constexpr size_t kPartBytes = 5 << 20;
    enum Where { kDepot, kOlderDepot, kS3Single, kS3Multipart };
    using Damage = std::function<void(const std::string& path, Stored& stored)>;
    const Damage none = [](const std::string&, Stored&) {};
    const Damage deleteWithManifest = [](const std::string& path, Stored&) {
        ::unlink(path.c_str());
        ::unlink((path + ".sha256").c_str());
    };
    auto flipOnDisk = [](size_t offset) {
        return [offset](const std::string& path, Stored& stored) {
            std::string bytes = stored.bytes;
            bytes[offset] ^= 0x20;
            WriteFile(path, bytes);
        };
    };
    struct Case {
        const char* name;
        Where where;
        Damage damage;
        bool manifest;
        bool record;
        const char* verdict;  // "": no line (a set the job's retention deleted)
        const char* why;
        int exitCode;
        double recordAgeDays = 0;
    };
    const Case cases[] = {
        {"sound", kDepot, none, true, true, "OK", "size and digest match, framing sound", 0},
        {"record only", kDepot, none, false, true, "OK", "size and digest match", 0},
        {"head byte flipped", kDepot, flipOnDisk(100), true, true, "DAMAGED", "head", 1},
        {"body byte flipped", kDepot, flipOnDisk(700000), true, true, "DAMAGED", "body", 1},
        {"truncated", kDepot,
         [](const std::string& path, Stored& stored) {
             WriteFile(path, stored.bytes.substr(0, stored.bytes.size() - 5000));
         },
         true, true, "TRUNCATED", "of", 1},
        {"deleted", kDepot, [](const std::string& path, Stored&) { ::unlink(path.c_str()); },
         true, true, "MISSING", "the set is not", 1},
        {"deleted with its manifest", kDepot, deleteWithManifest, true, true, "MISSING",
         "gone with its manifest", 1},
        {"expired", kDepot, deleteWithManifest, true, true, "", "", 0, 90},
        {"no manifest, no record", kDepot, none, false, false, "UNCHECKED", "framing is sound", 1},
        {"older Depot", kOlderDepot, none, true, true, "UNCHECKED", "cannot check remotely", 1},
        {"s3 sound", kS3Single, none, true, false, "OK", "size and ETag match", 0},
        {"s3 replaced, same size", kS3Single,
         [&](const std::string& key, Stored& stored) {
             std::string other = stored.bytes;
             other[stored.bytes.size() / 2] ^= 0x01;
             ASSERT_TRUE(client.Put(endpoint.bucket, key,
                                    reinterpret_cast<const uint8_t*>(other.data()), other.size()));
         },
         true, false, "DAMAGED", "the object was replaced", 1},
        {"s3 multipart sound", kS3Multipart, none, true, false, "OK", "size and ETag match", 0},
        {"s3 multipart replaced", kS3Multipart,
         [&](const std::string& key, Stored& stored) {
             std::string other = stored.bytes;
             other[kPartBytes + 10] ^= 0x01;
             std::string uploadId;
             ASSERT_TRUE(client.InitiateUpload(endpoint.bucket, key, &uploadId));
             std::vector<std::string> etags;
             for (size_t at = 0; at < other.size(); at += kPartBytes) {
                 std::string etag;
                 const size_t n = std::min(kPartBytes, other.size() - at);
                 ASSERT_TRUE(client.UploadPart(endpoint.bucket, key, uploadId,
                                               static_cast<int>(etags.size() + 1),
                                               reinterpret_cast<const uint8_t*>(other.data() + at),
                                               n, &etag));
                 etags.push_back(etag);
             }
             ASSERT_TRUE(client.CompleteUpload(endpoint.bucket, key, uploadId, etags));
         },
         true, false, "DAMAGED", "the object was replaced", 1},
    };
    uint64_t setBytes = 0;
    int n = 0;
    std::map<std::string, std::string> damagedSet;  // case -> the name of its damaged set
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        const std::string dir = "case" + std::to_string(n) + "/";
        const bool s3 = one.where == kS3Single || one.where == kS3Multipart;
        SQLJOB_PARAM job = BackupJob(std::string("verify ") + one.name, "sales",
                                     s3 ? "s3://" + endpoint.bucket + "/" + dir : "/" + dir);
        if (!s3) {
            UseDepot(job, "/" + dir);
            job.port = one.where == kOlderDepot ? olderDepot.Port() : depotRelay.Port();
            ASSERT_EQ(mkdir((depotRoot_ + dir).c_str(), 0700), 0);
        }
        SaveJob(job);
        const size_t plain = one.where == kS3Multipart ? 2 * kPartBytes + 100000 : kPlain;
        Stored sound = MakeStored(100 + n, kPlain);
        Stored damaged = MakeStored(++n, plain);
        damagedSet[one.name] = damaged.name;
        for (Stored* stored : {&sound, &damaged}) {
            const bool theCase = stored == &damaged;
            const bool multipart = theCase && one.where == kS3Multipart;
            setBytes += stored->bytes.size();
            std::string where;
            if (s3) {
                where = dir + stored->name;
                if (multipart) {
                    std::string uploadId;
                    ASSERT_TRUE(client.InitiateUpload(endpoint.bucket, where, &uploadId));
                    std::vector<std::string> etags;
                    for (size_t at = 0; at < stored->bytes.size(); at += kPartBytes) {
                        std::string etag;
                        const size_t count = std::min(kPartBytes, stored->bytes.size() - at);
                        ASSERT_TRUE(client.UploadPart(
                            endpoint.bucket, where, uploadId, static_cast<int>(etags.size() + 1),
                            reinterpret_cast<const uint8_t*>(stored->bytes.data() + at), count,
                            &etag));
                        etags.push_back(etag);
                    }
                    ASSERT_TRUE(client.CompleteUpload(endpoint.bucket, where, uploadId, etags));
                    stored->manifest.parts = static_cast<int>(etags.size());
                    EXPECT_EQ(stored->manifest.parts, 3);
                } else {
                    ASSERT_TRUE(client.Put(endpoint.bucket, where,
                                           reinterpret_cast<const uint8_t*>(stored->bytes.data()),
                                           stored->bytes.size()));
                }
                s3::S3ObjectHead head;
                ASSERT_TRUE(client.HeadObject(endpoint.bucket, where, &head)) << client.LastError();
                stored->manifest.etag = head.etag;
                if (!theCase || one.manifest) {
                    const std::string text = FormatManifest(stored->manifest);
                    ASSERT_TRUE(client.Put(endpoint.bucket, where + ".sha256",
                                           reinterpret_cast<const uint8_t*>(text.data()),
                                           text.size()));
                }
            } else {
                where = depotRoot_ + dir + stored->name;
                WriteFile(where, stored->bytes);
                if (!theCase || one.manifest)
                    WriteFile(where + ".sha256", FormatManifest(stored->manifest));
            }
            if (!theCase || one.record)
                AddRecord(job, s3 ? "s3://" + endpoint.bucket + "/" + where : "/" + dir + stored->name,
                          *stored, theCase ? one.recordAgeDays : 0);
            if (theCase) one.damage(where, *stored);
        }
        const AgentRun run = Verify({job.jobname});
        EXPECT_EQ(run.exitCode, one.exitCode) << run.output;
        const std::string line = LineOf(run.output, damaged.name);
        if (*one.verdict == 0) {
            EXPECT_EQ(line, "") << run.output;
            EXPECT_NE(run.output.find("1 set(s) checked: 1 OK"), std::string::npos) << run.output;
            continue;
        }
        EXPECT_EQ(line.rfind(std::string(one.verdict) + " ", 0), 0u) << run.output;
        EXPECT_NE(line.find(one.why), std::string::npos) << line;
        if (one.where != kOlderDepot) {
            EXPECT_EQ(LineOf(run.output, sound.name).rfind("OK ", 0), 0u) << run.output;
        }
        EXPECT_NE(run.output.find("2 set(s) checked: "), std::string::npos) << run.output;
    }
    // Read through from S3 as well: the replaced object's changed byte is found by the reader.
    const uint64_t before = s3Relay.Bytes();
    AgentRun read = Verify({"verify s3 multipart sound", "--read-data"});
    EXPECT_EQ(read.exitCode, 0) << read.output;
    read = Verify({"verify s3 replaced, same size", "--read-data"});
    EXPECT_EQ(read.exitCode, 1) << read.output;
    EXPECT_EQ(LineOf(read.output, damagedSet["s3 replaced, same size"]).rfind("DAMAGED ", 0), 0u) << read.output;
    const uint64_t readBytes = s3Relay.Bytes() - before;
    EXPECT_GT(readBytes, 2 * kPartBytes);
    // Listings, manifests, the servers' answers: a small part of what the sets hold.
    const uint64_t moved = depotRelay.Bytes() + olderDepot.Bytes() + s3Relay.Bytes() - readBytes;
    std::printf("bytes moved for the checks: %llu of %llu stored (%.3f%%)\n",
                static_cast<unsigned long long>(moved), static_cast<unsigned long long>(setBytes),
                100.0 * static_cast<double>(moved) / static_cast<double>(setBytes));
    EXPECT_GT(moved, 0u);
    EXPECT_LT(moved * 100, setBytes);
    // The results are kept for monitoring, and promtool takes the metrics made of them.
    const std::string ini = ReadFile(home_ + "runstate/verify.ini");
    EXPECT_NE(ini.find("job=verify head byte flipped"), std::string::npos) << ini;
    const AgentRun metrics = RunTool(BinDir() + "agentjob", {"metrics", "--output", "-"});
    ASSERT_EQ(metrics.exitCode, 0) << metrics.output;
    EXPECT_NE(metrics.output.find(
                  "quendel_verify_sets_failed{backup_job=\"verify truncated\",database=\"sales\"} 1"),
              std::string::npos)
        << metrics.output;
    EXPECT_NE(metrics.output.find(
                  "quendel_verify_sets_ok{backup_job=\"verify sound\",database=\"sales\"} 2"),
              std::string::npos);
    const std::string prom = work_ + "verify.prom";
    WriteFile(prom, metrics.output);
    std::string out;
    const int promtool = RunProgram({"/bin/sh", "-c", "promtool check metrics < \"$0\"", prom}, {}, &out);
    EXPECT_EQ(promtool, 0) << out;
}

// What the agent stores checks sound where it lies: backups into a folder, onto Depot and into S3
// (compressed and sealed), each with the manifest the run writes beside its set and the size and
// digest in its run record; verify --all finds every set OK, remotely and read through.
TEST_F(VerifyTest, TheSetsTheAgentStoresCheckSoundEverywhere) {
    if (!test::S3rverProcess::Available()) GTEST_SKIP() << "s3rver is not installed";
    StartStandIn();
    CreateSampleDatabase("sales", 3000);
    WriteSettings(2);
    StartDepot();
    test::S3rverProcess s3rver(work_ + "s3", "backups");
    ASSERT_TRUE(s3rver.Start());
    {
        IniFile settings(home_ + "agentsetting.ini", 0600);
        const test::S3Endpoint endpoint = s3rver.Endpoint();
        ASSERT_TRUE(settings.WriteString("s3", "endpoint", endpoint.endpoint));
        ASSERT_TRUE(settings.WriteString("s3", "accesskey", endpoint.accessKey));
        ASSERT_TRUE(settings.WriteString("s3", "secretkey", endpoint.secretKey));
    }
    const std::string folder = work_ + "sets/";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    SQLJOB_PARAM local = BackupJob("to folder", "sales", folder);
    SQLJOB_PARAM depot = BackupJob("to depot", "sales", "/sets/");
    UseDepot(depot, "/sets/");
    SQLJOB_PARAM s3 = BackupJob("to s3", "sales", "s3://backups/agent/");
    for (SQLJOB_PARAM* job : {&local, &depot, &s3}) {
        job->compress = true;
        job->compresslevel = 6;
        job->encrypt = true;
        job->encryptbits = 2;
        job->encryptpwd = kPassword;
        SaveJob(*job);
        const AgentRun run = RunAgent({"backup", job->jobname});
        ASSERT_NE(run.output.find("Job Status : [Succeeded]"), std::string::npos) << run.output;
    }
    AgentRun run = Verify({"--all"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("3 set(s) checked: 3 OK"), std::string::npos) << run.output;
    run = Verify({"--all", "--read-data", "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const nlohmann::json out = nlohmann::json::parse(run.output, nullptr, false);
    ASSERT_FALSE(out.is_discarded()) << run.output;
    EXPECT_EQ(out["ok"], 3) << run.output;
    EXPECT_EQ(out["sound"], true);
}

// --read-data reads every byte through the set reader with the job's password: a flipped payload
// byte of an encrypted set, which its size and framing do not show, is found; a set the password
// does not open is not counted as sound. The sets stream from the storage server as from a folder.
TEST_F(VerifyTest, ReadingEveryByteFindsAFlippedPayloadByteOfAnEncryptedSet) {
    StartDepot();
    const std::string folder = work_ + "sets/";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    SQLJOB_PARAM local = BackupJob("sealed", "sales", folder);
    local.encrypt = true;
    local.encryptpwd = kPassword;
    SaveJob(local);
    SQLJOB_PARAM remote = BackupJob("sealed depot", "sales", "/sealed/");
    UseDepot(remote, "/sealed/");
    remote.encrypt = true;
    remote.encryptpwd = kPassword;
    SaveJob(remote);
    ASSERT_EQ(mkdir((depotRoot_ + "sealed").c_str(), 0700), 0);

    Stored sound = MakeStored(1, 400000, true);
    Stored flipped = MakeStored(2, 400000, true);
    WriteFile(folder + sound.name, sound.bytes);
    WriteFile(folder + sound.name + ".sha256", FormatManifest(sound.manifest));
    std::string damaged = flipped.bytes;
    damaged[200000] ^= 0x01;  // inside a chunk's payload: the chunk headers stay sound
    WriteFile(folder + flipped.name, damaged);
    WriteFile(depotRoot_ + "sealed/" + sound.name, sound.bytes);

    AgentRun run = Verify({"sealed", "--read-data"});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_EQ(LineOf(run.output, sound.name).rfind("OK ", 0), 0u) << run.output;
    EXPECT_EQ(LineOf(run.output, flipped.name).rfind("DAMAGED ", 0), 0u) << run.output;
    // Without a manifest or record the remote check cannot tell; its framing is sound.
    run = Verify({"sealed", "--remote"});
    EXPECT_EQ(LineOf(run.output, flipped.name).rfind("UNCHECKED ", 0), 0u) << run.output;

    run = Verify({"sealed depot", "--read-data"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(LineOf(run.output, sound.name).rfind("OK ", 0), 0u) << run.output;

    // The storage server is gone (killed): no check passes, and the exit says so.
    depot_->Kill();
    for (const char* mode : {"--remote", "--read-data"}) {
        run = Verify({"sealed depot", mode});
        EXPECT_EQ(run.exitCode, 1) << mode << ": " << run.output;
        EXPECT_EQ(run.output.find("OK "), std::string::npos) << mode << ": " << run.output;
        EXPECT_NE(run.output.find("unreadable"), std::string::npos) << mode << ": " << run.output;
    }

    // A job whose password does not open the sets (changed since): not a pass.
    SQLJOB_PARAM changed = BackupJob("sealed anew", "sales", folder);
    changed.encrypt = true;
    changed.encryptpwd = "another password";
    SaveJob(changed);
    run = Verify({"sealed anew", "--read-data"});
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_EQ(LineOf(run.output, sound.name).rfind("UNCHECKED ", 0), 0u) << run.output;
    EXPECT_NE(LineOf(run.output, sound.name).find("password"), std::string::npos) << run.output;
}

// --subset next/M: M runs check every set exactly once, then the rotation starts again; N/M checks
// one fixed share.
TEST_F(VerifyTest, RotatingSharesCoverEverySetOnceInMRuns) {
    const std::string folder = work_ + "sets/";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    SQLJOB_PARAM job = BackupJob("rotating", "sales", folder);
    SaveJob(job);
    std::set<std::string> all;
    for (int n = 1; n <= 9; ++n) {
        Stored stored = MakeStored(n, 3000);
        WriteFile(folder + stored.name, stored.bytes);
        WriteFile(folder + stored.name + ".sha256", FormatManifest(stored.manifest));
        all.insert(folder + stored.name);
    }
    WriteFile(folder + "[other]_[full]_[2026_12_01_10_00_00].bk", "not this job's database");
    auto share = [&](const std::string& subset) {
        const AgentRun run = Verify({"rotating", "--subset", subset, "--json"});
        EXPECT_EQ(run.exitCode, 0) << run.output;
        std::vector<std::string> paths;
        const nlohmann::json out = nlohmann::json::parse(run.output, nullptr, false);
        EXPECT_FALSE(out.is_discarded()) << run.output;
        if (out.is_discarded()) return paths;
        for (const auto& set : out["jobs"][0]["sets"]) {
            EXPECT_EQ(set["verdict"], "OK") << run.output;
            paths.push_back(set["path"]);
        }
        return paths;
    };
    std::multiset<std::string> seen;
    std::vector<std::vector<std::string>> rounds;
    for (int round = 0; round < 3; ++round) {
        rounds.push_back(share("next/3"));
        seen.insert(rounds.back().begin(), rounds.back().end());
    }
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), all);
    EXPECT_EQ(seen.size(), all.size());  // none twice
    EXPECT_EQ(share("next/3"), rounds[0]);
    EXPECT_EQ(share("2/3"), rounds[1]);
    const AgentRun bad = Verify({"rotating", "--subset", "4/3"});
    EXPECT_EQ(bad.exitCode, 2) << bad.output;

    // Two jobs of one database with one destination share their sets: --all says and counts
    // each set once.
    SQLJOB_PARAM twin = BackupJob("rotating twin", "sales", folder);
    SaveJob(twin);
    const AgentRun both = Verify({"--all"});
    EXPECT_EQ(both.exitCode, 0) << both.output;
    for (const std::string& path : all) {
        const size_t first = both.output.find(path + ":");
        ASSERT_NE(first, std::string::npos) << both.output;
        EXPECT_EQ(both.output.find(path + ":", first + 1), std::string::npos) << both.output;
    }
    EXPECT_NE(both.output.find("9 set(s) checked: 9 OK"), std::string::npos) << both.output;
}

}  // namespace
}  // namespace quendel::agent::testing

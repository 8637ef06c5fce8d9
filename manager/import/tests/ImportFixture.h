#pragma once
// A private data directory with its inner database, a SQL Server stand-in, and backup set files
// made the way the agent makes them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <QTemporaryDir>
#include <cstdlib>
#include <fstream>
#include <string>

#include "backupset/MyMedia.h"
#include "core/DateTime.h"
#include "jobplan/SqlLink.h"
#include "jobstore/JobParam.h"
#include "jobstore/SqlText.h"
#include "jobstore/Tdm.h"
#include "testsupport/StandinProcess.h"

namespace quendel::manager::test {

class ImportFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.isValid());
        dir_ = temp_.path().toStdString();
        home_ = dir_ + "/home";
        sets_ = dir_ + "/sets/";
        ASSERT_EQ(0, system(("mkdir -p '" + home_ + "' '" + sets_ + "'").c_str()));
        setenv("QUENDEL_HOME", home_.c_str(), 1);
        setenv("QUENDEL_PIPE_DIR", (dir_ + "/pipe").c_str(), 1);
        ASSERT_TRUE(dm_.OpenOrCreate(home_ + "/coredata.dl_"));
    }

    void StartServer() {
        ASSERT_EQ(0, mkdir((dir_ + "/sql").c_str(), 0700));
        ASSERT_TRUE(server_.Start(QUENDEL_TEST_BIN_DIR, dir_ + "/sql")) << server_.error();
        Status opened = link_.Open(server_.LocalConnection(), 10);
        ASSERT_TRUE(opened.ok()) << opened.message();
    }

    // Runs a statement on the stand-in that must succeed.
    void MustExec(const std::string& sql) {
        SqlResult result;
        Status done = link_.Query(sql, &result);
        ASSERT_TRUE(done.ok()) << sql << ": " << done.message();
    }

    // A backup set file as the agent writes it, its header naming the logical files.
    static void WriteSet(const std::string& path, const TextList& names,
                         const std::string& payload = "page data", uint32_t format = 2,
                         uint32_t codec = setformat2::kCodecZlib) {
        struct Out final : ByteSink {
            std::ofstream file;
            Status Append(const uint8_t* data, size_t count) override {
                file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(count));
                return file ? Status::Ok() : Status::Error("cannot write the set");
            }
            Status Finish() override { return Status::Ok(); }
            void Abort() override {}
        } out;
        out.file.open(path, std::ios::binary | std::ios::trunc);
        MyMedia media;
        MediaWriteOptions options;
        options.format = format;
        options.codec = codec;
        media.SetWriteOptions(options);
        const std::string extra = ListText(names);
        Status begun = media.BeginWrite(path.substr(path.rfind('/') + 1), true, 6, false, 0, 0, "",
                                        extra.data(), extra.size(), &out);
        ASSERT_TRUE(begun.ok()) << begun.message();
        Status written = media.WriteData(payload.data(), payload.size(), true);
        ASSERT_TRUE(written.ok()) << written.message();
    }

    static void SetModified(const std::string& path, TDateTime when) {
        struct utimbuf times;
        times.actime = times.modtime = ToTimeT(when);
        ASSERT_EQ(0, utime(path.c_str(), &times)) << path;
    }

    static TDateTime At(int year, int month, int day, int hour, int minute, int second) {
        DateTimeFields f;
        f.year = year, f.month = month, f.day = day, f.hour = hour, f.minute = minute,
        f.second = second;
        return EncodeDateTime(f);
    }

    // The run records naming a file.
    std::unique_ptr<TQuery> RecordsOf(const std::string& path) {
        return dm_.OpenQuery(
            SqlFormat("select * from job where backupset='%s'", SqlText(path).c_str()));
    }
    int RecordCount() {
        auto q = dm_.OpenQuery("select count(*) as n from job");
        return q ? q->AsInt("n") : -1;
    }

    QTemporaryDir temp_;
    std::string dir_, home_, sets_;
    Tdm dm_;
    quendel::test::StandinProcess server_;
    SqlLink link_;
};

}  // namespace quendel::manager::test

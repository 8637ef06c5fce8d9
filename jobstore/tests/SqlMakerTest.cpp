#include <gtest/gtest.h>

#include "jobstore/SqlMaker.h"
#include "jobstore/SqlText.h"

namespace quendel {
namespace {

TDateTime At(int y, int mo, int d, int h, int mi, int s) {
    return EncodeDateTime({y, mo, d, h, mi, s, 0});
}

TEST(SqlMaker, InsertKeepsPairsInOrder) {
    TSqlMaker m;
    m.SetTable("jobres");
    m.AddInteger("[id]", -1507470996);
    m.AddText("[jobname]", "Daily");
    m.AddBool("[localmachine]", true);
    m.AddDateTime("[lastruntime]", At(2006, 5, 1, 14, 3, 9));
    m.AddDateTime("[lastendtime]", 0);
    EXPECT_EQ(m.Build(),
              "insert into jobres ([id],[jobname],[localmachine],[lastruntime],[lastendtime]) "
              "values (-1507470996,'Daily',1,'2006-05-01 14:03:09','1899-12-30 00:00:00')");
}

TEST(SqlMaker, UpdateHasTwoBlanksBeforeSet) {
    TSqlMaker m;
    m.AddText("[jobname]", "Daily");
    m.AddInteger("[jobtype]", 0);
    m.SetTable("jobres");
    m.SetUpdate();  // the mode may follow the pairs
    EXPECT_EQ(m.Build(), "update jobres  set [jobname]='Daily',[jobtype]=0");
}

TEST(SqlMaker, QuotesAreDoubledInsideTheLiteral) {
    TSqlMaker m;
    m.SetTable("job");
    m.AddText("[jobname]", "O'Brien's job");
    m.AddText("[destdir]", "x'); delete from jobres; --");
    EXPECT_EQ(m.Build(),
              "insert into job ([jobname],[destdir]) values ('O''Brien''s job',"
              "'x''); delete from jobres; --')");
}

TEST(SqlMaker, ClearStartsAnInsertFromScratch) {
    TSqlMaker m;
    m.SetTable("jobres");
    m.SetUpdate();
    m.AddInteger("[status]", 1);
    m.Clear();
    EXPECT_FALSE(m.IsUpdate());
    EXPECT_EQ(m.Build(), "insert into jobres () values ()");
    m.SetUpdate();
    EXPECT_EQ(m.Build(), "update jobres ");
    m.Clear();
    m.AddInteger("[status]", 2);
    EXPECT_EQ(m.Build(), "insert into jobres ([status]) values (2)");
}

TEST(SqlText, DoublesEverySingleQuote) {
    struct Case {
        const char* in;
        const char* body;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"'", "''"},
        {"a''b", "a''''b"},
        {"x' or '1'='1", "x'' or ''1''=''1"},
        {"M\xC3\xBCller \"q\"", "M\xC3\xBCller \"q\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SqlText(c.in), c.body) << c.in;
        EXPECT_EQ(SqlQuote(c.in), std::string("'") + c.body + "'") << c.in;
    }
    EXPECT_EQ(SqlDateTime(At(2026, 12, 13, 0, 5, 59)), "'2026-12-13 00:05:59'");
    EXPECT_EQ(SqlFormat("select * from job where id=%d and x='%s'", 7, SqlText("a'b").c_str()),
              "select * from job where id=7 and x='a''b'");
    EXPECT_EQ(SqlFormat("%s", std::string(5000, 'y').c_str()).size(), 5000u);
}

}  // namespace
}  // namespace quendel

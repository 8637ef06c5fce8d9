#include <gtest/gtest.h>

#include "dbpump/Statements.h"

using namespace quendel::dbpump;

TEST(DbPumpStatements, BackupTexts) {
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {BackupToDiskStatement("sales", "/b/s.bak", 1),
         "BACKUP DATABASE \"sales\" TO DISK='/b/s.bak' "},
        {BackupToDiskStatement("sales", "/b/s.bak", 0),
         "BACKUP DATABASE \"sales\" TO DISK='/b/s.bak' with differential"},
        {BackupToDiskStatement("sales", "/b/s.bak", 7),
         "BACKUP DATABASE \"sales\" TO DISK='/b/s.bak' with differential"},
        // A blank stays in the statement; the pipe name joins the words with '_'.
        {BackupPipeName("my sales", 1), "my_sales_full"},
        {BackupPipeName("my sales", 0), "my_sales_diff"},
        {BackupToPipeStatement("my sales", BackupPipeName("my sales", 1), 1),
         "BACKUP DATABASE \"my sales\" TO PIPE='//./pipe/my_sales_full' "},
        {BackupToPipeStatement("my sales", BackupPipeName("my sales", 0), 0),
         "BACKUP DATABASE \"my sales\" TO PIPE='//./pipe/my_sales_diff' with differential"},
        // Quotes in values cannot end the name or the literal.
        {BackupToDiskStatement("a\"b", "/x'; drop database y --", 1),
         "BACKUP DATABASE \"a\"\"b\" TO DISK='/x''; drop database y --' "},
        {BackupToPipeStatement("o'neil", BackupPipeName("o'neil", 1), 1),
         "BACKUP DATABASE \"o'neil\" TO PIPE='//./pipe/o''neil_full' "},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(DbPumpStatements, RestoreTexts) {
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {RestoreStatement("s", "disk", "/d/s", nullptr, ""),
         "restore database \"s\" from disk='/d/s' "},
        {RestoreStatement("s", "disk", "/d/s", "norecovery", ""),
         "restore database \"s\" from disk='/d/s' with norecovery"},
        {RestoreStatement("t", "disk", "/d/s", "recovery", "REPLACE, MOVE 'a' TO '/x/a.mdf'"),
         "restore database \"t\" from disk='/d/s' with recovery , REPLACE, MOVE 'a' TO "
         "'/x/a.mdf'"},
        {RestoreStatement("t", "pipe", "\\\\.\\pipe\\full", "norecovery", "REPLACE"),
         "restore database \"t\" from pipe='\\\\.\\pipe\\full' with norecovery , REPLACE"},
        // Blank options add no clause rather than a dangling comma.
        {RestoreStatement("t", "pipe", "\\\\.\\pipe\\diff", "recovery", "  "),
         "restore database \"t\" from pipe='\\\\.\\pipe\\diff' with recovery"},
        {RestoreStatement("it's", "disk", "/d/it's", "recovery", ""),
         "restore database \"it's\" from disk='/d/it''s' with recovery"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(DbPumpStatements, PipeNameInStatement) {
    struct Case {
        const char* statement;
        const char* pipe;
    } cases[] = {
        {"RESTORE DATABASE [x] FROM PIPE='\\\\.\\pipe\\full' WITH NORECOVERY", "\\\\.\\pipe\\full"},
        {"restore database \"x\" from pipe = '//./pipe/x_full' with recovery", "//./pipe/x_full"},
        {"restore database [pipe] from Pipe='it''s'", "it's"},
        {"restore database [mypipe] from disk='/d/pipe=1'", ""},
        {"select 1", ""},
        {"restore database [x] from pipe='unterminated", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(PipeNameInStatement(c.statement), c.pipe) << c.statement;
}

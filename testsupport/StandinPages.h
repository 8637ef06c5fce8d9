#pragma once
// A damaged page in a stand-in database, made the way DBAs make one on SQL Server: DBCC IND names
// a data page of a table, DBCC WRITEPAGE writes over it in the data file. Needs a sysadmin
// connection (a local one, or a TCP login added with StandinProcess::AddLogin).
//
//   int64_t page = StandinDataPage(conn, "sales", "orders", &error);
//   DamageStandinPage(conn, "sales", page, &error);
//   // DBCC CHECKDB ('sales') now fails with 8939 and 8928 for page (1:<page>); every backup
//   // taken from now on carries the damage, and so does any database restored from one.
#include <cstdint>
#include <string>

#include "sqlclient/SqlClient.h"

namespace quendel::test {

// A data page (DBCC IND's PageType 1 at IndexLevel 0) of `table` in `database`: the third when
// the table has three or more, so neither its first nor its last; -1 with *error when it has
// none.
inline int64_t StandinDataPage(sql::SqlConnection& conn, const std::string& database, const std::string& table,
                               std::string* error) {
    auto literal = [](const std::string& text) {
        std::string s = "N'";
        for (char c : text) s += c == '\'' ? std::string("''") : std::string(1, c);
        return s + "'";
    };
    sql::SqlResult r = conn.Execute("DBCC IND (" + literal(database) + ", " + literal(table) + ", -1)");
    if (!r.ok) {
        *error = r.errorText;
        return -1;
    }
    int64_t chosen = -1;
    int seen = 0;
    for (size_t i = 0; i < r.rows.size(); ++i) {
        if (r.Text(i, "PageType") != "1" || r.Text(i, "IndexLevel") != "0") continue;
        if (seen++ < 3) chosen = std::stoll(r.Text(i, "PagePID"));
    }
    if (chosen < 0) *error = "table " + table + " of " + database + " has no data page";
    return chosen;
}

// Writes 8 bytes over the header of page `page` of the database's data file.
inline bool DamageStandinPage(sql::SqlConnection& conn, const std::string& database, int64_t page,
                              std::string* error) {
    std::string name = "[";
    for (char c : database) name += c == ']' ? std::string("]]") : std::string(1, c);
    sql::SqlResult r = conn.Execute("DBCC WRITEPAGE (" + name + "], 1, " + std::to_string(page) +
                                    ", 0, 8, 0x4242424242424242, 1) WITH NO_INFOMSGS");
    if (!r.ok) *error = r.errorText;
    return r.ok;
}

}  // namespace quendel::test

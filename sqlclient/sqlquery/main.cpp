// sqlquery -S "<connection string>" -Q "<statement>" [-t timeout-ms]
// Prints a result's rows tab-separated under a header line, or the error text on standard error
// with exit status 1.
#include <cstdlib>
#include <iostream>
#include <string>

#include "sqlclient/SqlClient.h"

int main(int argc, char** argv) {
    std::string server, query;
    // Used when -t is absent; atoi turns a non-numeric -t value into 0.
    int timeoutMs = 15000;
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::cout << "usage: sqlquery -S \"<connection string>\" -Q \"<statement>\" [-t ms]\n"
                     "  Runs one statement and prints its rows tab-separated under a header line;\n"
                     "  the error text goes to standard error with exit status 1.\n";
        return 0;
    }
    // Arguments are read as flag-value pairs; a trailing flag without a value is left to the count
    // check below.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "-S") server = argv[i + 1];
        else if (a == "-Q") query = argv[i + 1];
        else if (a == "-t") timeoutMs = std::atoi(argv[i + 1]);
        else {
            std::cerr << "usage: sqlquery -S \"<connection string>\" -Q \"<statement>\" [-t ms]\n";
            return 2;
        }
    }
    // Requires at least two pairs and no leftover argument, e.g. argc 5 for -S and -Q alone, 7
    // with -t; usage errors exit 2, connection and statement errors exit 1.
    if (argc < 5 || (argc - 1) % 2 != 0) {
        std::cerr << "usage: sqlquery -S \"<connection string>\" -Q \"<statement>\" [-t ms]\n";
        return 2;
    }
    quendel::sql::SqlConnection conn;
    quendel::Status opened = conn.Open(server, timeoutMs);
    if (!opened.ok()) {
        std::cerr << opened.message() << "\n";
        return 1;
    }
    quendel::sql::SqlResult r = conn.Execute(query);
    if (!r.ok) {
        std::cerr << r.errorText << "\n";
        return 1;
    }
    // A statement that returns no columns prints nothing and still exits 0.
    if (!r.columns.empty()) {
        for (size_t i = 0; i < r.columns.size(); ++i) std::cout << (i ? "\t" : "") << r.columns[i];
        std::cout << "\n";
        for (const auto& row : r.rows) {
            for (size_t i = 0; i < row.size(); ++i)
                std::cout << (i ? "\t" : "") << (row[i] ? *row[i] : std::string("NULL"));
            std::cout << "\n";
        }
    }
    return 0;
}

#pragma once
// The stored columns of a job record in one table: for every column its name, how its field is
// written into a statement and read from a row, and which rows hold it. Saving and loading jobs
// (jobres) and writing run records (job) all go through it, so a new column is one more line
// there (and one in the schema, with its upgrade of existing files).
#include <string>
#include <vector>

#include "jobstore/JobParam.h"
#include "jobstore/SqlMaker.h"
#include "jobstore/Tdm.h"

namespace quendel {

// Which rows hold a column, and how a load treats it (flags, combined).
enum JobColumnUse : unsigned {
    kBackupJobColumn = 1u << 0,   // a backup job's row: saved and loaded
    kRestoreJobColumn = 1u << 1,  // a restore job's row: saved and loaded
    kRunRecordColumn = 1u << 2,   // a run record: written
    kCipherColumn = 1u << 3,      // compression and encryption: the agent reads them for a
                                  // backup job only
    kNotLoadedColumn = 1u << 4,   // saved but never read back (the name comes from the look-up)
    kDrillJobColumn = 1u << 5,    // a drill job's row: saved and loaded
};

// Adds the pair "[column]" = value of every column that has any of `uses`, in table order.
void AddJobColumns(TSqlMaker& m, const SQLJOB_PARAM& job, unsigned uses);
// Reads from the current row every column that has any of `uses` and none of `except`; a
// column marked kNotLoadedColumn is never read.
void ReadJobColumns(const TQuery& q, SQLJOB_PARAM& job, unsigned uses, unsigned except = 0);
// The names of the columns that have any of `uses`, in table order.
std::vector<std::string> JobColumnNames(unsigned uses);

}  // namespace quendel

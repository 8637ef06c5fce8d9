#pragma once
// The statements that make a new inner database, in the order they run.
#include <string>
#include <vector>

namespace quendel {

struct SchemaStep {
    const char* statement;
    const char* failureMessage;  // shown when the step fails in a way ExecSql does not absorb
};

const std::vector<SchemaStep>& CoreDataSchema();

// Columns added after files were first made (new files have them from CoreDataSchema): a file
// that lacks one gets it when it is opened, empty in every row (NULL reads as 0, "").
struct AddedColumn {
    const char* table;
    const char* column;
    const char* type;
};
const std::vector<AddedColumn>& CoreDataAddedColumns();

}  // namespace quendel

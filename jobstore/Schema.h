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

}  // namespace quendel

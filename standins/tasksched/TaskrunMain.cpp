/*
 * Passes the process arguments to TaskrunMain and returns its exit code.
 */
#include "standins/tasksched/TaskrunCommand.h"

int main(int argc, char** argv) {
    return quendel::TaskrunMain(argc, argv);
}

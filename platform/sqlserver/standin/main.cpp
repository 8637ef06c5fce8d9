/*
 * Hands the process's arguments to StandinMain and returns its exit status unchanged.
 */
#include "platform/sqlserver/standin/Server.h"

int main(int argc, char** argv) { return quendel::standin::StandinMain(argc, argv); }

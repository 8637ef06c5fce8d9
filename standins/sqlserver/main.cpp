#include "standins/sqlserver/Server.h"

int main(int argc, char** argv) { return quendel::standin::StandinMain(argc, argv); }

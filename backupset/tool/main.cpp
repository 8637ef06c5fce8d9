#include "backupset/tool/BksetCli.h"

int main(int argc, char** argv) { return quendel::RunBkset(argc, argv); }

#pragma once
// The bkset command: checks, unpacks and makes backup sets without a restore.
//   bkset info FILE | verify FILE | extract FILE | pack   (bkset --help for the options)
// Exit status: 0 done / sound, 1 failed / not sound, 2 wrong usage.

namespace quendel {

int RunBkset(int argc, char** argv);

}  // namespace quendel

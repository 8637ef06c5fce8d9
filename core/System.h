#pragma once
// Where a program and its data live, and the few facts of the machine the system asks for.
#include <cstdint>
#include <string>

namespace quendel {

// Directory of the running executable, with a trailing '/'.
std::string ProgramDir();
// True when the running program is part of an installed tree: its directory is <prefix>/bin/
// beside <prefix>/lib/quendel/ (cmake --install, the Debian package). A build tree (every program
// and library in one directory) is not.
bool InstalledTree();
// The data directory of an installed tree when QUENDEL_HOME names none.
inline constexpr const char* kInstalledDataDir = "/var/lib/quendel/";
// Directory of the data files: $QUENDEL_HOME when set and not empty, else kInstalledDataDir in
// an installed tree and ProgramDir() in a build tree; with a trailing '/'. Read on every call so
// tests can switch it.
std::string DataDir();
// Directory of the run-time libraries (libdbpump.so, libdepotlink.so, libtaskplan.so), found from
// the program's own path: <prefix>/lib/quendel/ in an installed tree, else ProgramDir().
std::string LibraryDir();
// Directory of the files the programs read beside themselves (help pages, translations):
// <prefix>/share/quendel/ in an installed tree, else ProgramDir().
std::string SharedFilesDir();
// Directory of the help pages: SharedFilesDir() + "help/".
std::string HelpDir();
// Milliseconds of CLOCK_MONOTONIC as an unsigned 32-bit value (wraps like GetTickCount).
uint32_t TickCount();
// The host name cut at the first dot and at 15 characters.
std::string ComputerName();
// The user name of the running process.
std::string UserName();

// True when an argument is "--help" or "-h": the program then prints its usage to standard
// output and exits 0, before it opens a window or waits for anything.
bool AskedForHelp(int argc, char** argv);

// Appends '/' unless the text already ends in one (or is empty).
std::string WithTrailingSlash(std::string dir);
// The directory part of a path, with its trailing '/'; empty when there is none.
std::string DirectoryOf(const std::string& path);
// The file name part of a path (after the last '/' or '\').
std::string FileNameOf(const std::string& path);
// True when pid is this process or one that runs (also one of another user): files it left
// behind may still be in use.
bool ProcessMayRun(long pid);

}  // namespace quendel

#pragma once
// The agent program: runs one job per start. With a display it shows the window; without one
// (or with QUENDEL_HEADLESS=1) it runs headless and prints every window line to standard output.

namespace quendel::agent {

// Whether the window can be shown: a display (DISPLAY or WAYLAND_DISPLAY, or a Qt platform other
// than "offscreen"/"minimal" named by QT_QPA_PLATFORM) and QUENDEL_HEADLESS not set.
bool HasDisplay();

// The program's exit status: 0 only when the job ran and succeeded, so a scheduler that records
// it records the job's outcome.
constexpr int kExitSucceeded = 0;
constexpr int kExitFailed = 1;       // the job failed or was cancelled
constexpr int kExitNotStarted = 2;   // no job was named

// Headless: runs the job named by args (after the program path) and returns when it has ended.
// SIGINT and SIGTERM ask the job to cancel, like "Cancel Job" answered with Yes.
int RunHeadless(int argc, char** argv);

// The whole program; returns the exit status.
int AgentMain(int argc, char** argv);

}  // namespace quendel::agent

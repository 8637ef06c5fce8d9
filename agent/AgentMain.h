#pragma once
// The agent program: runs one job per start. With a display it shows the window; without one
// (or with QUENDEL_HEADLESS=1) it runs headless and prints every window line to standard output.

namespace quendel::agent {

// Whether the window can be shown: a display (DISPLAY or WAYLAND_DISPLAY, or a Qt platform other
// than "offscreen"/"minimal" named by QT_QPA_PLATFORM) and QUENDEL_HEADLESS not set.
bool HasDisplay();

// Headless: runs the job named by args (after the program path) and returns when it has ended.
// SIGINT and SIGTERM ask the job to cancel, like "Cancel Job" answered with Yes.
int RunHeadless(int argc, char** argv);

// The whole program.
int AgentMain(int argc, char** argv);

}  // namespace quendel::agent

#pragma once

namespace quendel {

// Shows the wizard modally with the caller's task parts. 1 when it closed through "Finish(&F)"
// (the typed name copied into nameOut), 0 otherwise. owner: a QObject* (a QWidget becomes the
// wizard's parent and gives its icon; a QApplication gives the application icon) or null. Makes
// a QApplication for the call when the host has none.
int OpenScheduler(void* owner, char* nameOut, const char* application, const char* parameters,
                  const char* workingDir, const char* defaultName, const char* comment,
                  char deleteWhenDone, char hidden);

}  // namespace quendel

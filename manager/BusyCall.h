#pragma once
// Calls to servers (SQL Server, the storage server) made from the manager's windows: the call runs
// on a thread of its own while the window stays responsive; after a moment a small modal window
// "fbusy" says what is being waited for and offers Cancel (Esc). Nothing else of the program
// waits for a server that accepts and never answers.
#include <QString>
#include <functional>

class QWidget;

namespace quendel::manager {

// Runs call on another thread and waits for it with the event loop running. True when the call
// ended, false when the user cancelled: the call then goes on alone and its results are dropped,
// so it must own (or share) everything it touches; the program waits for it at exit.
bool RunBusy(QWidget* parent, const QString& what, std::function<void()> call);

}  // namespace quendel::manager

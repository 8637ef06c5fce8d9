#pragma once
// The mail report sent after a job when the job asks for it.

namespace quendel::agent {

class TJobThread;

// Sends the report lines (and the run log when asked); failures are written to the run log.
void SendReport(TJobThread& thread);

}  // namespace quendel::agent

/*
 * Defines a SendReport that takes only the job thread and does nothing.
 */
#include "agent/MailReport.h"

#include "agent/JobThread.h"

namespace quendel::agent {

void SendReport(TJobThread&) {}

}  // namespace quendel::agent

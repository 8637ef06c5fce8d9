#pragma once
// The mail report sent after a job when the job asks for it: the report lines as a plain-text
// body, the run log attached when asked, through SMTP (AUTH LOGIN when an account is set,
// STARTTLS when the server offers it).
#include <cstdint>
#include <string>
#include <vector>

#include "core/Status.h"

namespace quendel {
struct SQLJOB_PARAM;
}

namespace quendel::agent {

class RunContext;

// The subject: for "<default>" (any letter case) "<job> Job Report(<run end> , <status text>)";
// else the job's own followed by " (<job> : <status text>)", so that every subject tells the job
// and its result.
std::string ReportSubject(const SQLJOB_PARAM& job, const std::string& jobName);
// The body: for a run that did not succeed, first why (the last lines of its run log before the
// report), then the report lines, the last being the status line.
std::string ReportBody(const std::vector<std::string>& reportLines, int32_t status,
                       const std::string& runLog);
// Sends the mail; fails with the reason (never holding a password).
Status SendReport(RunContext& run, const std::string& subject);

}  // namespace quendel::agent

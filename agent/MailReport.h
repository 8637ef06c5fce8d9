#pragma once
// The mail report sent after a job when the job asks for it: the report lines as a plain-text
// body, the run log attached when asked, through SMTP (AUTH LOGIN when an account is set,
// STARTTLS when the server offers it).
#include <string>

namespace quendel {
struct SQLJOB_PARAM;
}

namespace quendel::agent {

class TJobThread;

// The subject: the job's own, or for "<default>" (any letter case)
// "<job> Job Report(<run end> , <status text>)".
std::string ReportSubject(const SQLJOB_PARAM& job, const std::string& jobName);
// Sends the mail; false with the reason (never holding a password) in *error.
bool SendReport(TJobThread& thread, const std::string& subject, std::string* error);

}  // namespace quendel::agent

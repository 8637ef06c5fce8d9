#include "agent/run/MailReport.h"

#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/run/RunContext.h"
#include "core/DateTime.h"
#include "core/FileUtil.h"
#include "jobstore/JobParam.h"
#include "core/System.h"
#include "core/Text.h"

namespace quendel::agent {

namespace {

constexpr long kMailTimeoutSeconds = 60;

// An address list as the mail components read it: addresses separated by commas (semicolons
// are taken too).
std::vector<std::string> Addresses(const std::string& list) {
    std::vector<std::string> out;
    std::string current;
    for (char c : list + ",") {
        if (c == ',' || c == ';') {
            std::string a = Trim(current);
            if (!a.empty()) out.push_back(a);
            current.clear();
        } else {
            current += c;
        }
    }
    return out;
}

// The bare address of "Name <a@b>" for the envelope.
std::string EnvelopeAddress(const std::string& address) {
    size_t open = address.find('<');
    size_t close = address.find('>', open == std::string::npos ? 0 : open);
    std::string bare = open != std::string::npos && close != std::string::npos
                           ? address.substr(open + 1, close - open - 1)
                           : address;
    std::string out(1, '<');
    out.append(bare).push_back('>');
    return out;
}

// Header values never carry a line end.
std::string HeaderValue(std::string text) {
    std::replace(text.begin(), text.end(), '\r', ' ');
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

CURLcode Send(const SQLJOB_PARAM& job, const std::string& subject, const std::string& body,
              const std::string& logPath, const char* loginOptions, std::string* error) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        *error = "cannot start the mail client";
        return CURLE_FAILED_INIT;
    }
    char errorBuffer[CURL_ERROR_SIZE] = {};
    const std::string url = "smtp://" + job.mailserver + ":" + std::to_string(job.mailport);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kMailTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // STARTTLS when the server offers it. An account's password never goes out in the clear:
    // with an account the mail is not sent to a server without STARTTLS.
    curl_easy_setopt(curl, CURLOPT_USE_SSL,
                     static_cast<long>(job.mailaccount.empty() ? CURLUSESSL_TRY : CURLUSESSL_ALL));
    // The server's certificate is checked against the system's authorities, or against the PEM
    // file SSL_CERT_FILE names (a private authority).
    if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile != nullptr && *caFile != '\0') {
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile);
    }
    if (!job.mailaccount.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, job.mailaccount.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, job.mailpassword.c_str());
        if (loginOptions) curl_easy_setopt(curl, CURLOPT_LOGIN_OPTIONS, loginOptions);
    }
    const std::string from = EnvelopeAddress(job.mailsender);
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
    curl_slist* recipients = nullptr;
    const std::vector<std::string> to = Addresses(job.mailto);
    const std::vector<std::string> cc = Addresses(job.mailcc);
    for (const auto& a : to) recipients = curl_slist_append(recipients, EnvelopeAddress(a).c_str());
    for (const auto& a : cc) recipients = curl_slist_append(recipients, EnvelopeAddress(a).c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);

    auto join = [](const std::vector<std::string>& list) {
        std::string out;
        for (const auto& a : list) out += (out.empty() ? "" : ", ") + a;
        return out;
    };
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("From: " + HeaderValue(job.mailsender)).c_str());
    headers = curl_slist_append(headers, ("To: " + HeaderValue(join(to))).c_str());
    if (!cc.empty()) headers = curl_slist_append(headers, ("Cc: " + HeaderValue(join(cc))).c_str());
    headers = curl_slist_append(headers, ("Subject: " + HeaderValue(subject)).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    curl_mime* mime = curl_mime_init(curl);
    curl_mimepart* text = curl_mime_addpart(mime);
    curl_mime_data(text, body.c_str(), CURL_ZERO_TERMINATED);
    curl_mime_type(text, "text/plain");
    // A run without a run log (it could not be created) mails its report without the file.
    if (job.mailattachlog && !logPath.empty() && access(logPath.c_str(), R_OK) == 0) {
        curl_mimepart* attachment = curl_mime_addpart(mime);
        curl_mime_filedata(attachment, logPath.c_str());
        curl_mime_encoder(attachment, "base64");
    }
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);

    CURLcode result = curl_easy_perform(curl);
    if (result != CURLE_OK) {
        *error = errorBuffer[0] ? errorBuffer : curl_easy_strerror(result);
    }
    curl_mime_free(mime);
    curl_slist_free_all(headers);
    curl_slist_free_all(recipients);
    curl_easy_cleanup(curl);
    return result;
}

}  // namespace

std::string ReportSubject(const SQLJOB_PARAM& job, const std::string& jobName) {
    std::string lower = job.mailsubject;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "<default>") {
        return job.mailsubject + " (" + jobName + " : " + StatusText(job.status) + ")";
    }
    return jobName + " Job Report(" + FormatDateTime(job.runend) + " , " + StatusText(job.status) +
           ")";
}

std::string ReportBody(const std::vector<std::string>& reportLines, int32_t status,
                       const std::string& runLog) {
    constexpr size_t kReasonLines = 20;
    std::string body;
    if (status != kStatusSucceeded) {
        // The log's lines up to the status line that are not report lines: the run's own
        // account of what went wrong.
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < runLog.size()) {
            size_t end = runLog.find('\n', start);
            if (end == std::string::npos) end = runLog.size();
            const std::string line = Trim(runLog.substr(start, end - start));
            if (line.rfind("Job Status :", 0) == 0) break;
            // The report lines follow anyway.
            if (!line.empty() &&
                std::find(reportLines.begin(), reportLines.end(), line) == reportLines.end()) {
                lines.push_back(line);
            }
            start = end + 1;
        }
        if (!lines.empty()) {
            body += "Why the job did not succeed (the last lines of its run log):\r\n";
            const size_t first = lines.size() > kReasonLines ? lines.size() - kReasonLines : 0;
            for (size_t i = first; i < lines.size(); ++i) body += "  " + lines[i] + "\r\n";
            body += "\r\n";
        }
    }
    for (const std::string& line : reportLines) body += line + "\r\n";
    return body;
}

Status SendReport(RunContext& thread, const std::string& subject) {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
    const SQLJOB_PARAM& job = thread.Job();
    std::string runLog;
    ReadWholeFile(thread.LogPath(), &runLog);
    const std::string body = ReportBody(thread.ReportLines(), job.status, runLog);
    // Log in with LOGIN first, as the mail components did; a server without it gets its own
    // choice of mechanism.
    std::string error;
    CURLcode result = Send(job, subject, body, thread.LogPath(),
                           job.mailaccount.empty() ? nullptr : "AUTH=LOGIN", &error);
    if (result == CURLE_LOGIN_DENIED && !job.mailaccount.empty()) {
        result = Send(job, subject, body, thread.LogPath(), nullptr, &error);
    }
    return result == CURLE_OK ? Status::Ok() : Status::Error(error);
}

}  // namespace quendel::agent

#include "manager/JobRows.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <algorithm>
#include <cctype>
#include <vector>

#include "jobstore/JobStore.h"
#include "jobstore/RunRecords.h"

namespace quendel::manager {
namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

// The last run columns: a blank for a job that never ran; the message only for a failed run.
QString LastRunText(const SQLJOB_PARAM& job) {
    return job.status == kStatusNewJob ? QString(" ") : DisplayDateTime(job.lastruntime);
}
// A failed run and a skipped drill say why.
bool HasMessage(const SQLJOB_PARAM& job) { return job.status == kStatusFailed || job.status == kStatusSkipped; }
QString MessageText(const SQLJOB_PARAM& job) {
    return HasMessage(job) ? Q(job.message).section('\n', 0, 0) : QString(" ");
}

// The verdict a run status stands for.
QString VerdictOfStatus(int32_t status) {
    switch (status) {
        case kStatusSucceeded: return "PASS";
        case kStatusFailed: return "FAIL";
        case kStatusSkipped: return "SKIPPED";
        default: return QString();
    }
}

QString PointText(const std::string& point) {
    if (point == "latest") return "Latest";
    if (point == "random") return "Random";
    return Q(point);
}

// Lines the agent writes after the engine has ended: a failure is never among them.
bool IsAfterEngineLine(const std::string& line) {
    static const char* const kPrefixes[] = {"+++", "total bytes  =", "total inbytes  =",
                                            "Begin to clean ", "Finish cleanning ", "Do not pure "};
    for (const char* prefix : kPrefixes) {
        if (line.rfind(prefix, 0) == 0) return true;
    }
    return line.size() > 10 && line.compare(line.size() - 10, 10, " Cleaned! ") == 0;
}

// A line that reports a failure in the agent's, the storage server's or SQL Server's words. The
// run's header lines name the job, its sets and files, whatever words those hold.
bool ReadsAsFailure(const std::string& line) {
    static const char* const kHeaders[] = {"Job : ",          "Job Type :",   "Level :",
                                           "Start Time : ",   "Backup Set : ", "Base Full Set : ",
                                           "Staging file : ", "Bytes : "};
    for (const char* header : kHeaders) {
        if (line.rfind(header, 0) == 0) return false;
    }
    std::string lower(line.size(), ' ');
    std::transform(line.begin(), line.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const char* const kWords[] = {"fail",    "error",  "cannot", "can't",       "cann't",
                                         "refused", "denied", "invalid", "unreachable", "msg ",
                                         "abnormally", "***",   "no such", "not found"};
    for (const char* word : kWords) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}
// The drillresult of the newest drill run record of that job name; "" without one.
std::string NewestDrillResult(Tdm& dm, const std::string& jobname) {
    std::string result;
    auto q = QueryRunRecordsOfJob(dm, jobname);
    // Oldest first: the last drill record is the newest.
    for (; q && !q->Eof(); q->Next()) {
        if (q->AsInt("jobtype") == kDrillJob) result = q->AsText("drillresult");
    }
    return result;
}

QString ServerText(const SQLJOB_PARAM& job) {
    return job.localmachine ? QString("Local/Network Shares") : Q(job.remotehost);
}

}  // namespace

QString DisplayDateTime(TDateTime value) {
    DateTimeFields f = DecodeDateTime(value);
    QDateTime when(QDate(f.year, f.month, f.day), QTime(f.hour, f.minute, f.second));
    // One format in every list, whatever the desktop's locale: it sorts as text and reads the
    // same as the run logs' and the set names' times.
    return when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

std::string LastRunError(const std::string& log) {
    const size_t status = log.rfind("Job Status : *****Failed!!!");
    if (status == std::string::npos) return std::string();
    // The run's lines up to the status line, from its last start frame on.
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < status) {
        size_t end = log.find('\n', from);
        if (end == std::string::npos || end > status) end = status;
        std::string line = log.substr(from, end - from);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.rfind("++++++++++ Preparing", 0) == 0) lines.clear();
        if (!line.empty() && !IsAfterEngineLine(line)) lines.push_back(line);
        from = end + 1;
    }
    if (lines.empty()) return std::string();
    size_t first = lines.size() - 1;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (ReadsAsFailure(lines[i])) {
            first = i;
            break;
        }
    }
    std::string text;
    for (size_t i = first; i < lines.size(); ++i) text += (text.empty() ? "" : "\n") + lines[i];
    return text;
}

QString FullCellText(const SQLJOB_PARAM& job, const QString& shown, bool messageColumn) {
    return messageColumn && HasMessage(job) ? Q(job.message) : shown;
}

DrillOutcome ParseDrillResult(const std::string& json) {
    DrillOutcome outcome;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(json));
    if (!doc.isObject()) return outcome;
    const QJsonObject result = doc.object();
    const QString verdict = result["verdict"].toString();
    if (verdict != "PASS" && verdict != "FAIL" && verdict != "SKIPPED") return outcome;
    outcome.verdict = verdict;
    outcome.step = result["step"].toString();
    outcome.reason = result["reason"].toString();
    outcome.point = result["point"].toString();
    for (const QJsonValue& set : result["sets"].toArray()) {
        if (set.isString()) outcome.sets << set.toString();
    }
    if (result["restore_seconds"].isDouble()) outcome.restoreSeconds = result["restore_seconds"].toDouble();
    return outcome;
}

DrillOutcome LastDrillOutcome(const SQLJOB_PARAM& job) {
    const QString verdict = VerdictOfStatus(job.status);
    DrillOutcome outcome = ParseDrillResult(job.drillresult);
    // A skip fails the run of a drill that requires a pass.
    const bool requiredPassSkipped = job.status == kStatusFailed && outcome.verdict == "SKIPPED";
    // A record of another run (an older one, when the last run left none) tells nothing of it.
    if (outcome.verdict != verdict && !requiredPassSkipped) {
        outcome = DrillOutcome();
        outcome.verdict = verdict;
    }
    return outcome;
}

DrillVerdict DrillVerdictOf(const SQLJOB_PARAM& job, const std::string& runState, TDateTime runStart) {
    DrillVerdict shown;
    if (runState == "interrupted" && runStart >= job.lastruntime) {
        shown.text = "Interrupted";
        shown.status = kStatusFailed;
        return shown;
    }
    if (job.status == kStatusRunning || job.status == kStatusCanceled) {
        shown.text = Q(StatusText(job.status));
        shown.status = job.status;
        return shown;
    }
    const DrillOutcome outcome = LastDrillOutcome(job);
    shown.status = outcome.verdict.isEmpty() ? kStatusNewJob : job.status;
    shown.text = outcome.verdict;
    if (outcome.verdict == "FAIL" && !outcome.step.isEmpty()) shown.text += ": " + outcome.step;
    // A skip says why: it is never read as a pass.
    if (outcome.verdict == "SKIPPED") {
        const QString why = !outcome.step.isEmpty() ? outcome.step : outcome.reason.section('\n', 0, 0);
        if (!why.isEmpty()) shown.text += ": " + why;
    }
    return shown;
}

QString DurationText(double seconds) {
    if (seconds < 0) return QString();
    if (seconds < 60) return QString::number(seconds, 'f', 1) + " s";
    const qint64 whole = qint64(seconds + 0.5);
    if (whole < 3600) return QString("%1 min %2 s").arg(whole / 60).arg(whole % 60, 2, 10, QChar('0'));
    return QString("%1 h %2 min").arg(whole / 3600).arg(whole % 3600 / 60, 2, 10, QChar('0'));
}

QString DrillDetailText(const DrillOutcome& outcome) {
    QStringList lines;
    if (!outcome.point.isEmpty()) lines << "Point: " + outcome.point;
    if (!outcome.sets.isEmpty()) lines << "Sets: " + outcome.sets.join(", ");
    if (outcome.restoreSeconds >= 0) lines << "Restore time: " + DurationText(outcome.restoreSeconds);
    if (!outcome.reason.isEmpty()) lines << "Reason: " + outcome.reason;
    return lines.join('\n');
}

QStringList DrillRowTexts(const SQLJOB_PARAM& job, const DrillVerdict& verdict) {
    const DrillOutcome outcome = LastDrillOutcome(job);
    const QString restoreTime = DurationText(outcome.restoreSeconds);
    return {Q(job.jobname),   Q(job.drilljob),
            PointText(job.drillpoint), LastRunText(job),
            verdict.text.isEmpty() ? QString(" ") : verdict.text,
            restoreTime.isEmpty() ? QString(" ") : restoreTime,
            MessageText(job)};
}

std::string LastRunError(Tdm& dm, const std::string& jobname) {
    std::vector<STOREDLOG_ENTRY> entries;
    std::string content;
    if (!ListStoredLogs(dm, jobname, &entries) || entries.empty()) return std::string();
    if (!ReadStoredLog(dm, entries.front().id, &content)) return std::string();
    return LastRunError(content);
}

QStringList BackupRowTexts(const SQLJOB_PARAM& job) {
    return {Q(job.jobname),         Q(job.databasename), Q(LevelText(job.backuplevel)),
            ServerText(job),        Q(job.destdir),      LastRunText(job),
            Q(StatusText(job.status)), MessageText(job)};
}

QStringList RestoreRowTexts(const SQLJOB_PARAM& job) {
    return {Q(job.jobname), Q(job.databasename), ServerText(job),
            LastRunText(job), Q(StatusText(job.status)), MessageText(job)};
}

bool LoadJobs(Tdm& dm, int32_t jobtype, std::vector<std::unique_ptr<SQLJOB_PARAM>>* jobs) {
    std::vector<std::string> names;
    if (!ListJobNames(dm, jobtype, &names)) return false;
    for (const std::string& name : names) {
        auto job = std::make_unique<SQLJOB_PARAM>();
        bool loaded = jobtype == kBackupJob  ? LoadBackupJob(dm, *job, name)
                      : jobtype == kDrillJob ? LoadDrillJob(dm, *job, name)
                                             : LoadRestoreJob(dm, *job, name);
        // A row that cannot be read back still gets its row, with what was read.
        if (!loaded) job->jobname = name;
        if (job->status == kStatusFailed) job->message = LastRunError(dm, name);
        if (jobtype == kDrillJob) {
            job->drillresult = NewestDrillResult(dm, name);
            // The drill's own words for a failure or a skip, where it left them.
            const QString reason = LastDrillOutcome(*job).reason;
            if (!reason.isEmpty()) job->message = reason.toStdString();
        }
        jobs->push_back(std::move(job));
    }
    return true;
}

int FindJobName(const QStringList& names, const QString& name) {
    for (int i = 0; i < names.size(); ++i) {
        if (names[i].compare(name, Qt::CaseInsensitive) == 0) return i;
    }
    return -1;
}

}  // namespace quendel::manager

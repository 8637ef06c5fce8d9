#include "manager/JobRows.h"

#include <QDateTime>
#include <QLocale>

#include "jobstore/JobStore.h"
#include "jobstore/RunRecords.h"

namespace quendel::manager {
namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

// The last run columns: a blank for a job that never ran; the message only for a failed run.
QString LastRunText(const SQLJOB_PARAM& job) {
    return job.status == kStatusNewJob ? QString(" ") : DisplayDateTime(job.lastruntime);
}
QString MessageText(const SQLJOB_PARAM& job) {
    return job.status == kStatusFailed ? Q(job.message) : QString(" ");
}
QString ServerText(const SQLJOB_PARAM& job) {
    return job.localmachine ? QString("Local/Network Shares") : Q(job.remotehost);
}

}  // namespace

QString DisplayDateTime(TDateTime value) {
    DateTimeFields f = DecodeDateTime(value);
    QDateTime when(QDate(f.year, f.month, f.day), QTime(f.hour, f.minute, f.second));
    QLocale locale = QLocale::system();
    // The long time format of some locales names the time zone; the stored times have none.
    QString timeFormat = locale.timeFormat(QLocale::LongFormat);
    timeFormat.remove(QLatin1String(" t")).remove(QLatin1String("t "));
    return locale.toString(when, locale.dateFormat(QLocale::ShortFormat) + " " + timeFormat.trimmed());
}

std::string LastRunError(const std::string& log) {
    // The last line before the failed status line that is not one of the run's frame lines.
    const size_t status = log.rfind("Job Status : *****Failed!!!");
    if (status == std::string::npos) return std::string();
    size_t end = status;
    while (end > 0) {
        const size_t begin = log.rfind('\n', end - 1);
        const size_t from = begin == std::string::npos ? 0 : begin + 1;
        std::string line = log.substr(from, end - from);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.pop_back();
        if (!line.empty() && line.rfind("+++", 0) != 0) return line;
        if (begin == std::string::npos) break;
        end = begin;
    }
    return std::string();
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
        bool loaded = jobtype == kBackupJob ? LoadBackupJob(dm, *job, name)
                                            : LoadRestoreJob(dm, *job, name);
        // A row that cannot be read back still gets its row, with what was read.
        if (!loaded) job->jobname = name;
        if (job->status == kStatusFailed) job->message = LastRunError(dm, name);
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

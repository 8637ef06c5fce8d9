#include "jobstore/FileSets.h"

#include <algorithm>

#include "jobstore/SqlText.h"
#include "core/System.h"

namespace quendel {

const char* const kFileSetFull = "full";
const char* const kFileSetDiff = "diff";
const char* const kFileSetLog = "log";
const char* const kFileSetTail = "tail";
const char* const kFileSetTailRestore = "tailrestore";

std::string QuotesToMarks(std::string text) {
    std::replace(text.begin(), text.end(), '\'', '\x01');
    return text;
}

std::string MarksToQuotes(std::string text) {
    std::replace(text.begin(), text.end(), '\x01', '\'');
    return text;
}

std::string BackupSetPath(const std::string& destdir, const std::string& backupset) {
    return WithTrailingSlash(destdir) + FileNameOf(backupset);
}

bool WriteFileSets(Tdm& dm, int32_t jobid, const std::vector<FILESET_STEP>& steps, bool editedJob) {
    // One transaction, so a failure never leaves a restore job with half its steps.
    if (!dm.ExecSql("begin immediate")) return false;
    bool ok = dm.ExecSql(SqlFormat(
        editedJob ? "delete from [fileset] where [jobid]=%d" : "delete from fileset where jobid=%d",
        jobid));
    for (size_t i = 0; ok && i < steps.size(); ++i) {
        const FILESET_STEP& step = steps[i];
        const char* format =
            editedJob ? "insert into fileset (jobid , detail ,bkset , extradata ,  ntype) values "
                        "(%d , '%s' , '%s' , '%s', 0)"
                      : "insert into fileset (jobid , detail , bkset , extradata , ntype) values "
                        "(%d , '%s' , '%s' , '%s' , 0)";
        ok = dm.ExecSql(SqlFormat(format, jobid, SqlText(QuotesToMarks(step.detail)).c_str(),
                                  SqlText(step.bkset).c_str(), SqlText(step.extradata).c_str()));
    }
    if (ok) ok = dm.ExecSql("commit");
    if (!ok) dm.ExecSql("rollback");
    return ok;
}

bool ReadFileSets(Tdm& dm, int32_t jobid, std::vector<FILESET_STEP>* steps) {
    auto q = dm.OpenQuery(SqlFormat("select * from fileset where jobid=%d", jobid));
    if (!q) return false;
    steps->clear();
    for (; !q->Eof(); q->Next()) {
        FILESET_STEP step;
        step.id = q->AsInt("id");
        step.jobid = q->AsInt("jobid");
        step.detail = MarksToQuotes(q->AsText("detail"));
        step.bkset = q->AsText("bkset");
        step.extradata = q->AsText("extradata");
        step.ntype = q->AsInt("ntype");
        steps->push_back(std::move(step));
    }
    std::stable_sort(steps->begin(), steps->end(),
                     [](const FILESET_STEP& a, const FILESET_STEP& b) { return a.id < b.id; });
    return true;
}

}  // namespace quendel

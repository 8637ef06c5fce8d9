// The retention sweep's plan, in process: which files of a destination a job's sweep deletes and
// why it keeps the others. One table of folders and jobs: every set older than the job's days
// (its runs have failed since), two jobs and two databases sharing a folder, sets dated in the
// future, a full/diff/diff/full/diff chain under several keepdays, sets without a job in their
// header (shown to be the job's by its run records, or not), foreign files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/run/Retention.h"
#include "agent/run/SetInventory.h"
#include "backupset/SetManifest.h"
#include "core/System.h"
#include "backupset/SetFormat.h"
#include "backupset/SetHeader.h"
#include "core/DateTime.h"
#include "testsupport/TempDir.h"

namespace quendel::agent {
namespace {

constexpr uint64_t kHere = 0x1111222233334444;   // this installation
constexpr uint64_t kThere = 0x5555666677778888;  // another one sharing the folder
constexpr uint32_t kJob = 7;                     // the job that sweeps
constexpr uint32_t kOtherJob = 8;
const std::string kDir = "/sets/";

enum class Maker { kJob, kOtherJob, kOtherInstallation, kUnmarkedRecorded, kUnmarked, kForeign };

struct FileSpec {
    FileSpec(std::string n, double age, Maker m = Maker::kJob, std::string b = {},
             uint64_t last = 0)
        : name(std::move(n)), ageDays(age), maker(m), base(std::move(b)), lastLsn(last) {}
    std::string name;  // "[db]_[full|diff]_[stamp].bk", or any name for a foreign file
    double ageDays;    // negative: dated in the future
    Maker maker;
    std::string base;  // a differential set's recorded base stamp, if any
    uint64_t lastLsn;  // not 0: the header records the backup, ending at this LSN
};

struct Case {
    std::string title;
    int keepDays;
    std::vector<FileSpec> files;
    // Files the plan lists, each with what happens: "delete", or the start of the reason kept.
    std::map<std::string, std::string> expected;
};

std::string Name(const std::string& db, const char* level, int day) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2026_%02d_%02d_00_00_00", 1 + day / 28, 1 + day % 28);
    return "[" + db + "]_[" + level + "]_[" + stamp + "].bk";
}
std::string StampOf(const std::string& name) {
    std::string db, stamp;
    int32_t level;
    EXPECT_TRUE(ParseSetName(name, &db, &level, &stamp)) << name;
    return stamp;
}

// A listing entry as the sweep sees it: the file's header described the way a scan does.
SetFile Describe(const FileSpec& spec, TDateTime now) {
    SetFile set;
    set.name = spec.name;
    set.path = kDir + spec.name;
    set.modified = now - spec.ageDays;
    uint8_t header[setformat::kHeaderSize] = {};
    if (spec.maker != Maker::kForeign) {
        SetHeaderFields fields;
        fields.name = spec.name;
        fields.created = "2026-01-01 00:00:00";
        fields.baseStamp = spec.base;
        if (spec.maker == Maker::kJob) fields.job = SetJobMark{kJob, kHere};
        if (spec.maker == Maker::kOtherJob) fields.job = SetJobMark{kOtherJob, kHere};
        if (spec.maker == Maker::kOtherInstallation) fields.job = SetJobMark{kJob, kThere};
        if (spec.lastLsn != 0) {
            SetBackupRecord record;
            record.type = spec.name.find("]_[log]_") != std::string::npos ? 'L' : 'D';
            record.lastLsn = Lsn::FromParts(0, spec.lastLsn);
            record.backupStart = record.backupFinish = "2026-01-01 00:00:00.000";
            fields.backupRecordRoom = true;
            fields.backup = record;
        }
        BuildSetHeader(fields, header);
    }
    DescribeSetHeader(std::string(reinterpret_cast<char*>(header), sizeof header), &set);
    return set;
}

const std::string kFull40 = Name("sales", "full", 0);
const std::string kDiff39 = Name("sales", "diff", 1);
const std::string kDiff38 = Name("sales", "diff", 2);
const std::string kFull33 = Name("sales", "full", 7);
const std::string kDiff32 = Name("sales", "diff", 8);

std::vector<FileSpec> Chain() {
    return {{kFull40, 40}, {kDiff39, 39}, {kDiff38, 38}, {kFull33, 33}, {kDiff32, 32}};
}

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"every set older than keepdays: the newest chain stays",
         14,
         Chain(),
         {{kFull40, "delete"},
          {kDiff39, "delete"},
          {kDiff38, "delete"},
          {kFull33, "in the newest restorable chain of database sales"},
          {kDiff32, "in the newest restorable chain of database sales"}}},
        {"chain, keepdays 35: the older full and both its differentials go",
         35,
         Chain(),
         {{kFull40, "delete"}, {kDiff39, "delete"}, {kDiff38, "delete"}}},
        {"chain, keepdays 38: a young differential keeps its full",
         38,
         Chain(),
         {{kFull40, "needed by the differential set " + kDiff38}, {kDiff39, "delete"}}},
        {"chain, keepdays 39: nothing but what the young differentials need",
         39,
         Chain(),
         {{kFull40, "needed by the differential set " + kDiff39}}},
        {"chain, keepdays 100: nothing is old",
         100,
         Chain(),
         {}},
        {"logs back to the oldest full set that stays stay; older ones go",
         38,
         {{Name("sales", "full", 0), 50},
          {Name("sales", "log", 1), 49},
          {Name("sales", "full", 2), 40},
          {Name("sales", "log", 3), 39},
          {Name("sales", "diff", 4), 37},
          {Name("sales", "full", 7), 33},
          {Name("sales", "log", 8), 32}},
         {{Name("sales", "full", 0), "delete"},
          {Name("sales", "log", 1), "delete"},
          {Name("sales", "full", 2), "needed by the differential set " + Name("sales", "diff", 4)},
          {Name("sales", "log", 3),
           "needed for the points in time after the kept full set " + Name("sales", "full", 2)}}},
        {"a log that ended before the kept full set ended goes, whatever its name says",
         38,
         {{Name("sales", "full", 0), 50, Maker::kJob, {}, 100},
          {Name("sales", "full", 2), 40, Maker::kJob, {}, 300},
          {Name("sales", "log", 3), 39, Maker::kJob, {}, 250},
          {Name("sales", "log", 4), 39, Maker::kJob, {}, 400},
          {Name("sales", "diff", 5), 37},
          {Name("sales", "full", 7), 33}},
         {{Name("sales", "full", 0), "delete"},
          {Name("sales", "full", 2), "needed by the differential set " + Name("sales", "diff", 5)},
          {Name("sales", "log", 3), "delete"},
          {Name("sales", "log", 4),
           "needed for the points in time after the kept full set " + Name("sales", "full", 2)}}},
        {"recorded bases decide the chains, not the order of the names",
         10,
         {{kFull40, 40},
          {kDiff39, 39, Maker::kJob, StampOf(kFull40)},
          {kFull33, 33},
          {kDiff32, 5, Maker::kJob, StampOf(kFull40)}},
         {{kFull40, "in the newest restorable chain of job Nightly"},
          {kDiff39, "in the newest restorable chain of job Nightly"},
          {kFull33, "in the newest restorable chain of database sales"}}},
        {"a differential set needs the full set its header names",
         10,
         {{kFull40, 40},
          {kDiff39, 5, Maker::kJob, StampOf(kFull40)},
          {kFull33, 33},
          {kDiff32, 32},
          {Name("sales", "full", 20), 20},
          {Name("sales", "full", 21), 1}},
         {{kFull40, "needed by the differential set " + kDiff39},
          {kFull33, "delete"},
          {kDiff32, "delete"},
          {Name("sales", "full", 20), "delete"}}},
        {"two jobs and two databases in one folder: only the job's own sets",
         14,
         {{Name("sales", "full", 0), 60},
          {Name("sales", "full", 10), 30},
          {Name("sales", "full", 1), 59, Maker::kOtherJob},
          {Name("sales", "full", 11), 29, Maker::kOtherJob},
          {Name("stock", "full", 10), 30},
          {Name("stock", "full", 11), 30, Maker::kOtherJob},
          {Name("sales", "full", 20), 5}},
         {{Name("sales", "full", 0), "delete"},
          {Name("sales", "full", 10), "delete"},
          {Name("sales", "full", 1), "made by another job (job id 8)"},
          {Name("sales", "full", 11), "made by another job (job id 8)"},
          {Name("stock", "full", 10), "a set of another database (stock)"},
          {Name("stock", "full", 11), "a set of another database (stock)"}}},
        {"another installation's job of the same id and database",
         14,
         {{Name("sales", "full", 0), 60, Maker::kOtherInstallation},
          {Name("sales", "full", 10), 30},
          {Name("sales", "full", 20), 1}},
         {{Name("sales", "full", 0), "made by a job of another installation"},
          {Name("sales", "full", 10), "delete"}}},
        {"another job's newer full does not uncover the job's own newest chain",
         14,
         {{Name("sales", "full", 0), 60},
          {Name("sales", "full", 5), 55},
          {Name("sales", "diff", 6), 54},
          {Name("sales", "full", 20), 20, Maker::kOtherJob}},
         {{Name("sales", "full", 0), "delete"},
          {Name("sales", "full", 5), "in the newest restorable chain of job Nightly"},
          {Name("sales", "diff", 6), "in the newest restorable chain of job Nightly"},
          {Name("sales", "full", 20), "made by another job (job id 8)"}}},
        {"sets dated in the future stay and are reported; age is not a distance",
         14,
         {{Name("sales", "full", 0), 30},
          {Name("sales", "full", 40), -30},
          {Name("sales", "diff", 41), -31},
          {Name("sales", "full", 10), 20},
          {Name("sales", "full", 20), 1}},
         {{Name("sales", "full", 0), "delete"},
          {Name("sales", "full", 40), "dated in the future"},
          {Name("sales", "diff", 41), "dated in the future"},
          {Name("sales", "full", 10), "delete"}}},
        {"sets without a job in the header: run records decide",
         14,
         {{Name("sales", "full", 0), 60, Maker::kUnmarkedRecorded},
          {Name("sales", "full", 1), 59, Maker::kUnmarked},
          {Name("sales", "full", 20), 1}},
         {{Name("sales", "full", 0), "delete"},
          {Name("sales", "full", 1), "not shown to be this job's"}}},
        {"files that are no sets are never deleted",
         14,
         {{Name("sales", "full", 0), 60, Maker::kForeign},
          {"dump.bk", 60, Maker::kForeign},
          {"dump.txt.fs", 60, Maker::kForeign},
          {Name("sales", "full", 20), 1}},
         {{Name("sales", "full", 0), "not a backup set (no valid set header)"},
          {"dump.bk", "not a backup set"},
          {"dump.txt.fs", "not a backup set"}}},
    };
    return cases;
}

TEST(RetentionPlanTest, Cases) {
    TDateTime now = 0;
    ASSERT_TRUE(ParseDateTime("2026-06-01 12:00:00", &now));
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.title);
        SweepJob job;
        job.jobName = "Nightly";
        job.database = "sales";
        job.keepDays = c.keepDays;
        job.mark = SetJobMark{kJob, kHere};
        std::vector<SetFile> files;
        for (const FileSpec& spec : c.files) {
            files.push_back(Describe(spec, now));
            if (spec.maker == Maker::kUnmarkedRecorded) job.recordedPaths.insert(kDir + spec.name);
        }
        std::set<std::string> gone;
        std::map<std::string, std::string> got;
        std::set<std::string> future;
        for (const SweepStep& step : PlanSweep(files, job, now, &gone)) {
            const std::string name = step.path.substr(kDir.size());
            got[name] = step.remove ? "delete" : step.reason;
            if (step.future) future.insert(name);
            EXPECT_EQ(gone.count(step.path) != 0, step.remove) << name;
        }
        EXPECT_EQ(got.size(), c.expected.size());
        for (const auto& [name, what] : c.expected) {
            ASSERT_TRUE(got.count(name)) << name << " is not in the plan";
            EXPECT_EQ(got[name].rfind(what, 0), 0u) << name << ": " << got[name];
            EXPECT_EQ(future.count(name) != 0, what == "dated in the future") << name;
        }
        // What one job deleted is absent for the next plan of the same sweep.
        const size_t planned = gone.size();
        for (const SweepStep& step : PlanSweep(files, job, now, &gone)) EXPECT_FALSE(step.remove);
        EXPECT_EQ(gone.size(), planned);
    }
}

// A place in memory for the sweep: its sets (as the plan's table makes them), its manifests, and
// the paths whose removal fails.
struct MemoryPlace {
    std::vector<SetFile> sets;
    std::set<std::string> manifests;
    std::set<std::string> refuse;
    std::vector<std::string> removed;

    SweepPlace Place() {
        SweepPlace place;
        place.list = [this](std::vector<SetFile>* files) {
            *files = sets;
            return Status::Ok();
        };
        place.manifests = [this](std::vector<std::string>* paths) {
            paths->assign(manifests.begin(), manifests.end());
            return Status::Ok();
        };
        place.remove = [this](const std::string& path) {
            if (refuse.count(path) != 0) return Status::Error("Permission denied");
            removed.push_back(path);
            manifests.erase(path);
            sets.erase(std::remove_if(sets.begin(), sets.end(),
                                      [&](const SetFile& s) { return s.path == path; }),
                       sets.end());
            return Status::Ok();
        };
        return place;
    }
};

// A set's manifest goes right after its set; a set that stays keeps it, as does a set whose
// deletion failed; a manifest whose set is gone goes last; a manifest is never taken for a set.
// The dry run plans the same, and a second job of the same sweep plans none of it again.
TEST(RetentionSweepTest, ManifestsGoWithTheirSetsAndWithoutThem) {
    TDateTime now = 0;
    ASSERT_TRUE(ParseDateTime("2026-06-01 12:00:00", &now));
    const std::string oldFull = Name("sales", "full", 0);
    const std::string oldDiff = Name("sales", "diff", 1);
    const std::string refused = Name("sales", "full", 2);
    const std::string newest = Name("sales", "full", 100);
    SweepJob job;
    job.jobName = "Nightly";
    job.database = "sales";
    job.keepDays = 5;
    job.mark = SetJobMark{kJob, kHere};
    for (bool dryRun : {true, false}) {
        SCOPED_TRACE(dryRun ? "dry run" : "sweep");
        MemoryPlace memory;
        for (const FileSpec& spec : {FileSpec(oldFull, 40), FileSpec(oldDiff, 39, Maker::kJob,
                                                                      StampOf(oldFull)),
                                     FileSpec(refused, 38), FileSpec(newest, 1)})
            memory.sets.push_back(Describe(spec, now));
        // Besides: the manifest of a set lost yesterday, long before its retention (it stays),
        // and an old one of another database's set (not this job's to sweep).
        for (const std::string& name : {oldFull, refused, newest, Name("sales", "full", 3),
                                        Name("sales", "log", 140), Name("other", "full", 3)})
            memory.manifests.insert(kDir + name + ".sha256");
        memory.refuse.insert(kDir + refused);
        std::vector<std::string> steps;
        std::set<std::string> gone;
        const auto report = [&](const SweepStep& step, SweepOutcome outcome,
                                const std::string& why) {
            EXPECT_EQ(step.manifest, IsManifestName(FileNameOf(step.path))) << step.path;
            const char* what = outcome == SweepOutcome::kKept      ? "keep"
                               : outcome == SweepOutcome::kPlanned ? "delete"
                               : outcome == SweepOutcome::kDeleted ? "delete"
                                                                   : "failed";
            steps.push_back(std::string(what) + " " + step.path.substr(kDir.size()) +
                            (why.empty() ? "" : ": " + why));
        };
        ASSERT_TRUE(RunSweep(memory.Place(), job, now, dryRun, &gone, report).ok());
        std::vector<std::string> expected = {
            "delete " + oldDiff,
            "delete " + oldFull,
            "delete " + oldFull + ".sha256",
            std::string(dryRun ? "delete " : "failed ") + refused + (dryRun ? "" : ": Permission denied"),
            "delete " + Name("sales", "full", 3) + ".sha256",
            "keep " + Name("sales", "log", 140) + ".sha256",
        };
        if (dryRun) expected.insert(expected.begin() + 4, "delete " + refused + ".sha256");
        EXPECT_EQ(steps, expected);
        if (!dryRun) {
            EXPECT_EQ(memory.manifests,
                      (std::set<std::string>{kDir + refused + ".sha256", kDir + newest + ".sha256",
                                             kDir + Name("sales", "log", 140) + ".sha256",
                                             kDir + Name("other", "full", 3) + ".sha256"}));
        }
        // What this job deleted or planned, manifests too, is gone for the next job.
        steps.clear();
        ASSERT_TRUE(RunSweep(memory.Place(), job, now, dryRun, &gone, report).ok());
        for (const std::string& step : steps) EXPECT_EQ(step.rfind("delete ", 0), std::string::npos) << step;
    }
}

// A folder's listing: sets and foreign ".bk" files are there, a set's manifest is not; the
// manifests have a listing of their own.
TEST(RetentionSweepTest, AFolderListsManifestsApartFromSets) {
    test::TempDir dir("manifests");
    const std::string base = dir.Path() + "/";
    for (const char* name : {"a.bk", "a.bk.sha256", "b.BK.sha256", "c.sha256", "d.fs"})
        std::ofstream(base + name) << "x";
    ASSERT_EQ(mkdir((base + "e.bk.sha256").c_str(), 0700), 0);
    std::vector<SetFile> sets;
    ASSERT_TRUE(ScanSetDirectory(base, &sets).ok());
    std::vector<std::string> names;
    for (const SetFile& set : sets) names.push_back(set.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a.bk", "d.fs"}));
    std::vector<std::string> manifests;
    ASSERT_TRUE(ScanManifests(base, &manifests).ok());
    EXPECT_EQ(manifests, std::vector<std::string>{base + "a.bk.sha256"});
    ASSERT_TRUE(LocalSweepPlace(base).manifests(&manifests).ok());
    EXPECT_EQ(manifests.size(), 2u);
    EXPECT_FALSE(ScanManifests(base + "missing/", &manifests).ok());
}

// The job in the header: old readers see reserved zeros, new ones the job; both formats.
TEST(RetentionPlanTest, HeaderNamesTheJob) {
    for (uint32_t version : {setformat::kVersion, 2u}) {
        SetHeaderFields fields;
        fields.version = version;
        fields.name = Name("sales", "full", 3);
        fields.created = "2026-01-01 00:00:00";
        fields.chunkSize = 1 << 20;
        fields.job = SetJobMark{0x89ABCDEF, 0x0123456789ABCDEF};
        uint8_t header[setformat::kHeaderSize];
        BuildSetHeader(fields, header);
        const SetHeaderInfo info = ParseSetHeader(header);
        EXPECT_TRUE(info.ChecksumMatches());
        ASSERT_TRUE(info.job.has_value());
        EXPECT_EQ(*info.job, *fields.job);
        fields.job.reset();
        BuildSetHeader(fields, header);
        EXPECT_FALSE(ParseSetHeader(header).job.has_value());
        for (size_t i = setformat::kJobMarkOffset; i < setformat::kJobMarkEnd; ++i) {
            EXPECT_EQ(header[i], 0) << i;
        }
    }
}

}  // namespace
}  // namespace quendel::agent

// The restore chain to a point in time: which sets go in, in which order, and why a point
// cannot be reached.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobplan/RestoreChain.h"

namespace quendel::manager {
namespace {

Lsn L(uint64_t value) { return Lsn::FromParts(0, value); }

// A set named path; times are "hh:mm[:ss]" on one day.
ChainSet Set(const char* path, char type, uint64_t first, uint64_t last,
             uint64_t checkpoint, uint64_t base, const char* start, const char* finish,
             bool copyOnly = false, const char* firstFork = "A", const char* lastFork = "A") {
    ChainSet set;
    set.path = path;
    set.database = "Sales";
    set.backup.type = type;
    set.backup.firstLsn = L(first);
    set.backup.lastLsn = L(last);
    set.backup.checkpointLsn = L(checkpoint);
    set.backup.databaseBackupLsn = L(base);
    auto time = [](const char* hm) {
        std::string text = std::string("2026-12-14 ") + hm;
        if (text.size() == 16) text += ":00";
        return text;
    };
    set.backup.backupStart = time(start);
    set.backup.backupFinish = time(finish);
    set.backup.copyOnly = copyOnly;
    set.backup.firstForkGuid = firstFork;
    set.backup.lastForkGuid = lastFork;
    return set;
}

ChainSet Full(const char* path, uint64_t first, uint64_t checkpoint, uint64_t last,
              const char* start, const char* finish, bool copyOnly = false,
              const char* fork = "A") {
    return Set(path, 'D', first, last, checkpoint, 0, start, finish, copyOnly,
               fork, fork);
}
ChainSet Diff(const char* path, uint64_t base, uint64_t first, uint64_t last, const char* start,
              const char* finish) {
    return Set(path, 'I', first, last, first, base, start, finish);
}
ChainSet Log(const char* path, uint64_t first, uint64_t last, const char* start,
             const char* finish, bool copyOnly = false, const char* firstFork = "A",
             const char* lastFork = "A") {
    return Set(path, 'L', first, last, 0, 0, start, finish, copyOnly, firstFork,
               lastFork);
}

RestoreTarget At(const char* hms) {
    RestoreTarget target;
    target.kind = RestoreTarget::Kind::kTime;
    std::string text = std::string("2026-12-14 ") + hms;
    if (text.size() == 16) text += ":00";
    target.time = *ParseServerTime(text);
    return target;
}
RestoreTarget AtLsn(uint64_t lsn) {
    RestoreTarget target;
    target.kind = RestoreTarget::Kind::kLsn;
    target.lsn = L(lsn);
    return target;
}
RestoreTarget AtMark(const char* name, uint64_t lsn) {
    RestoreTarget target;
    target.kind = RestoreTarget::Kind::kMark;
    target.mark = name;
    target.lsn = L(lsn);
    return target;
}
RestoreTarget Latest() { return RestoreTarget{}; }

// One full set, logs every ten minutes and a differential set between the second and third log.
const ChainSet kF1 = Full("F1", 100, 110, 120, "10:00", "10:01");
const ChainSet kL1 = Log("L1", 100, 200, "10:10", "10:10");
const ChainSet kL2 = Log("L2", 200, 300, "10:20", "10:20");
const ChainSet kD1 = Diff("D1", 110, 310, 320, "10:24", "10:25");
const ChainSet kL3 = Log("L3", 300, 400, "10:30", "10:30");
const ChainSet kL4 = Log("L4", 400, 500, "10:40", "10:40");
// A second full set between the third and the fourth log.
const ChainSet kF2 = Full("F2", 390, 400, 410, "10:32", "10:33");
const ChainSet kF2CopyOnly = Full("F2c", 390, 400, 410, "10:32", "10:33", true);
// A differential set made on the first full after the copy-only full.
const ChainSet kD2 = Diff("D2", 110, 420, 450, "10:35", "10:36");
// A copy-only log taken where the second log was, and one beside the third.
const ChainSet kC2 = Log("C2", 200, 300, "10:20", "10:20", true);
const ChainSet kC3 = Log("C3", 300, 350, "10:27", "10:27", true);
// After a switch to SIMPLE and back: a new full set and a log on it.
const ChainSet kF3 = Full("F3", 600, 610, 620, "11:00", "11:01");
const ChainSet kL5 = Log("L5", 600, 700, "11:10", "11:10");
// A log taken while the first full ran, after an older full.
const ChainSet kF0 = Full("F0", 40, 50, 60, "09:50", "09:50");
const ChainSet kLa = Log("La", 60, 110, "10:00:30", "10:00:30");
const ChainSet kLb = Log("Lb", 110, 200, "10:10", "10:10");
// The database restored to LSN 250 at 10:50 runs on fork B: its full set and its log.
const ChainSet kFB = Full("FB", 255, 258, 260, "10:55", "10:56", false, "B");
const ChainSet kLB = Log("LB", 250, 350, "11:05", "11:05", false, "A", "B");
const ChainSet kLB2 = Log("LB2", 350, 450, "11:15", "11:15", false, "B", "B");
// Restored to the end of the first log at 10:45: the next log leads from fork A to fork C where
// that log ended.
const ChainSet kLC = Log("LC", 200, 280, "10:50", "10:50", false, "A", "C");

TEST(RestoreChainTest, ChainsAndRefusals) {
    struct Case {
        const char* what;
        std::vector<ChainSet> sets;
        RestoreTarget target;
        std::vector<std::string> chain;  // empty: refused
        ChainRefusal refusal = ChainRefusal::kNone;
    };
    const std::vector<ChainSet> plain = {kF1, kL1, kL2, kD1, kL3, kL4};
    const Case cases[] = {
        {"a time inside the second log", plain, At("10:15"), {"F1", "L1", "L2"}},
        {"the differential set in the middle", plain, At("10:35"), {"F1", "D1", "L3", "L4"}},
        {"exactly the end of the differential set", plain, At("10:25"), {"F1", "D1"}},
        {"the moment a log's backup began is in the next log", plain, At("10:20"),
         {"F1", "L1", "L2", "L3"}},
        {"the millisecond before it is in the log", plain, At("10:19:59.999"), {"F1", "L1", "L2"}},
        {"an LSN on a log boundary is in the next log", plain, AtLsn(200), {"F1", "L1", "L2"}},
        {"an LSN inside a log", plain, AtLsn(199), {"F1", "L1"}},
        {"a mark", plain, AtMark("price rise", 250), {"F1", "L1", "L2"}},
        {"latest", plain, Latest(), {"F1", "D1", "L3", "L4"}},
        {"after the end", plain, At("10:41"), {}, ChainRefusal::kAfterEnd},
        {"when the last log's backup began", plain, At("10:40"), {}, ChainRefusal::kAfterEnd},
        {"an LSN after the end", plain, AtLsn(500), {}, ChainRefusal::kAfterEnd},
        {"before the first full", plain, At("09:59"), {}, ChainRefusal::kBeforeFirstFull},
        {"while the first full ran", plain, At("10:00:30"), {}, ChainRefusal::kBeforeFirstFull},
        {"no full set", {kL1, kL2}, At("10:15"), {}, ChainRefusal::kNoFullSet},
        {"a differential set without its full", {kD1, kL3}, At("10:28"), {},
         ChainRefusal::kNoFullSet},
        {"a full in the middle, after it", {kF1, kL1, kL2, kL3, kF2, kL4}, At("10:38"),
         {"F2", "L4"}},
        {"a full in the middle, before it ended", {kF1, kL1, kL2, kL3, kF2, kL4}, At("10:32"),
         {"F1", "L1", "L2", "L3", "L4"}},
        {"a copy-only full starts a chain", {kF1, kL1, kL2, kL3, kF2CopyOnly, kL4}, At("10:38"),
         {"F2c", "L4"}},
        {"no differential set on a copy-only full", {kF1, kD1, kL3, kF2CopyOnly, kD2, kL4},
         At("10:38"), {"F2c", "L4"}},
        {"a copy-only log stays out of the chain", {kF1, kL1, kL2, kC2, kC3, kL3, kL4},
         At("10:35"), {"F1", "L1", "L2", "L3", "L4"}},
        {"a copy-only log fills the place of a missing one", {kF1, kL1, kC2, kL3}, At("10:25"),
         {"F1", "L1", "C2", "L3"}},
        {"SIMPLE and back: a point in the break", {kF1, kL1, kL2, kF3, kL5}, At("10:40"), {},
         ChainRefusal::kInGap},
        {"SIMPLE and back: after the new full", {kF1, kL1, kL2, kF3, kL5}, At("11:05"),
         {"F3", "L5"}},
        {"SIMPLE and back: before the break", {kF1, kL1, kL2, kF3, kL5}, At("10:12"),
         {"F1", "L1", "L2"}},
        {"a missing log", {kF1, kL1, kL3, kL4}, At("10:35"), {}, ChainRefusal::kInGap},
        {"a missing log, before it", {kF1, kL1, kL3, kL4}, At("10:05"), {"F1", "L1"}},
        {"a missing log, latest", {kF1, kL1, kL3, kL4}, Latest(), {}, ChainRefusal::kInGap},
        {"a log taken before the full ended, after the full", {kF0, kLa, kF1, kLb}, At("10:05"),
         {"F1", "Lb"}},
        {"a log taken before the full ended, while it ran", {kF0, kLa, kF1, kLb},
         At("10:00:20"), {"F0", "La"}},
        {"a second fork: on it", {kF1, kL1, kL2, kFB, kLB, kLB2}, At("11:10"),
         {"FB", "LB", "LB2"}},
        {"a second fork: on the first one", {kF1, kL1, kL2, kFB, kLB, kLB2}, At("10:12"),
         {"F1", "L1", "L2"}},
        {"a second fork: latest", {kF1, kL1, kL2, kFB, kLB, kLB2}, Latest(),
         {"FB", "LB", "LB2"}},
        {"a second fork continued by its log, latest", {kF1, kL1, kL2, kLC}, Latest(),
         {"F1", "L1", "LC"}},
        {"a second fork continued by its log, after the restore", {kF1, kL1, kL2, kLC},
         At("10:49"), {"F1", "L1", "LC"}},
        {"a second fork continued by its log, before the restore", {kF1, kL1, kL2, kLC},
         At("10:15"), {"F1", "L1", "L2"}},
        {"an LSN on two forks: the newer", {kF1, kL1, kL2, kLC}, AtLsn(250), {"F1", "L1", "LC"}},
        {"a second fork without its full", {kF1, kL1, kL2, kLB, kLB2}, At("11:10"), {},
         ChainRefusal::kInGap},
        {"a second fork without its full, after it", {kF1, kL1, kL2, kLB, kLB2}, At("11:20"),
         {}, ChainRefusal::kAfterEnd},
        {"a second fork without its full, latest", {kF1, kL1, kL2, kLB, kLB2}, Latest(), {},
         ChainRefusal::kInGap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ChainSet> sets = c.sets;
        ChainSet other = kF1;  // another database's sets are never used
        other.database = "Other";
        other.path = "other";
        sets.insert(sets.begin(), other);
        const ChainPlan plan = PlanRestoreChain(sets, "Sales", c.target);
        std::vector<std::string> chain;
        for (const ChainSet& set : plan.sets) chain.push_back(set.path);
        EXPECT_EQ(chain, c.chain);
        EXPECT_EQ(plan.refusal, c.refusal) << plan.message;
        if (c.refusal != ChainRefusal::kNone) {
            EXPECT_FALSE(plan.message.empty());
        }
    }
}

TEST(RestoreChainTest, RefusalsNameTheWindows) {
    const ChainPlan plan = PlanRestoreChain({kF1, kL1, kL2, kF3, kL5}, "Sales", At("10:40"));
    ASSERT_EQ(plan.refusal, ChainRefusal::kInGap);
    EXPECT_NE(plan.message.find("2026-12-14 10:01:00 to 2026-12-14 10:19:59.999"), std::string::npos)
        << plan.message;
    EXPECT_NE(plan.message.find("2026-12-14 11:01:00 to 2026-12-14 11:09:59.999"), std::string::npos)
        << plan.message;
}

TEST(RestoreChainTest, WindowsAndGaps) {
    struct Case {
        const char* what;
        std::vector<ChainSet> sets;
        std::vector<std::pair<std::string, std::string>> windows;
    };
    const Case cases[] = {
        {"one chain", {kF1, kL1, kL2, kD1, kL3, kL4}, {{"10:01:00", "10:39:59.999"}}},
        {"a full alone", {kF1}, {{"10:01:00", "10:01:00"}}},
        {"a missing log", {kF1, kL1, kL3, kL4}, {{"10:01:00", "10:09:59.999"}}},
        {"a differential set after a missing log",
         {kF1, kL1, kD1, kL3, kL4},
         {{"10:01:00", "10:09:59.999"}, {"10:25:00", "10:39:59.999"}}},
        {"SIMPLE and back",
         {kF1, kL1, kL2, kF3, kL5},
         {{"10:01:00", "10:19:59.999"}, {"11:01:00", "11:09:59.999"}}},
        {"logs without a full", {kL1, kL2}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<std::string, std::string>> windows;
        for (const RecoveryWindow& w : RecoveryWindows(c.sets, "Sales")) {
            windows.emplace_back(FormatServerTime(w.from).substr(11),
                                 FormatServerTime(w.to).substr(11));
        }
        EXPECT_EQ(windows, c.windows);
    }
}

TEST(RestoreChainTest, ServerTimes) {
    struct Case {
        const char* text;
        const char* back;  // nullptr: refused
    };
    const Case cases[] = {
        {"2026-12-14 10:00:00", "2026-12-14 10:00:00"},
        {"2026-12-14 10:00:00.000", "2026-12-14 10:00:00"},
        {"2026-12-14 10:00:00.250", "2026-12-14 10:00:00.250"},
        {"2026-12-14 10:00:00.5", "2026-12-14 10:00:00.500"},
        {"2024-02-29 23:59:59.999", "2024-02-29 23:59:59.999"},
        {"2026-02-29 10:00:00", nullptr},
        {"2026-12-14 24:00:00", nullptr},
        {"2026-12-14", nullptr},
        {"2026-12-14 10:00", nullptr},
        {"2026-12-14 10:00:00.", nullptr},
        {"2026-12-14 10:00:00x", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<int64_t> ms = ParseServerTime(c.text);
        if (c.back == nullptr) {
            EXPECT_FALSE(ms.has_value());
        } else {
            ASSERT_TRUE(ms.has_value());
            EXPECT_EQ(FormatServerTime(*ms), c.back);
        }
    }
    EXPECT_LT(*ParseServerTime("2026-12-31 23:59:59.999"), *ParseServerTime("2027-01-01 00:00:00"));
}

TEST(RestoreChainTest, StatementsOfAChain) {
    struct Case {
        const char* what;
        RestoreTarget target;
        std::vector<std::string> statements;
    };
    const std::vector<ChainSet> sets = {kF1, kL1, kL2, kD1, kL3, kL4};
    const Case cases[] = {
        {"a time",
         At("10:15"),
         {"restore database [New]] db] from pipe='\\\\.\\pipe\\full' with norecovery, replace, "
          "move 'data' to '/srv/o''k.mdf', stopat='2026-12-14 10:15:00'",
          "restore log [New]] db] from pipe='\\\\.\\pipe\\log' with norecovery, "
          "stopat='2026-12-14 10:15:00'",
          "restore log [New]] db] from pipe='\\\\.\\pipe\\log' with recovery, "
          "stopat='2026-12-14 10:15:00'"}},
        {"a mark",
         AtMark("it's", 250),
         {"restore database [New]] db] from pipe='\\\\.\\pipe\\full' with norecovery, replace, "
          "move 'data' to '/srv/o''k.mdf'",
          "restore log [New]] db] from pipe='\\\\.\\pipe\\log' with norecovery, "
          "stopatmark='it''s'",
          "restore log [New]] db] from pipe='\\\\.\\pipe\\log' with recovery, "
          "stopatmark='it''s'"}},
        {"an LSN",
         AtLsn(150),
         {"restore database [New]] db] from pipe='\\\\.\\pipe\\full' with norecovery, replace, "
          "move 'data' to '/srv/o''k.mdf'",
          "restore log [New]] db] from pipe='\\\\.\\pipe\\log' with recovery, "
          "stopatmark='lsn:150'"}},
        {"latest",
         Latest(),
         {"restore database [New]] db] from pipe='\\\\.\\pipe\\full' with norecovery, replace, "
          "move 'data' to '/srv/o''k.mdf'",
          "restore database [New]] db] from pipe='\\\\.\\pipe\\diff' with norecovery",
          "restore log [New]] db] from pipe='\\\\.\\pipe\\log' with norecovery",
          "restore log [New]] db] from pipe='\\\\.\\pipe\\log' with recovery"}},
        {"the end of a differential set",
         At("10:25"),
         {"restore database [New]] db] from pipe='\\\\.\\pipe\\full' with norecovery, replace, "
          "move 'data' to '/srv/o''k.mdf'",
          "restore database [New]] db] from pipe='\\\\.\\pipe\\diff' with recovery"}},
    };
    ChainRestoreOptions options;
    options.database = "New] db";
    options.replace = true;
    options.logicalNames = {"data"};
    options.moveTo = {"/srv/o'k.mdf"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ChainPlan plan = PlanRestoreChain(sets, "Sales", c.target);
        ASSERT_EQ(plan.refusal, ChainRefusal::kNone) << plan.message;
        const std::vector<FILESET_STEP> steps = ComposeChainSteps(plan, c.target, options);
        std::vector<std::string> statements;
        for (size_t i = 0; i < steps.size(); ++i) {
            statements.push_back(steps[i].detail);
            EXPECT_EQ(steps[i].bkset, plan.sets[i].path);
            EXPECT_EQ(steps[i].extradata, i == 0                                           ? "full"
                                          : plan.sets[i].backup.type == 'I' ? "diff"
                                                                                             : "log");
        }
        EXPECT_EQ(statements, c.statements);
    }
}

}  // namespace
}  // namespace quendel::manager

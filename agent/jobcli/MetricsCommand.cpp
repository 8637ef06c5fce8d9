// agentjob metrics: the metrics file for monitoring, as the agent writes it after each run; and
// the setting that names its directory.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "agent/jobcli/Commands.h"
#include "agent/jobcli/DepotAccess.h"
#include "agent/jobcli/JobStoreAccess.h"
#include "agent/run/Metrics.h"
#include "agent/run/Retention.h"
#include "core/FileUtil.h"
#include "core/IniFile.h"
#include "core/System.h"

namespace quendel::jobcli {

int MetricsCommand(const Args& argv) {
    std::string output;
    if (argv.size() == 2 && argv[0] == "--output") {
        output = argv[1];
    } else if (!argv.empty()) {
        return Refuse("metrics takes no argument but --output FILE (-: standard output)");
    }
    const std::string dir = agent::MetricsDir();
    if (output.empty() && dir.empty()) {
        return Refuse("no directory for the metrics file: agentjob setting metrics dir DIR (or "
                      "metrics --output FILE)");
    }
    Tdm dm;
    if (!OpenJobStore(dm)) return Fail("cannot open the job store");
    const agent::SetLister list = agent::DestinationLister(
        [](const SQLJOB_PARAM& job, std::vector<agent::SetFile>* files) {
            DepotAccess depot;
            Status status = depot.Connect(job.remotehost, job.port, job.username, job.password);
            const std::string where = WithTrailingSlash(job.destdir);
            std::vector<agent::ListedFile> listed;
            if (status.ok()) status = depot.ListFiles(where, &listed);
            if (status.ok()) *files = agent::SetFilesOf(listed, where);
            return status;
        });
    const std::vector<agent::JobFacts> jobs = agent::GatherJobFacts(dm, list);
    for (const agent::JobFacts& job : jobs) {
        if (!job.destinationRead) {
            std::fprintf(stderr, "agentjob: job %s: cannot read %s: %s\n", job.job.c_str(),
                         job.destination.c_str(), job.destinationError.c_str());
        }
    }
    const std::string text = agent::PrometheusText(jobs, std::time(nullptr)) +
                             agent::PrometheusDrillText(agent::GatherDrillFacts(dm));
    if (output == "-") {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return kExitOk;
    }
    if (!output.empty()) {
        if (!AtomicWriteFile(output, text, 0644))
            return Fail("cannot write " + output + ": " + std::strerror(errno));
        return kExitOk;
    }
    if (Status written = agent::WriteMetricsFile(dir, text); !written.ok())
        return Fail(written.message());
    std::printf("Metrics of %zu backup job(s) written to %s%s\n", jobs.size(), dir.c_str(),
                agent::kMetricsFileName);
    return kExitOk;
}

int MetricsSettingCommand(const std::string& key, const std::string& value) {
    if (key != "dir") return Refuse("unknown setting \"metrics " + key + "\"; known: metrics dir");
    if (!value.empty()) {
        struct stat st{};
        if (value[0] != '/') return Refuse("metrics dir must be an absolute path");
        if (::stat(value.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return Refuse("metrics dir " + value + " is not a directory");
    }
    const std::string path = DataDir() + "agentsetting.ini";
    IniFile ini(path, 0600);
    if (!(value.empty() ? ini.DeleteKey("metrics", "dir") : ini.WriteString("metrics", "dir", value)))
        return Fail("cannot write " + path);
    return kExitOk;
}

}  // namespace quendel::jobcli

#!/usr/bin/env bash
# Checks the include rules that keep the folders' layering honest:
#   core/            includes nothing from another top folder;
#   depot/client/    includes no server or window code of Depot;
#   standins/        include no agent, manager, Depot, pump, scheduler-library or Roster code;
#   agent/           includes the job thread (run/JobThread.h) only in the job thread itself, the
#                    window, agentjob and the tests: engines, channels, sinks and the run's helpers
#                    see the run through run/RunContext.h.
# Prints every offending line and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
# offenders FOLDER FORBIDDEN [ALLOWED]: project includes (with a folder) under FOLDER that match
# the FORBIDDEN pattern and not the ALLOWED one.
offenders() {
    grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*/' "$1" \
        --include='*.h' --include='*.cpp' --include='*.c' |
        grep -E "#[[:space:]]*include[[:space:]]*\"($2)" |
        { if [ -n "${3:-}" ]; then grep -vE "#[[:space:]]*include[[:space:]]*\"($3)"; else cat; fi; } || true
}
check() {  # check WHY FOLDER FORBIDDEN [ALLOWED]
    local hits
    hits=$(offenders "$2" "$3" "${4:-}")
    if [ -n "$hits" ]; then
        echo "$1:"
        echo "$hits"
        status=1
    fi
}

check 'core/ includes a header from another folder' core '.' 'core/'
check 'the storage client includes server code' depot/client 'depot/(server|gui)/'
check 'a stand-in includes product code' standins \
    '(agent|manager|depot|dbpump|taskplan|roster|jobstore|backupset)/'
hits=$(offenders agent 'agent/run/JobThread\.h' |
    grep -vE '^agent/(run/JobThread\.cpp|window/|jobcli/|main\.cpp|tests/)' || true)
if [ -n "$hits" ]; then echo 'an agent part below the job thread includes it:'; echo "$hits"; status=1; fi
[ $status -eq 0 ] && echo "layers: ok"
exit $status

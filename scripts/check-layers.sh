#!/usr/bin/env bash
# Checks the include rules that keep the folders' layering honest:
#   core/            includes nothing from another top folder;
#   depot/client/    includes no server or window code of Depot;
#   standins/        include no agent, manager, Depot, pump, scheduler-library or Roster code;
#   agent/           includes no manager code (what the command line shares with the manager is
#                    in jobplan/);
#   agent/           includes the job thread (run/JobThread.h) only in the job thread itself, the
#                    window, agentjob and the tests: engines, channels, sinks and the run's helpers
#                    see the run through run/RunContext.h;
#   the Qt-free libraries (QT_FREE below) include no Qt header and no code of the Qt folders, apart
#                    from their window files (QT_WINDOWS) and tests: the command-line programs
#                    that link them link no Qt.
# Prints every offending line and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

# The folders whose code the command-line programs (agentjob, bkset, sqlquery, taskrun) link, and
# the storage client agentjob loads.
QT_FREE=(core jobstore backupset s3 sqlclient jobplan agent standins/tasksched depot/wire depot/client)
# Window code inside those folders: a folder (ending in /) or a file name without its extension,
# found in any sub-folder of the given one.
QT_WINDOWS=(agent/window/ agent/AgentMain agent/HeadlessRun agent/Tfdecryptpwd agent/Tffileclient
    standins/tasksched/TaskPropertyDialog)

status=0
# offenders FOLDER FORBIDDEN [ALLOWED]: project includes (with a folder) under FOLDER that match
# the FORBIDDEN pattern and not the ALLOWED one.
offenders() {
    grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*/' "$1" \
        --include='*.h' --include='*.cpp' --include='*.c' |
        grep -E "#[[:space:]]*include[[:space:]]*\"($2)" |
        { if [ -n "${3:-}" ]; then grep -vE "#[[:space:]]*include[[:space:]]*\"($3)"; else cat; fi; } || true
}
report() {  # report WHY HITS
    if [ -n "$2" ]; then
        echo "$1:"
        echo "$2"
        status=1
    fi
}
check() {  # check WHY FOLDER FORBIDDEN [ALLOWED]
    report "$1" "$(offenders "$2" "$3" "${4:-}")"
}

check 'core/ includes a header from another folder' core '.' 'core/'
check 'the storage client includes server code' depot/client 'depot/(server|gui)/'
check 'a stand-in includes product code' standins \
    '(agent|manager|depot|dbpump|taskplan|roster|jobstore|backupset)/'
check 'agent/ includes manager code' agent 'manager/'
report 'an agent part below the job thread includes it' "$(offenders agent 'agent/run/JobThread\.h' |
    grep -vE '^agent/(run/JobThread\.cpp|window/|jobcli/|main\.cpp|tests/)' || true)"

# The lines "file:line:text" of the Qt-free folders that include PATTERN, window code and tests
# aside.
window_re=''
for window in "${QT_WINDOWS[@]}"; do
    case $window in
        */) window_re+="|$window[^:]*" ;;
        *) window_re+="|${window%/*}/([^:]*/)?${window##*/}\\.[a-z]+" ;;
    esac
done
qt_free_includes() {
    grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*$1" "${QT_FREE[@]}" \
        --include='*.h' --include='*.cpp' --include='*.c' |
        grep -vE '^([^:]*/)?tests/' | grep -vE "^(${window_re#|}):" || true
}
report 'a Qt-free library includes a Qt header' "$(qt_free_includes '<Q')"
report 'a Qt-free library includes code of a Qt folder' \
    "$(qt_free_includes '"(ui|manager|roster|taskplan|depot/gui)/')"
[ $status -eq 0 ] && echo "layers: ok"
exit $status

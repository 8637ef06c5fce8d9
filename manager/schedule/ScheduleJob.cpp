#include "manager/schedule/ScheduleJob.h"

#include <dlfcn.h>

#include <QApplication>
#include <QDateTime>
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/System.h"
#include "taskplan/Exports.h"
#include "ui/MessageBox.h"

namespace quendel::manager {

namespace {

// The wizard copies the final name back without a length; a line edit holds at most 32767
// characters of up to three bytes each.
constexpr size_t kNameBufferSize = 128 * 1024;

std::string NowText() {
    return QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss").toStdString();
}

}  // namespace

static std::string& LibraryOverride() {
    static std::string path;
    return path;
}

std::string TaskplanLibraryPath() {
    return LibraryOverride().empty() ? LibraryDir() + "libtaskplan.so" : LibraryOverride();
}

void SetTaskplanLibraryForTests(const std::string& path) {
    LibraryOverride() = path;
}

bool RunScheduler(QObject* owner, const ScheduleRequest& request, const std::string& libraryPath) {
    // Kept mapped after dlclose: Qt may still hold pointers into it (metatypes, queued deletes).
    void* library = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!library) return false;
    auto open = reinterpret_cast<OpenSchedulerFn>(dlsym(library, "openscheduler"));
    if (open) {
        std::vector<char> name(kNameBufferSize, '\0');
        std::memcpy(name.data(), request.defaultName.data(),
                    std::min(request.defaultName.size(), name.size() - 1));
        open(static_cast<void*>(owner), name.data(), request.application.c_str(),
             request.parameters.c_str(), request.workingDir.c_str(), request.defaultName.c_str(),
             request.comment.c_str(), 0, 0);
    }
    dlclose(library);
    return true;
}

bool ScheduleJob(QWidget* parent, const SQLJOB_PARAM* job) {
    if (!job) {
        ui::ShowMessage("Please select a job item!", parent);
        return false;
    }
    return RunScheduler(static_cast<QObject*>(qApp), JobScheduleRequest(*job, NowText()), TaskplanLibraryPath());
}

}  // namespace quendel::manager

#include "agent/window/AgentMain.h"

#include <QApplication>
#include <cstdlib>
#include <cstring>

#include "agent/window/Tffileclient.h"

namespace quendel::agent {
namespace {

bool EnvSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

bool HasDisplay() {
    if (EnvSet("QUENDEL_HEADLESS") && std::strcmp(std::getenv("QUENDEL_HEADLESS"), "0") != 0) {
        return false;
    }
    if (EnvSet("QT_QPA_PLATFORM")) {
        const char* platform = std::getenv("QT_QPA_PLATFORM");
        return std::strncmp(platform, "offscreen", 9) != 0 &&
               std::strncmp(platform, "minimal", 7) != 0;
    }
    return EnvSet("DISPLAY") || EnvSet("WAYLAND_DISPLAY");
}

int AgentMain(int argc, char** argv) {
    if (!HasDisplay()) return RunHeadless(argc, argv);
    QApplication app(argc, argv);
    QStringList args = app.arguments();
    args.removeFirst();
    Tffileclient window(args);
    window.show();
    app.exec();
    return window.ExitStatus();
}

}  // namespace quendel::agent

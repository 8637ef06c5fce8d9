#include "manager/Help.h"

#include <QDesktopServices>

#include "core/System.h"

namespace quendel::manager {
namespace {

std::function<void(const QUrl&)>& Opener() {
    static std::function<void(const QUrl&)> opener;
    return opener;
}

}  // namespace

QUrl HelpTopicUrl(const QString& topic) {
    return QUrl::fromLocalFile(QString::fromStdString(HelpDir()) + topic + ".html");
}

void OpenHelpTopic(const QString& topic) { OpenUrl(HelpTopicUrl(topic)); }

void OpenUrl(const QUrl& url) {
    if (Opener()) {
        Opener()(url);
        return;
    }
    QDesktopServices::openUrl(url);
}

void SetUrlOpenerForTests(std::function<void(const QUrl&)> opener) { Opener() = std::move(opener); }

}  // namespace quendel::manager

#pragma once
// Help pages and web addresses. The pages are short HTML files shipped in help/ beside the
// programs; they are opened with the desktop's default browser.
#include <QString>
#include <QUrl>
#include <functional>

namespace quendel::manager {

// help/<topic>.html in the program directory.
QUrl HelpTopicUrl(const QString& topic);
void OpenHelpTopic(const QString& topic);
void OpenUrl(const QUrl& url);

// Tests record what would have been opened instead of starting a browser.
void SetUrlOpenerForTests(std::function<void(const QUrl&)> opener);

}  // namespace quendel::manager

#include "ui/MessageBox.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFileDialog>
#include <QGridLayout>
#include <QInputDialog>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "ui/Widgets.h"

namespace quendel::ui {
namespace {

struct Script {
    std::mutex mutex;
    bool on = false;
    std::deque<int> answers;
    std::deque<QString> inputs;
    std::deque<QString> folders;
    std::vector<Shown> shown;
    QStringList faults;
};

Script& State() {
    static Script script;
    return script;
}

// A script fault (caller holds the lock).
void AddFault(Script& s, const QString& fault) {
    s.faults << fault;
}

// Answers nobody took become faults (caller holds the lock).
void FlushLeftovers(Script& s) {
    for (int answer : s.answers) AddFault(s, QString("message box answer %1 left unused").arg(answer));
    for (const QString& input : s.inputs) {
        AddFault(s, input.isNull() ? QString("input box Cancel left unused")
                                   : QString("input box text \"%1\" left unused").arg(input));
    }
    for (const QString& folder : s.folders) AddFault(s, QString("folder \"%1\" left unused").arg(folder));
    s.answers.clear();
    s.inputs.clear();
    s.folders.clear();
}

// A test program that ends with faults nobody collected fails.
void CheckAtExit() {
    Script& s = State();
    std::lock_guard lock(s.mutex);
    FlushLeftovers(s);
    if (s.faults.isEmpty()) return;
    std::fprintf(stderr, "Scripted message boxes went wrong:\n%s\n",
                 s.faults.join("\n").toLocal8Bit().constData());
    std::fflush(stderr);
    std::_Exit(1);
}

int FirstButton(Buttons buttons) {
    switch (buttons) {
        case Buttons::Ok:
        case Buttons::OkCancel: return IdOk;
        case Buttons::YesNo:
        case Buttons::YesNoCancel: return IdYes;
        case Buttons::RetryCancel: return IdRetry;
    }
    return IdOk;
}

void Record(const QString& kind, const QString& caption, const QString& text) {
    Script& s = State();
    std::lock_guard lock(s.mutex);
    s.shown.push_back({kind, caption, text});
}

// No window can be shown: without a GUI application the question goes to standard error and
// the default answer is taken.
bool CanShowWindows() {
    return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
}

QMessageBox::StandardButtons ToQt(Buttons buttons) {
    switch (buttons) {
        case Buttons::Ok: return QMessageBox::Ok;
        case Buttons::OkCancel: return QMessageBox::Ok | QMessageBox::Cancel;
        case Buttons::YesNo: return QMessageBox::Yes | QMessageBox::No;
        case Buttons::YesNoCancel: return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
        case Buttons::RetryCancel: return QMessageBox::Retry | QMessageBox::Cancel;
    }
    return QMessageBox::Ok;
}

QMessageBox::StandardButton ToQtButton(int answer) {
    switch (answer) {
        case IdOk: return QMessageBox::Ok;
        case IdYes: return QMessageBox::Yes;
        case IdNo: return QMessageBox::No;
        case IdRetry: return QMessageBox::Retry;
        default: return QMessageBox::Cancel;
    }
}

int FromQt(int button) {
    switch (button) {
        case QMessageBox::Ok: return IdOk;
        case QMessageBox::Yes: return IdYes;
        case QMessageBox::No: return IdNo;
        case QMessageBox::Retry: return IdRetry;
        default: return IdCancel;
    }
}

}  // namespace

void SetScripted(bool on) {
    Script& s = State();
    std::lock_guard lock(s.mutex);
    s.on = on;
    static bool atExitSet = false;
    if (on && !atExitSet) atExitSet = std::atexit(CheckAtExit) == 0;
}

bool IsScripted() {
    Script& s = State();
    std::lock_guard lock(s.mutex);
    return s.on;
}

void PushAnswer(int answer) {
    Script& s = State();
    std::lock_guard lock(s.mutex);
    s.answers.push_back(answer);
}

void PushInput(const QString& text) {
    Script& s = State();
    std::lock_guard lock(s.mutex);
    s.inputs.push_back(text);
}

void PushFolder(const QString& dir) {
    Script& s = State();
    std::lock_guard lock(s.mutex);
    s.folders.push_back(dir);
}

const std::vector<Shown>& ShownMessages() { return State().shown; }

QString LastMessage() {
    Script& s = State();
    std::lock_guard lock(s.mutex);
    return s.shown.empty() ? QString() : s.shown.back().text;
}

void ClearShown() {
    Script& s = State();
    std::lock_guard lock(s.mutex);
    s.shown.clear();
    FlushLeftovers(s);
}

void AddScriptFault(const QString& fault) {
    Script& s = State();
    std::lock_guard lock(s.mutex);
    AddFault(s, fault);
}

QStringList FinishScript() {
    Script& s = State();
    std::lock_guard lock(s.mutex);
    FlushLeftovers(s);
    s.shown.clear();
    QStringList faults;
    faults.swap(s.faults);
    return faults;
}

int MessageBox(const QString& text, const QString& caption, Buttons buttons, Icon icon, QWidget* parent,
               int defaultAnswer) {
    Record("message", caption, text);
    const int enterAnswer = defaultAnswer != 0 ? defaultAnswer : FirstButton(buttons);
    {
        Script& s = State();
        std::lock_guard lock(s.mutex);
        if (s.on) {
            if (s.answers.empty()) {
                AddFault(s, QString("unscripted message box \"%1\": %2").arg(caption, text));
                return enterAnswer;
            }
            int answer = s.answers.front();
            s.answers.pop_front();
            return answer == IdDefault ? enterAnswer : answer;
        }
    }
    if (!CanShowWindows()) {
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        return enterAnswer;
    }
    QMessageBox box(parent);
    box.setWindowTitle(caption.isEmpty() ? QApplication::applicationName() : caption);
    box.setText(text);
    box.setStandardButtons(ToQt(buttons));
    if (defaultAnswer != 0) box.setDefaultButton(ToQtButton(defaultAnswer));
    switch (icon) {
        case Icon::None: break;
        case Icon::Information: box.setIcon(QMessageBox::Information); break;
        case Icon::Warning: box.setIcon(QMessageBox::Warning); break;
        case Icon::Error: box.setIcon(QMessageBox::Critical); break;
        case Icon::Question: box.setIcon(QMessageBox::Question); break;
    }
    // A question box is not resized: only a title and a close button on its frame, and wide
    // enough that the frame shows the whole title.
    MakeFixedDialog(&box);
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        const int titleWidth = box.fontMetrics().horizontalAdvance(box.windowTitle()) + 120;
        grid->addItem(new QSpacerItem(titleWidth, 0, QSizePolicy::Minimum, QSizePolicy::Expanding),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    return FromQt(box.exec());
}

void ShowMessage(const QString& text, QWidget* parent) {
    MessageBox(text, QString(), Buttons::Ok, Icon::None, parent);
}

bool InputBox(const QString& caption, const QString& prompt, QString* value, bool echoHidden,
              QWidget* parent) {
    Record("input", caption, prompt);
    {
        Script& s = State();
        std::lock_guard lock(s.mutex);
        if (s.on) {
            if (s.inputs.empty()) {
                AddFault(s, QString("unscripted input box \"%1\": %2").arg(caption, prompt));
                return false;
            }
            if (s.inputs.front().isNull()) {
                if (!s.inputs.empty()) s.inputs.pop_front();
                return false;
            }
            *value = s.inputs.front();
            s.inputs.pop_front();
            return true;
        }
    }
    if (!CanShowWindows()) return false;
    bool ok = false;
    QString text = QInputDialog::getText(parent, caption, prompt,
                                         echoHidden ? QLineEdit::Password : QLineEdit::Normal, *value, &ok);
    if (ok) *value = text;
    return ok;
}

bool OfferToCreateDirectory(const QString& dir, QWidget* parent) {
    if (QFileInfo(dir).isDir()) return true;
    if (MessageBox("The directory " + dir + " does not exist. Do you want to create it?", QString(), Buttons::YesNo,
                   Icon::Question, parent) != IdYes) {
        return false;
    }
    if (QDir().mkpath(dir)) return true;
    ShowMessage("Failed to create the directory " + dir + "!", parent);
    return false;
}

QString PickFolder(const QString& caption, const QString& startDir, QWidget* parent) {
    Record("folder", caption, startDir);
    {
        Script& s = State();
        std::lock_guard lock(s.mutex);
        if (s.on) {
            if (s.folders.empty()) {
                AddFault(s, QString("unscripted folder picker \"%1\"").arg(caption));
                return QString();
            }
            QString dir = s.folders.front();
            s.folders.pop_front();
            return dir;
        }
    }
    if (!CanShowWindows()) return QString();
    return QFileDialog::getExistingDirectory(parent, caption, startDir);
}

}  // namespace quendel::ui

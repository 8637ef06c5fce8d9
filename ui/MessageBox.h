#pragma once
// The one way every program asks the user something: message boxes, input boxes and the folder
// picker. Tests switch on scripting: nothing modal is shown, answers come from a queue, and
// everything that would have been shown is recorded.
#include <QString>
#include <QStringList>
#include <vector>

class QWidget;

namespace quendel::ui {

enum class Buttons { Ok, OkCancel, YesNo, YesNoCancel, RetryCancel };
enum class Icon { None, Information, Warning, Error, Question };

// Answers, numbered like the Windows dialog results.
enum Answer { IdOk = 1, IdCancel = 2, IdRetry = 4, IdYes = 6, IdNo = 7 };
// For scripts: Enter pressed on the box, which answers its default button.
constexpr int IdDefault = 0;

// defaultAnswer names the button that Enter presses (IdNo for a question whose Yes destroys
// something); 0 leaves it to the first button.
int MessageBox(const QString& text, const QString& caption = QString(), Buttons buttons = Buttons::Ok,
               Icon icon = Icon::None, QWidget* parent = nullptr, int defaultAnswer = 0);
// A plain information box with an OK button.
void ShowMessage(const QString& text, QWidget* parent = nullptr);
// Asks for a line of text; false when cancelled. echoHidden masks the input (passwords).
bool InputBox(const QString& caption, const QString& prompt, QString* value, bool echoHidden = false,
              QWidget* parent = nullptr);
// Asks for a directory; empty when cancelled.
QString PickFolder(const QString& caption, const QString& startDir = QString(), QWidget* parent = nullptr);
// A directory a job needs, found missing when its editor's values are taken: asks whether to
// create it and does (with missing parents), saying so when that fails. True when it exists now.
bool OfferToCreateDirectory(const QString& dir, QWidget* parent = nullptr);

// ---- Scripting for tests -------------------------------------------------------------------
struct Shown {
    QString kind;  // "message", "input" or "folder"
    QString caption;
    QString text;
};

// While scripting is on, nothing modal appears. Each call takes the next queued answer of its
// kind. A call with none queued is a fault of the script (a box the test did not expect): it is
// recorded, and the box answers its default button, an input box cancels, the folder picker gives
// the empty text.
void SetScripted(bool on);
bool IsScripted();
void PushAnswer(int answer);
void PushInput(const QString& text);  // a null QString means Cancel
void PushFolder(const QString& dir);
const std::vector<Shown>& ShownMessages();
QString LastMessage();
// Forgets what was shown. Answers still queued are faults of the script (a box the test expected
// never came) and are kept for FinishScript.
void ClearShown();
// Ends a test's script: the faults since the last call (boxes nobody scripted, answers nobody
// took), one line each; empty when the script went as written. Clears the record and the queues.
// A program that exits with faults nobody collected exits with status 1 after listing them.
QStringList FinishScript();
// Adds a fault of a test's own script, e.g. a dialog the test meant to act on never opened.
void AddScriptFault(const QString& fault);

}  // namespace quendel::ui

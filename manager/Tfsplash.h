#pragma once
// The start-up picture: borderless, on top of everything, shown modally; it closes itself.
#include <QDialog>

namespace quendel::manager {

class Tfsplash : public QDialog {
    Q_OBJECT
public:
    explicit Tfsplash(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Shows the splash for 2 seconds (scaled like every fixed wait).
void ShowSplash(QWidget* parent = nullptr);

}  // namespace quendel::manager

#include "manager/Tfsplash.h"

#include <QLinearGradient>
#include <QPainter>
#include <QTimer>

#include "core/Wait.h"

namespace quendel::manager {

Tfsplash::Tfsplash(QWidget* parent)
    : QDialog(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName("fsplash");
    setFixedSize(400, 220);
}

void Tfsplash::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QLinearGradient sky(0, 0, 0, height());
    sky.setColorAt(0, QColor(24, 58, 110));
    sky.setColorAt(1, QColor(60, 120, 180));
    painter.fillRect(rect(), sky);
    painter.setPen(Qt::white);
    QFont title = font();
    title.setPointSize(30);
    title.setBold(true);
    painter.setFont(title);
    painter.drawText(QRect(0, 40, width(), 70), Qt::AlignCenter, "Quendel");
    QFont small = font();
    small.setPointSize(10);
    painter.setFont(small);
    painter.drawText(QRect(0, 110, width(), 30), Qt::AlignCenter, "Version 5.01");
    painter.drawText(QRect(0, 150, width(), 30), Qt::AlignCenter,
                     "Backup and restore for SQL Server databases");
}

void ShowSplash(QWidget* parent) {
    Tfsplash splash(parent);
    QTimer::singleShot(int(ScaledMs(2000)), &splash, &QDialog::accept);
    splash.exec();
}

}  // namespace quendel::manager

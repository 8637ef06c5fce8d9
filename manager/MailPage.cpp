#include "manager/MailPage.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace quendel::manager {
namespace {

QLineEdit* Edit(const char* name, const QString& text = QString()) {
    auto* edit = new QLineEdit(text);
    edit->setObjectName(name);
    return edit;
}

QString Q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

void MailPage::Build(QWidget* page, const QString& useCaption) {
    ckbusemail = new QCheckBox(useCaption);
    ckbusemail->setObjectName("ckbusemail");
    edtmailserver = Edit("edtmailserver");
    edtmailport = Edit("edtmailport", "25");
    edtmailport->setMaximumWidth(70);
    edtmailaccount = Edit("edtmailaccount");
    edtmailpassword = Edit("edtmailpassword");
    edtmailpassword->setEchoMode(QLineEdit::Password);
    edtmailto = Edit("edtmailto");
    edtmailcc = Edit("edtmailcc");
    edtmailsubject = Edit("edtmailsubject", "<default>");
    edtmailsender = Edit("edtmailsender");
    ckbattachlog = new QCheckBox("Attached with log file .");
    ckbattachlog->setObjectName("ckbattachlog");

    auto* server = new QGroupBox("Outgoing  Mail Server Setting");
    auto* serverGrid = new QGridLayout(server);
    serverGrid->addWidget(new QLabel("Mail Server"), 0, 0);
    serverGrid->addWidget(edtmailserver, 0, 1);
    serverGrid->addWidget(new QLabel("Port"), 0, 2);
    serverGrid->addWidget(edtmailport, 0, 3);
    serverGrid->addWidget(new QLabel("Account "), 1, 0);
    serverGrid->addWidget(edtmailaccount, 1, 1);
    serverGrid->addWidget(new QLabel("Password"), 1, 2);
    serverGrid->addWidget(edtmailpassword, 1, 3);
    serverGrid->setColumnStretch(1, 2);
    serverGrid->setColumnStretch(3, 1);

    auto* mail = new QGroupBox("E-Mail Setting");
    auto* mailGrid = new QGridLayout(mail);
    mailGrid->addWidget(new QLabel("Send To"), 0, 0);
    mailGrid->addWidget(edtmailto, 0, 1);
    mailGrid->addWidget(new QLabel("CC "), 1, 0);
    mailGrid->addWidget(edtmailcc, 1, 1);
    mailGrid->addWidget(new QLabel("Subject"), 2, 0);
    mailGrid->addWidget(edtmailsubject, 2, 1);
    mailGrid->addWidget(new QLabel("Sender (Out MailAddress)"), 3, 0);
    mailGrid->addWidget(edtmailsender, 3, 1);
    mailGrid->addWidget(ckbattachlog, 4, 1);

    auto* layout = new QVBoxLayout(page);
    layout->addWidget(ckbusemail);
    layout->addWidget(server);
    layout->addWidget(mail);
    layout->addStretch();
}

void MailPage::Load(const SQLJOB_PARAM& job) {
    ckbusemail->setChecked(job.useemail);
    edtmailserver->setText(Q(job.mailserver));
    edtmailport->setText(QString::number(job.mailport));
    edtmailaccount->setText(Q(job.mailaccount));
    edtmailpassword->setText(Q(job.mailpassword));
    edtmailto->setText(Q(job.mailto));
    edtmailcc->setText(Q(job.mailcc));
    edtmailsubject->setText(Q(job.mailsubject));
    edtmailsender->setText(Q(job.mailsender));
    ckbattachlog->setChecked(job.mailattachlog);
}

QString MailPage::Problem(QWidget** field) const {
    bool ok = false;
    edtmailport->text().trimmed().toInt(&ok);
    *field = edtmailport;
    if (!ok) return "'" + edtmailport->text() + "' is not a valid integer value";
    if (!ckbusemail->isChecked()) return QString();
    const struct {
        QLineEdit* edit;
        const char* message;
    } required[] = {
        {edtmailserver, "No mail server is specified!"},
        {edtmailto, "No recipient (Send To) is specified!"},
        {edtmailsender, "No sender (Out MailAddress) is specified!"},
    };
    for (const auto& [edit, message] : required) {
        *field = edit;
        if (edit->text().trimmed().isEmpty()) return message;
    }
    return QString();
}

void MailPage::Take(SQLJOB_PARAM& job) const {
    job.useemail = ckbusemail->isChecked();
    job.mailserver = edtmailserver->text().toStdString();
    job.mailport = edtmailport->text().trimmed().toInt();
    job.mailaccount = edtmailaccount->text().toStdString();
    job.mailpassword = edtmailpassword->text().toStdString();
    job.mailto = edtmailto->text().toStdString();
    job.mailcc = edtmailcc->text().toStdString();
    job.mailsubject = edtmailsubject->text().toStdString();
    job.mailattachlog = ckbattachlog->isChecked();
    job.mailsender = edtmailsender->text().toStdString();
}

}  // namespace quendel::manager

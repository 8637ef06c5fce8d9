#pragma once
// The mail report settings both job editors show on their last tab.
#include <QString>

#include "jobstore/JobParam.h"

class QCheckBox;
class QLineEdit;
class QWidget;

namespace quendel::manager {

struct MailPage {
    QCheckBox* ckbusemail = nullptr;
    QLineEdit* edtmailserver = nullptr;
    QLineEdit* edtmailport = nullptr;
    QLineEdit* edtmailaccount = nullptr;
    QLineEdit* edtmailpassword = nullptr;
    QLineEdit* edtmailto = nullptr;
    QLineEdit* edtmailcc = nullptr;
    QLineEdit* edtmailsubject = nullptr;
    QLineEdit* edtmailsender = nullptr;
    QCheckBox* ckbattachlog = nullptr;

    // Lays the controls out on the page; useCaption is the check box's text.
    void Build(QWidget* page, const QString& useCaption);
    void Load(const SQLJOB_PARAM& job);
    // The port must be a whole number, and a report that is sent needs a mail server, a
    // recipient and a sender: "" when all is well, else the message that refuses the page and in
    // *field the control it is about.
    QString Problem(QWidget** field) const;
    void Take(SQLJOB_PARAM& job) const;
};

}  // namespace quendel::manager

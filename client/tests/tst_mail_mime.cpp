#include "services/mail_body_text.h"
#include "services/mail_mime.h"

#include <QTest>

using namespace velmira::mail;

class MailMimeTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void placeholder() {}
};

QTEST_GUILESS_MAIN(MailMimeTest)
#include "tst_mail_mime.moc"

// What the mail tab asks of the mail radar, which sits above the mail.
#pragma once

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include "mail/models/mail_models.h"

#include <QObject>
#include <QString>

#include <algorithm>
#include <optional>

namespace velmira {

// What an inbox listing saw of the mailbox: its identity, its size and its
// newest mail. New mail always takes a UID above every earlier one and a
// removal changes the count, so two listings with the same mark saw the same
// mails.
struct MailInboxMark {
    std::optional<qint64> uidValidity;
    qint64 total = 0;
    qint64 highestUid = 0;

    // The mark of a listing's first page (the newest mail).
    static MailInboxMark of(const MailFolderSnapshot &firstPage)
    {
        MailInboxMark mark{firstPage.mailboxUidValidity, firstPage.total, 0};
        for (const MailMessageSummary &mail : firstPage.messages)
            mark.highestUid = std::max(mark.highestUid, mail.uid);
        return mark;
    }
    friend bool operator==(const MailInboxMark &, const MailInboxMark &) = default;
};

// The radar's side of the mail tab. The radar implements it and the shell
// hands it to the mail page, so the mail knows no radar type.
class MailRadarAccess {
public:
    virtual ~MailRadarAccess() = default;
    // Whether the radar of the signed-in account can be reached.
    virtual QCoro::Task<bool> radarReady() = 0;
    // On entering the radar view: a consented radar starts a scan.
    virtual void scanRadarIfConsented() = 0;
    // After an inbox refresh (with what it saw of the inbox) or a return to
    // the foreground. Never fails.
    virtual QCoro::Task<> scanRadarInBackground(std::optional<MailInboxMark> seen) = 0;
    // The inbox mail behind the radar item `key`; none when there is no such item.
    virtual std::optional<MailMessageSummary> radarItemMail(const QString &key) const = 0;
    // The whole mail behind the radar item `key`, read without marking it
    // seen; none when there is no such item. Throws when it cannot be read.
    virtual QCoro::Task<std::optional<MailMessageDetail>> loadRadarItemMail(QString key) = 0;
};

} // namespace velmira

#define VELMIRA_MAIL_RADAR_ACCESS_IID "velmira.MailRadarAccess"
Q_DECLARE_INTERFACE(velmira::MailRadarAccess, VELMIRA_MAIL_RADAR_ACCESS_IID)

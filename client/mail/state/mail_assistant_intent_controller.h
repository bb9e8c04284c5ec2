#pragma once

#include "mail/models/mail_models.h"

#include <QObject>

#include <functional>
#include <optional>

namespace velmira {

// The main window's one pending assistant request to delete or restore a mail.
// The assistant's hand-off sets it and switches to the mail tab; the mail tab
// listens and takes it. A second request replaces the first.
class MailAssistantIntentController : public QObject {
    Q_OBJECT

public:
    explicit MailAssistantIntentController(QObject *parent = nullptr);

    const std::optional<AssistantMailIntent> &pendingIntent() const { return m_pendingIntent; }
    // Notifies on every call, also when the same request is set again: each
    // set is a new confirmation by the user, and the mail tab must see it even
    // when it had already taken an equal one.
    void setPendingIntent(std::optional<AssistantMailIntent> intent);
    // Hands the request over and clears it without notifying: the taker
    // already has it, and a notification would only make it look again.
    std::optional<AssistantMailIntent> takePendingIntent();

    // How the assistant names the mail a request is for (its target
    // identity); the mail tab checks each request against it. Whoever makes
    // the controller sets it; without it no request is taken as valid.
    using IdentityOf = std::function<QString(MailFolder, qint64 uid, qint64 uidValidity)>;
    void setIdentityOf(IdentityOf identityOf) { m_identityOf = std::move(identityOf); }
    const IdentityOf &identityOf() const { return m_identityOf; }

    // Ends notifications. Idempotent.
    void dispose() { m_disposed = true; }
    bool isDisposed() const { return m_disposed; }

Q_SIGNALS:
    void changed();

private:
    std::optional<AssistantMailIntent> m_pendingIntent;
    IdentityOf m_identityOf;
    bool m_disposed = false;
};

} // namespace velmira

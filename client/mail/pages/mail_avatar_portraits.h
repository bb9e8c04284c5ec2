#pragma once

#include "core/lifetime.h"

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

namespace velmira {

class MailSenderAvatarService;

// The sender portraits of one mail page and the screens it opens: asks the
// avatar service once per sender and hands the avatars a round picture
// (an image source) once there is one. The service is made on first use and
// disposed with this object.
class MailAvatarPortraits : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the mail screens' controllers.")
    // Grows whenever a portrait arrives; avatars re-read their source then.
    Q_PROPERTY(int revision READ revision NOTIFY revisionChanged)

public:
    using ServiceFactory = std::function<std::shared_ptr<MailSenderAvatarService>()>;

    explicit MailAvatarPortraits(QObject *parent = nullptr);
    ~MailAvatarPortraits() override;

    // Replaces the program's service (teacher portraits over the campus
    // directory) for every object made afterwards; empty restores it.
    static void setServiceFactory(ServiceFactory factory);

    int revision() const { return m_revision; }
    // The portrait's image source, or "" (then asked for, once); `context`
    // is the asking item, whose engine serves the pictures.
    Q_INVOKABLE QString sourceFor(const QString &sender, QQuickItem *context = nullptr);

Q_SIGNALS:
    void revisionChanged();

private:
    static QCoro::Task<> load(MailAvatarPortraits *self, Lifetime::Guard alive,
                              std::shared_ptr<MailSenderAvatarService> service, QString sender);

    std::shared_ptr<MailSenderAvatarService> m_service;
    bool m_serviceMade = false;
    QHash<QString, QString> m_sources;
    QSet<QString> m_asked;
    QStringList m_ids;
    int m_revision = 0;
    Lifetime m_lifetime;
};

} // namespace velmira

// Keeps the signed-in account's mail radar running in the background.
#pragma once

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>

#include "core/async_outcome.h"
#include "core/lifetime.h"
#endif
#include "radar/services/mail_radar_store.h"
#include "mail/state/mail_radar_access.h"
#include "radar/state/mail_radar_controller.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace velmira {

class AppSessionController;
class Clock;
class MailService;
class PirraMailRadarAnalyzer;
class RemoteAiAssistantService;

struct MailRadarBackgroundOptions {
    // None: the platform's mail service.
    std::function<std::shared_ptr<MailService>()> mailServiceFactory;
    Clock *clock = nullptr;
    SharedPreferencesMailRadarStore::PreferencesSource preferences;
};

// Keeps the mail radar of the signed-in account running while the main
// window lives: owns its controller and a mail connection of its own,
// follows the session's owner, watches the inbox and polls every 120 s while
// the radar is consented and on, and scans only when the assistant is on.
class MailRadarBackgroundCoordinator : public QObject, public MailRadarAccess {
    Q_OBJECT
    Q_INTERFACES(velmira::MailRadarAccess)
    QML_ELEMENT
    QML_UNCREATABLE("Created by the application object.")
    Q_PROPERTY(velmira::MailRadarController *controller READ controller NOTIFY changed)

public:
    using Options = MailRadarBackgroundOptions;

    MailRadarBackgroundCoordinator(RemoteAiAssistantService &service, AppSessionController &session,
                                   Options options = {}, QObject *parent = nullptr);
    ~MailRadarBackgroundCoordinator() override;

    void start();
    bool isStarted() const { return m_started; }
    // The controller of the signed-in account, or none.
    QCoro::Task<MailRadarController *> ensureReady();
    QCoro::Task<> activateAfterConsent();
    // The mail tab's scan after an inbox refresh or a return to the
    // foreground: a consented radar is activated if it is not yet, then
    // scanned when the assistant is on for its account. After a refresh that
    // saw the inbox as the radar last listed and settled it (`seen`), no scan
    // starts (see `MailRadarController::scanAfterInboxRefresh`). Never fails.
    QCoro::Task<> scanInBackground(std::optional<MailInboxMark> seen = std::nullopt);
    // The mail tab entering the radar view: the current radar, if consented,
    // is told it is shown and scans only when it is due (see
    // `MailRadarController::scanWhenShown`); the assistant's consent is not
    // asked.
    void scanIfConsented();
    MailRadarController *controller() const { return m_controller.get(); }

    QCoro::Task<bool> radarReady() override;
    void scanRadarIfConsented() override { scanIfConsented(); }
    QCoro::Task<> scanRadarInBackground(std::optional<MailInboxMark> seen) override
    {
        return scanInBackground(seen);
    }
    std::optional<MailMessageSummary> radarItemMail(const QString &key) const override;
    QCoro::Task<std::optional<MailMessageDetail>> loadRadarItemMail(QString key) override;
    void dispose();
    bool isDisposed() const { return m_disposed; }

Q_SIGNALS:
    void changed();
    void started();

private:
    void handleSessionChanged();
    void handleRadarChanged();
    QCoro::Task<> restartForCurrentSession();
    QCoro::Task<> resetRuntime();
    QCoro::Task<MailRadarController *> initialize(int generation);
    QCoro::Task<> activateIfConsented();
    QCoro::Task<> deactivateMonitoring();
    void startFallbackPolling();
    QCoro::Task<> refresh();
    QCoro::Task<> ensureInboxMonitoring();
    QCoro::Task<> scanIfAllowed(std::optional<MailInboxMark> seen = std::nullopt);
    bool controllerMatchesSession() const;

    RemoteAiAssistantService *m_service;
    AppSessionController *m_session;
    Options m_options;
    std::shared_ptr<MailService> m_mailService;
    std::unique_ptr<PirraMailRadarAnalyzer> m_analyzer;
    std::unique_ptr<MailRadarController> m_controller;
    std::optional<AsyncOutcome<MailRadarController *>> m_pendingInitialization;
    std::shared_ptr<int> m_pollGeneration = std::make_shared<int>(0);
    QMetaObject::Connection m_sessionConnection;
    QMetaObject::Connection m_radarConnection;
    QMetaObject::Connection m_inboxConnection;
    int m_generation = 0;
    bool m_started = false;
    bool m_active = false;
    bool m_inboxMonitoring = false;
    bool m_disposed = false;
    Lifetime m_lifetime;
};

} // namespace velmira

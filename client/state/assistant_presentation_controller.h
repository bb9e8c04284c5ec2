// How the assistant's page is shown on a navigator.
#pragma once

#include "core/lifetime.h"

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace velmira {

class PreferenceStore;

// The assistant's page while a navigator shows it. The navigator belongs to
// the screens; this is all the controller needs of it.
class AssistantRoute {
public:
    virtual ~AssistantRoute() = default;
    // Still on the navigator.
    virtual bool isActive() const = 0;
    // Completes when the page has left the navigator.
    virtual QCoro::Task<> whenEnded() const = 0;
    // Takes the page off the navigator.
    virtual void remove() = 0;
};

// How the main window shows the assistant: whether its page is on screen
// (pushed once, removable again), where the floating button sits, how many
// pages hide that button, and the button's two marks (a reply is being
// written; a reply arrived while the page was closed). It owns no screen.
class AssistantPresentationController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the application object.")
    Q_PROPERTY(bool presented READ isAssistantPresented NOTIFY changed)
    Q_PROPERTY(QPointF floatingAnchor READ floatingAnchor NOTIFY changed)
    Q_PROPERTY(bool replyInProgress READ isReplyInProgress NOTIFY changed)
    Q_PROPERTY(bool hasUnreadReply READ hasUnreadReply NOTIFY changed)
    Q_PROPERTY(bool floatingOverlaySuppressed READ isFloatingOverlaySuppressed NOTIFY changed)

public:
    static constexpr QStringView kAnchorKey = u"assistant.floating_anchor.v1";

    // Pushes the assistant's page and returns its route (nullptr when it
    // could not be built).
    using RouteBuilder = std::function<std::unique_ptr<AssistantRoute>()>;
    // Hands out the preference store; a failure leaves the anchor as it is.
    using PreferencesSource = std::function<QCoro::Task<PreferenceStore *>()>;

    explicit AssistantPresentationController(PreferencesSource preferences = {}, QObject *parent = nullptr);
    ~AssistantPresentationController() override;

    bool isAssistantPresented() const;
    bool isPresented() const { return isAssistantPresented(); }
    QPointF floatingAnchor() const { return m_anchor; }
    bool isReplyInProgress() const { return m_replyInProgress; }
    bool hasUnreadReply() const { return m_unread; }
    bool isFloatingOverlaySuppressed() const { return m_suppressions > 0; }

    // Completes when the presented route is removed; while one is shown, a
    // second call waits for that one instead of pushing another.
    QCoro::Task<> presentAssistant(RouteBuilder builder);
    // Completes once the presented route is gone.
    QCoro::Task<> dismissAssistant();
    void synchronizeAssistantRuntime(bool loggedIn, bool sending, const std::optional<QString> &owner,
                                     int completedReplies);

    // Hides the floating button until the returned release runs (once).
    std::function<void()> suppressFloatingOverlay();

    QCoro::Task<> restoreFloatingAnchor();
    Q_INVOKABLE void updateFloatingAnchor(double x, double y);
    QCoro::Task<> persistFloatingAnchor();

    void dispose();
    bool isDisposed() const { return m_disposed; }

Q_SIGNALS:
    void changed();

private:
    struct Presented;
    struct Restore;
    void announceOverlayChange();
    QCoro::Task<> runRestore(int editCountAtStart);

    PreferencesSource m_preferences;
    std::shared_ptr<Presented> m_presented;
    QPointF m_anchor{1.0, 1.0};
    int m_anchorEdits = 0;
    std::shared_ptr<Restore> m_restore;
    std::optional<QString> m_owner;
    bool m_wasSending = false;
    int m_lastCompletedReplies = 0;
    bool m_replyInProgress = false;
    bool m_unread = false;
    int m_suppressions = 0;
    bool m_disposed = false;
    Lifetime m_lifetime;
};

} // namespace velmira

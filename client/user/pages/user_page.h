// The user tab's state: the profile, its cards and settings.
#pragma once

#include "core/lifetime.h"
#include "models/app_package_info.h"
#include "models/portal_account_profile.h"
#include "pages/shell_environment.h"
#include "state/app_session_controller.h"
#include "state/app_update_controller.h"
#include "user/state/student_avatar_controller.h"
#include "widgets/tinted_svg.h"

#ifndef Q_MOC_RUN
#include <QCoro/QCoroQmlTask>
#include <QCoro/QCoroTask>
#endif
#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantAnimation>
#include <QtQml/qqmlregistration.h>

#include <initializer_list>
#include <memory>
#include <optional>

namespace QCoro {
struct QmlTask;
}

namespace velmira {


// The first candidate whose trimmed text is not empty, trimmed; "" when none.
QString firstNonBlank(std::initializer_list<QString> candidates);

// The identity card's texts, from the portal profile, the course-site display
// name and the account name.
struct UserIdentityTexts {
    QString name;
    QString major;
    QString email;

    static UserIdentityTexts from(const std::optional<PortalAccountProfile> &profile, const QString &displayName,
                                  const QString &userName);
    QString accessibleLabel() const;
};

// The one-colour logo of the identity card (the shell's tinted SVG, for the
// user module's screens).
class UserTintedLogo : public TintedSvg {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit UserTintedLogo(QQuickItem *parent = nullptr) : TintedSvg(parent) {}
};

// The user tab's state: the avatar controller it owns and keeps on the
// signed-in account, the version fields, the identity texts, the layout
// measures and the narrow layout's reveal of the avatar. UserPage.qml draws
// it and forwards scrolls and drags.
class UserPageState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(velmira::AppSessionController *session READ session WRITE setSession NOTIFY sessionChanged)
    // Where the avatar is kept: the environment's preference store.
    Q_PROPERTY(velmira::ShellEnvironment *environment READ environment WRITE setEnvironment NOTIFY sessionChanged)
    Q_PROPERTY(velmira::StudentAvatarController *avatarController READ avatarController CONSTANT)
    Q_PROPERTY(QString identityName READ identityName NOTIFY changed)
    Q_PROPERTY(QString identityMajor READ identityMajor NOTIFY changed)
    Q_PROPERTY(QString identityEmail READ identityEmail NOTIFY changed)
    Q_PROPERTY(QString identityLabel READ identityLabel NOTIFY changed)
    Q_PROPERTY(bool isLoadingProfile READ isLoadingProfile NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY changed)
    Q_PROPERTY(bool canLogout READ canLogout NOTIFY changed)
    Q_PROPERTY(bool isLoadingDeadlineReminders READ isLoadingDeadlineReminders NOTIFY changed)
    Q_PROPERTY(bool isLoadingUsageDataSharing READ isLoadingUsageDataSharing NOTIFY changed)
    Q_PROPERTY(bool hasCourseSiteSession READ hasCourseSiteSession NOTIFY changed)
    Q_PROPERTY(QString versionLabel READ versionLabel NOTIFY versionChanged)
    Q_PROPERTY(QString shortVersionLabel READ shortVersionLabel NOTIFY versionChanged)
    Q_PROPERTY(bool isLoadingVersion READ isLoadingVersion NOTIFY versionChanged)
    Q_PROPERTY(QString applicationName READ applicationName NOTIFY versionChanged)
    Q_PROPERTY(QString packageName READ packageName NOTIFY versionChanged)
    Q_PROPERTY(bool platformIsIos READ platformIsIos CONSTANT)
    Q_PROPERTY(bool reducedMotion READ reducedMotion CONSTANT)
    Q_PROPERTY(double textScale READ textScale CONSTANT)
    // The narrow layout's reveal.
    Q_PROPERTY(double revealProgress READ revealProgress NOTIFY revealChanged)
    Q_PROPERTY(bool isMobileAvatarMode READ isMobileAvatarMode NOTIFY revealChanged)
    Q_PROPERTY(bool isMobileTransitioning READ isMobileTransitioning NOTIFY revealChanged)
    Q_PROPERTY(double revealDistance READ revealDistance WRITE setRevealDistance NOTIFY revealChanged)
    Q_PROPERTY(double overscrollOffset READ overscrollOffset NOTIFY revealChanged)
    Q_PROPERTY(double revealDragOffset READ revealDragOffset NOTIFY revealChanged)

public:
    // Throws when the information cannot be read.
    static void setPackageInfoReader(AppPackageInfoReader reader);

    explicit UserPageState(QObject *parent = nullptr);
    ~UserPageState() override;

    AppSessionController *session() const { return m_session.data(); }
    void setSession(AppSessionController *session);
    StudentAvatarController *avatarController() const { return m_avatar.get(); }
    ShellEnvironment *environment() const { return m_environment.data(); }
    void setEnvironment(ShellEnvironment *environment);

    QString identityName() const { return identity().name; }
    QString identityMajor() const { return identity().major; }
    QString identityEmail() const { return identity().email; }
    QString identityLabel() const { return identity().accessibleLabel(); }
    UserIdentityTexts identity() const;
    bool isLoadingProfile() const;
    QString errorMessage() const;
    QString statusMessage() const;
    bool canLogout() const;
    bool isLoadingDeadlineReminders() const;
    bool isLoadingUsageDataSharing() const;
    bool hasCourseSiteSession() const;

    QString versionLabel() const { return m_versionLabel; }
    QString shortVersionLabel() const;
    bool isLoadingVersion() const { return m_isLoadingVersion; }
    QString applicationName() const;
    QString packageName() const;
    static bool platformIsIos();
    static bool reducedMotion();
    static double textScale();

    // Layout: the split view from 900 up; its identity panel 38 % wide, kept
    // to 340–430; the narrow header H from the screen height and text scale.
    Q_INVOKABLE static bool isSplitLayout(double width) { return width >= 900; }
    Q_INVOKABLE static double heroWidth(double width);
    Q_INVOKABLE static double headerHeight(double screenHeight, double textScale);
    Q_INVOKABLE static QString themeModeLabel(const QString &mode);

    // Lock-screen reminder lead times: labels, the choice marked in the
    // selector (-1 for a custom value) and the custom inputs' checks, which
    // answer the accepted minutes or -1.
    Q_INVOKABLE static QString classLeadLabel(int minutes);
    Q_INVOKABLE static QString deadlineLeadLabel(int minutes);
    Q_INVOKABLE static int markedLeadChoice(int current, const QList<int> &presets);
    Q_INVOKABLE static int acceptCustomClassLead(const QString &text);
    Q_INVOKABLE static int acceptCustomDeadlineLead(const QString &hours, const QString &minutes);

    double revealProgress() const { return m_reveal; }
    bool isMobileAvatarMode() const { return m_avatarMode; }
    bool isMobileTransitioning() const { return m_transitioning; }
    double revealDistance() const { return m_revealDistance; }
    void setRevealDistance(double distance);
    double overscrollOffset() const { return m_overscroll; }
    double revealDragOffset() const { return m_revealDragOffset; }

    // The settings list's scroll notifications: a start, every position
    // (`offset` is the list's scroll offset, negative beyond its top), each
    // drag movement (downwards positive) and the end.
    Q_INVOKABLE void scrollStarted();
    Q_INVOKABLE void scrollMoved(double offset);
    Q_INVOKABLE void scrollDragged(double offset, double delta);
    Q_INVOKABLE void scrollEnded();
    Q_INVOKABLE void setMobileAvatarMode(bool on);
    Q_INVOKABLE void avatarDragStarted() { m_avatarDragDistance = 0; }
    Q_INVOKABLE void avatarDragMoved(double delta);
    Q_INVOKABLE void avatarDragEnded() { m_avatarDragDistance = 0; }
    // The item whose window's frames the after-frame steps wait for.
    Q_INVOKABLE void setFrameItem(QQuickItem *item) { m_frameItem = item; }

    // Settings actions. Each resolves to the toast to show ("" for none) or,
    // for the update check, the outcome's name.
    Q_INVOKABLE QCoro::QmlTask setDeadlineReminders(bool enabled);
    Q_INVOKABLE void setUsageDataSharing(bool enabled);
    Q_INVOKABLE QCoro::QmlTask checkForUpdates(velmira::AppUpdateController *controller);
    Q_INVOKABLE QCoro::QmlTask logout();

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void sessionChanged();
    void changed();
    void versionChanged();
    void revealChanged();

private:
    void syncAvatarOwner();
    void loadVersionInfo();
    void animateRevealTo(double target, int durationMs, std::function<void()> done);
    void completeRevealAfterFrame();
    void setReveal(double value);

    QPointer<AppSessionController> m_session;
    QPointer<ShellEnvironment> m_environment;
    QMetaObject::Connection m_sessionConnection;
    std::unique_ptr<StudentAvatarController> m_avatar;
    std::optional<AppPackageInfo> m_packageInfo;
    QString m_versionLabel = QStringLiteral("--");
    bool m_isLoadingVersion = true;

    double m_reveal = 0;
    bool m_avatarMode = false;
    bool m_transitioning = false;
    double m_revealDistance = 1;
    double m_revealDragOffset = 0;
    double m_avatarDragDistance = 0;
    double m_overscroll = 0;
    QVariantAnimation m_revealAnimation;
    QPointer<QQuickItem> m_frameItem;
    Lifetime m_lifetime;
};

} // namespace velmira

/*
 * Feeds the user tab's QML from three sources: the session, the package information and the list's
 * gestures. Session texts and flags are not stored here. Getters read them afresh, and each
 * session change first re-syncs the avatar's owner and then emits changed. The version is read
 * once, when the component completes. Drags and animations both move the reveal through setReveal,
 * while m_transitioning keeps a second mode change from starting before the current one ends.
 * Settings actions are coroutines that hold a QPointer or a lifetime guard, because the page or
 * session may go away while they wait.
 */
#include "user/pages/user_page.h"

#include "core/detached_task.h"
#include "core/failure_log.h"
#include "core/logging.h"
#include "core/preference_store.h"
#include "mail/models/mail_models.h"
#include "pages/shell_environment.h"
#include "platform/reduced_motion.h"
#include "platform/text_scale.h"
#include "state/app_session_controller.h"
#include "state/app_update_controller.h"
#include "user/state/student_avatar_controller.h"
#include "widgets/after_frame.h"
#include "widgets/zuvi_liquid_glass.h"

#include <QCoro/QCoroQml>
#include <QEasingCurve>

#include <algorithm>
#include <stdexcept>

namespace velmira {

namespace {

// Returns a reference to one function-local static, so setPackageInfoReader can replace the reader
// for every page state in the process.
AppPackageInfoReader &packageInfoReader()
{
    static AppPackageInfoReader reader = &AppPackageInfo::current;
    return reader;
}

} // namespace

QString firstNonBlank(std::initializer_list<QString> candidates)
{
    for (const QString &candidate : candidates) {
        const QString trimmed = candidate.trimmed();
        if (!trimmed.isEmpty())
            return trimmed;
    }
    return QString();
}

UserIdentityTexts UserIdentityTexts::from(const std::optional<PortalAccountProfile> &profile,
                                          const QString &displayName, const QString &userName)
{
    UserIdentityTexts texts;
    // The portal's name wins over the display name, and a blank one counts as absent.
    texts.name = firstNonBlank({profile ? profile->username : QString(), displayName});
    if (texts.name.isEmpty())
        texts.name = QStringLiteral("学生");
    texts.major = profile ? profile->majorName().trimmed() : QString();
    if (texts.major.isEmpty())
        texts.major = QStringLiteral("--");
    const QString trimmed = userName.trimmed();
    // The part before the first @ is kept and lower-cased, then joined to the school mail domain:
    // " Ab12@host " gives "ab12@" plus zuviMailDomain(). A blank name, or one that starts with @,
    // gives "--".
    const qsizetype at = trimmed.indexOf(u'@');
    const QString local = (at < 0 ? trimmed : trimmed.left(at)).toLower();
    texts.email = local.isEmpty() ? QStringLiteral("--") : local + u'@' + zuviMailDomain();
    return texts;
}

QString UserIdentityTexts::accessibleLabel() const
{
    return QStringLiteral("学生身份，") + name + QStringLiteral("，专业 ") + major + QStringLiteral("，邮箱 ") + email;
}

void UserPageState::setPackageInfoReader(AppPackageInfoReader reader)
{
    // An empty reader restores the default. A page state reads the information in
    // componentComplete, so a replacement has to be set before then to affect it.
    packageInfoReader() = reader ? std::move(reader) : AppPackageInfoReader(&AppPackageInfo::current);
}

UserPageState::UserPageState(QObject *parent) : QObject(parent)
{
    // QML needs QCoro's types registered before it can use the QmlTask values that the invokable
    // actions return.
    QCoro::Qml::registerTypes();
    UserPageState *const self = this;
    // The getter below may be called after this object is gone, so it tests its own copy of the
    // guard before it touches self.
    const Lifetime::Guard alive = m_lifetime.guard();
    m_avatar = std::make_unique<StudentAvatarController>([self, alive]() -> QCoro::Task<PreferenceStore *> {
        // The store is looked up at call time, not here, because QML assigns the environment only
        // after construction. Without one the getter throws, and whoever awaits the task receives
        // the exception.
        PreferenceStore *store = alive && self->m_environment ? self->m_environment->preferences() : nullptr;
        if (!store)
            throw std::runtime_error("no preference store for the avatar");
        co_return store;
    });
    connect(m_avatar.get(), &StudentAvatarController::changed, this, &UserPageState::changed);
    m_revealAnimation.setEasingCurve(QEasingCurve::OutCubic);
    connect(&m_revealAnimation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { setReveal(value.toDouble()); });
}

UserPageState::~UserPageState()
{
    // Ended before any member is destroyed, so pending callbacks that hold a guard see that the
    // page is gone.
    m_lifetime.end();
    QObject::disconnect(m_sessionConnection);
}

void UserPageState::setSession(AppSessionController *session)
{
    if (session == m_session)
        return;
    // Drops the former session's connection, otherwise its changes would go on refreshing this
    // page.
    QObject::disconnect(m_sessionConnection);
    m_session = session;
    if (session) {
        m_sessionConnection = connect(session, &AppSessionController::changed, this, [this] {
            syncAvatarOwner();
            Q_EMIT changed();
        });
    }
    // Also runs for a null session, which switches the avatar to no owner.
    syncAvatarOwner();
    Q_EMIT sessionChanged();
    Q_EMIT changed();
}

void UserPageState::setEnvironment(ShellEnvironment *environment)
{
    if (environment == m_environment)
        return;
    m_environment = environment;
    Q_EMIT sessionChanged();
}

void UserPageState::componentComplete()
{
    // Runs after QML has set the initial properties, so handlers bound in QML are there to receive
    // versionChanged.
    loadVersionInfo();
}

void UserPageState::syncAvatarOwner()
{
    // Stays empty without a session or with a blank account name. The name itself is passed on
    // untrimmed, and the switch is requested on every session change, even when the account is the
    // same.
    std::optional<QString> owner;
    if (m_session && !m_session->userName().trimmed().isEmpty())
        owner = m_session->userName();
    startDetached(m_avatar->switchOwner(owner), lcApp, "switchOwner");
}

void UserPageState::loadVersionInfo()
{
    try {
        const AppPackageInfo info = packageInfoReader()();
        const QString version = info.version.trimmed();
        const QString build = info.buildNumber.trimmed();
        // Version "1.4.0" with build "27" gives "1.4.0+27"; without a build it is just "1.4.0".
        QString label = build.isEmpty() ? version : version + u'+' + build;
        m_packageInfo = info;
        m_versionLabel = label.isEmpty() ? QStringLiteral("--") : label;
    } catch (...) {
        // The label stays "--".
        logCurrentFailure(lcApp, QStringLiteral("reading the package version"), QtInfoMsg);
    }
    // Reached after success and failure alike, so the loading state ends either way. After a
    // failure m_packageInfo stays empty, which the name getters show as unavailable.
    m_isLoadingVersion = false;
    Q_EMIT versionChanged();
}

QString UserPageState::shortVersionLabel() const
{
    if (m_packageInfo && !m_packageInfo->version.trimmed().isEmpty())
        return m_packageInfo->version.trimmed();
    return m_versionLabel;
}

QString UserPageState::applicationName() const
{
    return m_packageInfo ? m_packageInfo->applicationName : QStringLiteral("不可用");
}

QString UserPageState::packageName() const
{
    return m_packageInfo ? m_packageInfo->packageName : QStringLiteral("不可用");
}

UserIdentityTexts UserPageState::identity() const
{
    // Without a session the texts are the placeholders that from() fills in for empty input.
    if (!m_session)
        return UserIdentityTexts::from(std::nullopt, QString(), QString());
    return UserIdentityTexts::from(m_session->portalProfile(), m_session->displayName(), m_session->userName());
}

bool UserPageState::isLoadingProfile() const
{
    return m_session && m_session->isFetchingPortalProfile();
}

QString UserPageState::errorMessage() const
{
    return m_session ? m_session->errorMessageText() : QString();
}

QString UserPageState::statusMessage() const
{
    return m_session ? m_session->usageDataSharingMessageText() : QString();
}

bool UserPageState::canLogout() const
{
    if (!m_session)
        return false;
    // Logging out has to wait until none of these session operations is running, including a
    // logout already under way.
    const AppSessionController &s = *m_session;
    return !(s.isLoggingIn() || s.isLoggingOut() || s.isRestoringSession() || s.isLoadingTimeline()
             || s.isLoadingCourses() || s.isLoadingRecentCourses() || s.isLoadingTimetable());
}

bool UserPageState::isLoadingDeadlineReminders() const
{
    return m_session && m_session->isLoadingDeadlineReminderPreference();
}

bool UserPageState::isLoadingUsageDataSharing() const
{
    return m_session && m_session->isLoadingUsageDataSharing();
}

bool UserPageState::hasCourseSiteSession() const
{
    return m_session && m_session->authSession() != nullptr;
}

bool UserPageState::platformIsIos()
{
    return ZuviLiquidGlassScope::platformIsIos();
}

bool UserPageState::reducedMotion()
{
    return ReducedMotionProvider::current().enabled();
}

double UserPageState::textScale()
{
    return TextScaleProvider::current().factor();
}

double UserPageState::heroWidth(double width)
{
    // 38 % of the width: 1000 gives 380, 900 gives 342, and 1200 would give 456 but is held to
    // 430.
    return std::clamp(width * 0.38, 340.0, 430.0);
}

double UserPageState::headerHeight(double screenHeight, double textScale)
{
    // Text scales below 1 count as 1 and above 2 as 2. A height of 1000 at scale 1.5 gives 260 +
    // 36 = 296; a height of 800 at scale 1 gives 208, raised to 244.
    const double scale = std::clamp(textScale, 1.0, 2.0);
    return std::clamp(screenHeight * 0.26 + (scale - 1) * 72, 244.0, 330.0);
}

QString UserPageState::themeModeLabel(const QString &mode)
{
    if (mode == QLatin1String("light"))
        return QStringLiteral("浅色");
    if (mode == QLatin1String("dark"))
        return QStringLiteral("深色");
    // Any value other than "light" and "dark" counts as following the system.
    return QStringLiteral("跟随系统");
}

// ---- Lock-screen reminder lead times ------------------------------------------

QString UserPageState::classLeadLabel(int minutes)
{
    if (minutes == 0)
        return QStringLiteral("不提醒");
    return QStringLiteral("提前 %1 分钟").arg(minutes);
}

QString UserPageState::deadlineLeadLabel(int minutes)
{
    if (minutes == 0)
        return QStringLiteral("不提醒");
    if (minutes < 60)
        return QStringLiteral("提前 %1 分钟").arg(minutes);
    // Whole hours drop the minutes: 120 reads as 2 hours, while 90 falls through to 1 hour 30
    // minutes.
    if (minutes % 60 == 0)
        return QStringLiteral("提前 %1 小时").arg(minutes / 60);
    return QStringLiteral("提前 %1 小时 %2 分钟").arg(minutes / 60).arg(minutes % 60);
}

int UserPageState::markedLeadChoice(int current, const QList<int> &presets)
{
    // 0, no reminder, is a choice of its own even when the presets lack it. With presets 10 and
    // 15, a current 25 gives -1.
    return current == 0 || presets.contains(current) ? current : -1;
}

namespace {

// ASCII digits only: the fields accept nothing else, whatever the keyboard.
std::optional<int> asciiWholeNumber(const QString &text)
{
    const QString trimmed = text.trimmed();
    // Six digits at most keep toInt within the range of int.
    if (trimmed.isEmpty() || trimmed.size() > 6)
        return std::nullopt;
    for (const QChar c : trimmed) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
    }
    return trimmed.toInt();
}

} // namespace

int UserPageState::acceptCustomClassLead(const QString &text)
{
    const std::optional<int> value = asciiWholeNumber(text);
    // Both limits are accepted: 10 and 240 pass, 9 and 241 give -1.
    return value && *value >= 10 && *value <= 240 ? *value : -1;
}

int UserPageState::acceptCustomDeadlineLead(const QString &hours, const QString &minutes)
{
    const std::optional<int> h = asciiWholeNumber(hours);
    const std::optional<int> m = asciiWholeNumber(minutes);
    // Both fields must be filled in; an empty one is refused, not read as 0.
    if (!h || !m || *h > 48 || *m > 59)
        return -1;
    // The total is checked as well, since the fields can pass one by one: 48 h 0 min is 2880 and
    // accepted, 48 h 1 min is 2881 and refused, as is 0 h 4 min.
    const int total = *h * 60 + *m;
    return total >= 5 && total <= 2880 ? total : -1;
}

// ---- The narrow layout's reveal ---------------------------------------------

void UserPageState::setReveal(double value)
{
    // qFuzzyCompare compares relatively and does not work near 0, where the reveal rests, so both
    // sides are shifted by 1.
    if (qFuzzyCompare(value + 1, m_reveal + 1))
        return;
    m_reveal = value;
    Q_EMIT revealChanged();
}

void UserPageState::setRevealDistance(double distance)
{
    // At least 1, because scrollDragged divides by it.
    distance = std::max(1.0, distance);
    if (distance == m_revealDistance)
        return;
    m_revealDistance = distance;
    Q_EMIT revealChanged();
}

void UserPageState::animateRevealTo(double target, int durationMs, std::function<void()> done)
{
    m_revealAnimation.stop();
    // Removes the previous run's completion handler so that it cannot fire at the end of this run.
    // The valueChanged connection stays.
    QObject::disconnect(&m_revealAnimation, &QVariantAnimation::finished, this, nullptr);
    // With nothing to animate, `done` runs before this call returns, so callers must set their own
    // state first.
    if (reducedMotion() || durationMs <= 0 || qFuzzyCompare(m_reveal + 1, target + 1)) {
        setReveal(target);
        if (done)
            done();
        return;
    }
    m_revealAnimation.setStartValue(m_reveal);
    m_revealAnimation.setEndValue(target);
    m_revealAnimation.setDuration(durationMs);
    if (done) {
        connect(&m_revealAnimation, &QVariantAnimation::finished, this, [this, done] {
            // The handler works once. It disconnects before calling `done`, so a new animation
            // started from there keeps its own handler.
            QObject::disconnect(&m_revealAnimation, &QVariantAnimation::finished, this, nullptr);
            done();
        });
    }
    m_revealAnimation.start();
}

void UserPageState::scrollStarted()
{
    m_revealAnimation.stop();
    // The drag continues from wherever the animation had got to: a reveal of 0.4 over a distance
    // of 200 starts at 80.
    m_revealDragOffset = m_reveal * m_revealDistance;
}

void UserPageState::scrollMoved(double offset)
{
    // An offset of -12 is a pull of 12, and positions inside the list are 0. Changes up to 0.1 are
    // ignored to spare QML needless updates.
    const double pull = std::max(0.0, -offset);
    if (std::abs(pull - m_overscroll) > 0.1) {
        m_overscroll = pull;
        Q_EMIT revealChanged();
    }
}

void UserPageState::scrollDragged(double offset, double delta)
{
    scrollMoved(offset);
    // Only drags at or beyond the list's top move the reveal; elsewhere they just scroll.
    if (offset > 0 || delta == 0)
        return;
    // With a distance of 200, an offset of 150 and a movement of 30 give 180, a reveal of 0.9.
    // Upward movement lowers it again, never below 0.
    m_revealDragOffset = std::clamp(m_revealDragOffset + delta, 0.0, m_revealDistance);
    setReveal(m_revealDragOffset / m_revealDistance);
    if (m_reveal >= 1)
        completeRevealAfterFrame();
}

void UserPageState::scrollEnded()
{
    m_revealDragOffset = 0;
    // A reveal that is complete or being completed stays open; a partial one slides back.
    if (m_transitioning || m_avatarMode)
        return;
    animateRevealTo(0, 180, {});
}

void UserPageState::completeRevealAfterFrame()
{
    // Further drag movements at full reveal come here again, and only the first may schedule the
    // step.
    if (m_transitioning || m_avatarMode)
        return;
    m_transitioning = true;
    Q_EMIT revealChanged();
    const Lifetime::Guard alive = m_lifetime.guard();
    auto finish = [this, alive] {
        if (!alive)
            return;
        m_avatarMode = true;
        m_transitioning = false;
        m_revealDragOffset = 0;
        m_overscroll = 0;
        Q_EMIT revealChanged();
    };
    // Avatar mode starts after a frame of the item's window, or without an item on a later pass of
    // the event loop. It never starts inside the drag call itself.
    if (m_frameItem)
        runAfterFrame(m_frameItem, finish);
    else
        QMetaObject::invokeMethod(this, finish, Qt::QueuedConnection);
}

void UserPageState::setMobileAvatarMode(bool on)
{
    if (m_transitioning || on == m_avatarMode)
        return;
    m_transitioning = true;
    Q_EMIT revealChanged();
    // Opening sets avatar mode only when the reveal has arrived at 1. Closing clears it first and
    // then animates back to 0.
    if (on) {
        animateRevealTo(1, 220, [this] {
            m_avatarMode = true;
            m_transitioning = false;
            m_overscroll = 0;
            Q_EMIT revealChanged();
        });
    } else {
        m_avatarMode = false;
        Q_EMIT revealChanged();
        animateRevealTo(0, 220, [this] {
            m_transitioning = false;
            Q_EMIT revealChanged();
        });
    }
}

void UserPageState::avatarDragMoved(double delta)
{
    // Upward movement only; `delta` is downwards positive.
    if (delta >= 0 || m_transitioning)
        return;
    // Adds up upward movement since the drag began; downward movement is not subtracted. Three
    // moves of -30 make 90 and close the avatar on the third, past the threshold of 72.
    m_avatarDragDistance += -delta;
    if (m_avatarDragDistance >= 72)
        setMobileAvatarMode(false);
}

// ---- Settings actions ---------------------------------------------------------

QCoro::QmlTask UserPageState::setDeadlineReminders(bool enabled)
{
    QPointer<AppSessionController> session = m_session;
    // Session and flag are parameters, not captures: the coroutine frame copies parameters, while
    // captures would die with the temporary lambda at the first suspension.
    return [](QPointer<AppSessionController> session, bool enabled) -> QCoro::Task<QVariant> {
        if (!session)
            co_return QString();
        const std::optional<QString> answer = co_await session->setDeadlineReminderEnabled(enabled);
        // A text from the session replaces the standard confirmation below.
        if (answer)
            co_return *answer;
        co_return enabled ? QStringLiteral("DDL 提醒已开启，后续会按截止时间自动提醒。")
                          : QStringLiteral("DDL 提醒已关闭，所有已排程通知已清除。");
    }(session, enabled);
}

void UserPageState::setUsageDataSharing(bool enabled)
{
    // Not awaited, and nothing is returned to QML; statusMessage shows the session's text on usage
    // data sharing.
    if (m_session)
        startDetached(m_session->setUsageDataSharingEnabled(enabled), lcApp, "setUsageDataSharingEnabled");
}

QCoro::QmlTask UserPageState::checkForUpdates(AppUpdateController *controller)
{
    return [](QPointer<AppUpdateController> controller) -> QCoro::Task<QVariant> {
        if (!controller)
            co_return QStringLiteral("failed");
        AppUpdateCheckOutcome outcome = AppUpdateCheckOutcome::failed;
        try {
            // An exception is logged and turned into the failed outcome, so QML gets an outcome
            // name and not an error.
            outcome = co_await controller->checkForUpdates(true);
        } catch (...) {
            logCurrentFailure(lcApp, QStringLiteral("checking for updates"));
            outcome = AppUpdateCheckOutcome::failed;
        }
        switch (outcome) {
        case AppUpdateCheckOutcome::available: co_return QStringLiteral("available");
        case AppUpdateCheckOutcome::upToDate: co_return QStringLiteral("upToDate");
        case AppUpdateCheckOutcome::unsupported: co_return QStringLiteral("unsupported");
        case AppUpdateCheckOutcome::failed: break;
        }
        co_return QStringLiteral("failed");
    }(controller);
}

QCoro::QmlTask UserPageState::logout()
{
    return [](UserPageState *self, Lifetime::Guard alive) -> QCoro::Task<QVariant> {
        // Checked again at the call, because the session may have become busy since QML last read
        // canLogout. It also ensures that a session exists. False means that no logout was
        // started.
        if (!alive || !self->canLogout())
            co_return false;
        // Copied out of the page so that nothing after the wait touches self, which may be
        // destroyed by then.
        QPointer<AppSessionController> session = self->m_session;
        co_await session->logout();
        co_return true;
    }(this, m_lifetime.guard());
}

} // namespace velmira

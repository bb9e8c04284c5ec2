/*
 * Checks the login form, hands accepted input to the session, and asks for an English keyboard
 * when a credential field gains the focus. submit() runs the field validators, then the consent
 * test, and calls the session only when they pass; the messages stay in members that the changed()
 * signal announces. Focus reports and lifecycle changes work on two flags: whether a field has the
 * focus, and whether the English layout is wanted.
 */
#include "pages/login_page.h"

#include "config/app_config.h"
#include "core/failure_log.h"
#include "services/login_input_source_controller.h"

#include <QTimer>

#include <algorithm>

namespace velmira {

const QString LoginPageState::kUserNameRequired = QStringLiteral("Please enter your user ID");
const QString LoginPageState::kPasswordRequired = QStringLiteral("Please enter your password");
const QString LoginPageState::kConsentRequired = QStringLiteral("请先阅读并接受隐私政策");
const QString LoginPageState::kFeedbackAddress = QStringLiteral("feedback@velmira-app.cn");

namespace {
// Takes the task by value so that it lives in the coroutine's frame. The caller drops the returned
// task; QCoro coroutines start at once and run on without it, so a failure has to be caught here.
QCoro::Task<> ignoreAnswer(QCoro::Task<bool> request)
{
    try {
        co_await std::move(request);
    } catch (...) {
        // Switching the keyboard is a convenience: the login goes on without it.
        logCurrentFailure(lcPlatform, QStringLiteral("switching to the English keyboard"), QtInfoMsg);
    }
}
} // namespace

LoginPageState::LoginPageState(QObject *parent) : QObject(parent) {}

LoginPageState::~LoginPageState()
{
    if (m_englishLayout)
        requestLayout();
}

void LoginPageState::setSession(AppSessionController *session)
{
    if (m_session == session)
        return;
    m_session = session;
    Q_EMIT sessionChanged();
}

void LoginPageState::setEnvironment(ShellEnvironment *environment)
{
    if (m_environment == environment)
        return;
    m_environment = environment;
    Q_EMIT environmentChanged();
}

void LoginPageState::componentComplete()
{
    m_completed = true;
    // Connected here and not in the constructor, because QML sets the environment after
    // construction.
    connect(&ShellEnvironment::orSystem(m_environment).lifecycle(), &AppLifecycle::stateChanged, this,
            &LoginPageState::handleLifecycle);
}

void LoginPageState::setPrivacyConsent(bool consent)
{
    if (consent == m_consent)
        return;
    m_consent = consent;
    // Giving consent clears the message at once; withdrawing it shows none until the next
    // submit().
    if (consent)
        m_consentError = false;
    Q_EMIT changed();
}

QString LoginPageState::privacyPolicyUrl() const
{
    // QML reads this as a property, so a failure becomes an empty string instead of an exception.
    try {
        return AppConfig::normalizedHttpsUrl();
    } catch (...) {
        return QString();
    }
}

QString LoginPageState::footerNote() const
{
    return QStringLiteral("非官方客户端 · 问题反馈：") + kFeedbackAddress;
}

QString LoginPageState::filterAscii(const QString &text)
{
    QString kept;
    kept.reserve(text.size());
    for (QChar c : text) {
        // "aé 1" becomes "a 1"; tabs and line breaks go too. A character made of two surrogates is
        // dropped whole, as both lie above the range.
        if (c.unicode() >= 0x20 && c.unicode() <= 0x7E)
            kept.append(c);
    }
    return kept;
}

QString LoginPageState::validateUserName(const QString &text)
{
    // A name of spaces is refused because submit() sends it trimmed; a password of spaces passes,
    // since it is sent as typed.
    return text.trimmed().isEmpty() ? kUserNameRequired : QString();
}

QString LoginPageState::validatePassword(const QString &text)
{
    return text.isEmpty() ? kPasswordRequired : QString();
}

bool LoginPageState::useWideLayout(double width, double height)
{
    return width >= 900 && height >= 600;
}

double LoginPageState::compactHeroHeight(double height)
{
    // A height of 800 gives 248; 600 gives 186, raised to 200; 1000 gives 310, cut to 280.
    return std::clamp(height * 0.31, 200.0, 280.0);
}

double LoginPageState::compactGap(double height, double heroHeight, double minimum)
{
    // With height 800, hero 248 and minimum 24, the rest is 122 and is cut to 120. The upper bound
    // grows with a minimum above 120, because std::clamp needs its bounds in order.
    return std::clamp(height - heroHeight - 430.0, minimum, std::max(minimum, 120.0));
}

bool LoginPageState::submit(const QString &userName, const QString &password)
{
    if (!m_session)
        return false;
    // Both fields are checked before returning, so both messages can show together; consent is
    // looked at only after they pass.
    m_userNameError = validateUserName(userName);
    m_passwordError = validatePassword(password);
    if (!m_userNameError.isEmpty() || !m_passwordError.isEmpty()) {
        Q_EMIT changed();
        return false;
    }
    if (!m_consent) {
        m_consentError = true;
        Q_EMIT changed();
        return false;
    }
    Q_EMIT changed();
    Q_EMIT focusReleaseRequested();
    m_session->login(userName.trimmed(), password);
    return true;
}

void LoginPageState::fieldEdited()
{
    if (m_session && m_session->errorMessage())
        m_session->clearError();
}

void LoginPageState::credentialFocusChanged(bool anyFocused)
{
    m_anyFocused = anyFocused;
    applyFocus();
}

void LoginPageState::applyFocus()
{
    if (m_anyFocused) {
        // Moving between the fields while the flag is set sends no second request.
        if (!m_englishLayout) {
            m_englishLayout = true;
            Q_EMIT changed();
            requestLayout();
        }
        return;
    }
    // Focus moving from one field to the other passes through "none": wait
    // until the frame is over before giving the layout back.
    LoginPageState *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    QTimer::singleShot(0, this, [self, alive]() {
        // Several timers can be pending; the first one to act clears the flag, and the others then
        // find nothing to do.
        if (!alive || self->m_anyFocused || !self->m_englishLayout)
            return;
        self->m_englishLayout = false;
        Q_EMIT self->changed();
        self->requestLayout();
    });
}

void LoginPageState::handleLifecycle(AppLifecycleState state)
{
    if (state == AppLifecycleState::resumed) {
        // The focus flag was kept while the app was away, so a field that still has the focus gets
        // the layout requested again.
        applyFocus();
        return;
    }
    // Outside the foreground the flag falls at once, with no wait for the end of the frame.
    if (m_englishLayout) {
        m_englishLayout = false;
        Q_EMIT changed();
        requestLayout();
    }
}

void LoginPageState::requestLayout()
{
    ignoreAnswer(ShellEnvironment::orSystem(m_environment).loginInputSource().activateEnglishKeyboard());
}

} // namespace velmira

/*
 * Signs the user in and out of the course site, by typed password, from the saved account at
 * start, or silently with the account already known. The login attempts go through loginWithRetry,
 * and the results land in the shared SessionCore. A login and a logout raise the core's
 * generation, and after an await the code compares it with the number it noted, so that a slower,
 * older operation cannot overwrite a newer one. A logout holds isLoggingOut until its clean-up
 * ends, which keeps logins, restores and silent re-logins from starting in between.
 */
#include "state/session_sign_in.h"

#include "core/failure_log.h"
#include "course_site/services/moodle_api_client.h"
#include "timetable/services/zuvi_mis_client.h"
#include "state/session_credentials.h"

namespace velmira::session_detail {

namespace {

const QString kLogoutRunningLogin = QStringLiteral("退出登录处理中，请稍后再登录。");
// Appended to a rejection text, hence the leading separator.
const QString kClearFailedSuffix = QStringLiteral("；本地登录信息清理失败，请再次退出登录。");

} // namespace

// ---- Login ----------------------------------------------------------------------

QCoro::Task<AuthSessionPtr> SessionSignIn::loginWithRetry(qint64 generation, QString username, QString password)
{
    // The lambda holds its own copies of the client and the account, so a repeated attempt does
    // not reach back through this object.
    std::shared_ptr<MoodleApiClient> moodle = m_core.moodle;
    // A rejected password is a MoodleApiException that is not retryable.
    std::function<QCoro::Task<AuthSessionPtr>()> login = [moodle, username, password] {
        return moodle->loginWithPassword(username, password);
    };
    co_return co_await m_core.withTransientRetry(generation, std::move(login), isRetryableCourseSiteFailure,
                                                 std::make_exception_ptr(changedStateFailure()));
}

// The manual login saves the account and leaves the saved one alone on a rejection; the restore
// does the reverse. A rejected password is permanentFailure, other failures are transientFailure,
// and a login that was refused or overtaken is cancelled.
QCoro::Task<SessionSignIn::LoginOutcome>
SessionSignIn::performLogin(QString username, QString password, bool saveOnSuccess, bool clearSavedOnRejection)
{
    const Lifetime::Guard life = m_core.lifetime.guard();
    // Both tests are needed: performLogout lowers the flag shortly before it returns, so the
    // logout can still be running when the flag is already down.
    if (m_core.isLoggingOut || m_logout.isRunning()) {
        m_core.errorMessage = kLogoutRunningLogin;
        m_core.notify();
        co_return LoginOutcome::cancelled;
    }
    // A login of any kind uses up the restore, so a later performRestore returns at once.
    m_core.restoreAttempted = true;
    // Makes earlier operations outdated. If login A runs as 4 and login B raises the number to 5,
    // A finds 5 instead of 4 when it resumes and ends as cancelled without touching B's state.
    const qint64 generation = ++m_core.authGeneration;
    m_core.isLoggingIn = true;
    m_core.errorMessage.reset();
    m_core.notify();

    LoginOutcome outcome = LoginOutcome::cancelled;
    AuthSessionPtr session;
    std::exception_ptr failure;
    try {
        session = co_await loginWithRetry(generation, username, password);
    } catch (...) {
        // Only stored here, because C++ does not allow co_await inside a handler and a rejection
        // may have to wait for the store.
        failure = std::current_exception();
    }
    if (!life)
        co_return LoginOutcome::cancelled;

    // Comes before the failure check, so an overtaken login does not show its error over the newer
    // operation.
    if (!m_core.isCurrentAuthOperation(generation)) {
        outcome = LoginOutcome::cancelled;
    } else if (failure) {
        std::optional<QString> rejection;
        try {
            // Handlers are tried in order, so the one for a rejected password must stay ahead of
            // the general MoodleApiException.
            std::rethrow_exception(failure);
        } catch (const MoodleAuthenticationException &error) {
            logFailure(lcSession, QStringLiteral("login"), failure, QtInfoMsg);
            rejection = error.message();
        } catch (const MoodleApiException &error) {
            logFailure(lcSession, QStringLiteral("login"), failure);
            m_core.errorMessage = error.message();
        } catch (...) {
            logFailure(lcSession, QStringLiteral("login"), failure);
            m_core.errorMessage = QStringLiteral("登录失败，请检查网络后重试。");
        }
        m_core.clearSessionState();
        if (rejection) {
            m_core.errorMessage = *rejection;
            outcome = LoginOutcome::permanentFailure;
            if (clearSavedOnRejection) {
                // Tied to this generation, so an account saved by a newer login is not removed.
                // Only a rejection leads here; a network failure leaves the saved account for
                // another try.
                const bool cleared = co_await m_credentials.clear(generation);
                if (!life)
                    co_return outcome;
                if (!cleared && m_core.isCurrentAuthOperation(generation))
                    m_core.errorMessage = *rejection + kClearFailedSuffix;
            }
            if (m_core.isCurrentAuthOperation(generation))
                m_core.notify();
        } else {
            outcome = LoginOutcome::transientFailure;
            m_core.notify();
        }
    } else {
        // The session and account are in memory before the write is awaited, so a slow store does
        // not delay them; the announcement follows once the write has ended.
        m_core.authSession = session;
        m_core.sessionUsername = username;
        m_core.sessionPassword = password;
        bool saved = true;
        if (saveOnSuccess) {
            saved = co_await m_credentials.save(generation, username, password);
            if (!life)
                co_return LoginOutcome::cancelled;
        }
        // The write may have taken long enough for a logout or another login to start; the outcome
        // then stays cancelled and no user data is loaded.
        if (m_core.isCurrentAuthOperation(generation)) {
            m_core.notify();
            signedIn(generation, username);
            // Set only now: each refresh clears the error as it starts, which
            // would wipe this warning before anyone saw it. A refresh that
            // fails later still replaces it with its own failure.
            if (!saved && m_core.isCurrentAuthOperation(generation)) {
                const QString text = QStringLiteral("登录成功，但本地安全存储不可用；下次启动时可能需要重新登录。");
                // Keeps an error that is already there and adds the warning on a line of its own.
                m_core.errorMessage = m_core.errorMessage ? *m_core.errorMessage + u'\n' + text : text;
                m_core.notify();
            }
            outcome = m_core.isCurrentAuthOperation(generation) ? LoginOutcome::succeeded : LoginOutcome::cancelled;
        }
    }

    // Only the newest operation may lower the flag. After a newer login it belongs to that one,
    // and a logout has lowered it already.
    if (m_core.authGeneration == generation) {
        m_core.isLoggingIn = false;
        m_core.notify();
    }
    co_return outcome;
}

// A mistyped password does not cost the user the account saved earlier, since the last argument is
// false.
QCoro::Task<> SessionSignIn::login(QString username, QString password)
{
    co_await performLogin(std::move(username), std::move(password), true, false);
}

QCoro::Task<> SessionSignIn::restoreSessionIfPossible()
{
    // The program starts the restore before its screens are built, and the
    // entry page asks again to learn when it ends.
    std::function<QCoro::Task<>()> perform = [this]() -> QCoro::Task<> { return performRestore(); };
    co_await m_restore.run(std::move(perform));
}

QCoro::Task<> SessionSignIn::performRestore()
{
    // Runs at most once unless a failure below lowers restoreAttempted again, and not at all when
    // a session is held or a logout is running.
    if (m_core.restoreAttempted || m_core.authSession || m_core.isLoggingOut)
        co_return;
    const Lifetime::Guard life = m_core.lifetime.guard();
    m_core.restoreAttempted = true;
    // Noted, not raised: reading the store replaces nothing. If the user logs in by hand during
    // the read, the number differs afterwards and the saved account is ignored.
    const qint64 generation = m_core.authGeneration;
    m_core.isRestoringSession = true;
    m_core.notify();

    std::optional<Credentials> saved;
    bool readFailed = false;
    try {
        saved = co_await m_credentials.loadSavedWithRetry();
    } catch (...) {
        logCurrentFailure(lcStorage, QStringLiteral("reading the saved credentials for a restore"), QtInfoMsg);
        readFailed = true;
    }
    if (!life)
        co_return;

    if (readFailed) {
        if (m_core.isCurrentAuthOperation(generation)) {
            // Lets a later call try again, since a store that could not be read says nothing about
            // whether an account exists.
            m_core.restoreAttempted = false;
            m_core.errorMessage = QStringLiteral("本地登录信息读取失败，请稍后重试。");
        }
    } else if (saved && m_core.authGeneration == generation && !m_core.isLoggingOut) {
        // A study window only takes the account into memory. It does not log in, so no authSession
        // is set here.
        if (m_core.scope == AppSessionScope::studyWindow) {
            m_core.sessionUsername = saved->username;
            m_core.sessionPassword = saved->password;
        } else {
            // The account came from the store, so it is not written back, but a rejected password
            // is removed from there.
            const LoginOutcome outcome = co_await performLogin(saved->username, saved->password, false, true);
            if (!life)
                co_return;
            // Only a transient failure allows another restore; after a rejection the same password
            // would be refused again.
            if (outcome == LoginOutcome::transientFailure && !m_core.isLoggingOut)
                m_core.restoreAttempted = false;
        }
    }
    // Lowered without comparing generations, because performLogin has raised the number itself by
    // now.
    m_core.isRestoringSession = false;
    m_core.notify();
}

// ---- Logout ---------------------------------------------------------------------

QCoro::Task<> SessionSignIn::logout()
{
    // The operation is called at once or not at all, so `this` is alive.
    std::function<QCoro::Task<>()> perform = [this]() -> QCoro::Task<> { return performLogout(); };
    co_await m_logout.run(std::move(perform));
}

// Ends the session in memory first, so the screens see it gone at once, and then removes what is
// stored. Clean-up continues after a failed step, and the failure is reported at the end.
QCoro::Task<> SessionSignIn::performLogout()
{
    const Lifetime::Guard life = m_core.lifetime.guard();
    // Raised before anything is cleared, so that pending logins and loads drop their results
    // instead of filling the emptied state again.
    ++m_core.authGeneration;
    m_core.isLoggingOut = true;
    // The operations that raised these flags are outdated now and may not lower them any more, so
    // the logout does it.
    m_core.isLoggingIn = false;
    m_core.isRestoringSession = false;
    m_core.errorMessage.reset();
    m_core.clearSessionState();
    m_core.moodle->clearWebSession();
    m_core.mis->clearSession();
    m_core.notify();

    if (m_core.scope == AppSessionScope::studyWindow) {
        // A study window borrows the main window's account; it never removes it.
        m_core.isLoggingOut = false;
        m_core.notify();
        co_return;
    }

    // The saved account goes first: the store writes its logout tombstone
    // before anything else, so even a half-failed logout is never undone by a
    // restart.
    const bool cleared = co_await m_credentials.clear(std::nullopt);
    if (!life)
        co_return;
    // The copy keeps the callable and its captures alive while its task is suspended.
    std::function<QCoro::Task<bool>()> clearUserData = clearLocalUserData;
    const bool done = co_await clearUserData();
    if (!life)
        co_return;
    // The native actions' clean-up step: the desktop keeps no per-user files
    // for them, but the embedded browser keeps the user's course-site and
    // university logins until they are deleted.
    m_core.clearBrowserSessions();
    if (!life)
        co_return;
    m_core.isLoggingOut = false;
    // Both parts must have succeeded. With the account removed but some user data left, the user
    // still gets the warning.
    if (cleared && done)
        m_core.errorMessage.reset();
    else
        m_core.errorMessage = QStringLiteral("已退出登录，但部分本地登录数据清理失败；请在错误消失前保持应用打开并再次退出。");
    m_core.notify();
}

// ---- Silent re-login -----------------------------------------------------------

QCoro::Task<AuthSessionPtr> SessionSignIn::refreshSessionFromSavedCredentials()
{
    if (m_core.isLoggingOut)
        co_return AuthSessionPtr();
    std::function<QCoro::Task<AuthSessionPtr>()> refresh = [this]() -> QCoro::Task<AuthSessionPtr> {
        return doRefreshSession();
    };
    co_return co_await m_sessionRefresh.run(std::move(refresh));
}

// Yields a session only when the new login succeeded and the old session still stands; the other
// ways out return null. Success does not raise the generation, so loads already running for this
// user keep their results.
QCoro::Task<AuthSessionPtr> SessionSignIn::doRefreshSession()
{
    const Lifetime::Guard life = m_core.lifetime.guard();
    const qint64 generation = m_core.authGeneration;
    const std::optional<Credentials> credentials = co_await m_credentials.current();
    if (!life || !credentials || !m_core.isCurrentAuthOperation(generation))
        co_return AuthSessionPtr();

    AuthSessionPtr session;
    // The text is carried out of the handler because the clean-up below has to be awaited.
    std::optional<QString> rejection;
    try {
        session = co_await loginWithRetry(generation, credentials->username, credentials->password);
    } catch (const MoodleAuthenticationException &error) {
        logCurrentFailure(lcSession, QStringLiteral("silent re-login"), QtInfoMsg);
        rejection = error.message();
    } catch (...) {
        co_return AuthSessionPtr(); // the caller reports its own failure
    }
    if (!life)
        co_return AuthSessionPtr();

    if (rejection) {
        // Must come before the generation is raised below: the removal is tied to the old number
        // and would otherwise count as outdated.
        const bool cleared = co_await m_credentials.clear(generation);
        if (!life || !m_core.isCurrentAuthOperation(generation))
            co_return AuthSessionPtr();
        // The saved password no longer works: the user is signed out.
        ++m_core.authGeneration;
        m_core.errorMessage = cleared ? *rejection : *rejection + kClearFailedSuffix;
        m_core.clearSessionState();
        m_core.clearBrowserSessions();
        m_core.notify();
        co_return AuthSessionPtr();
    }

    // Only renews a session that is still held; it does not sign in a user who has none.
    if (!m_core.isCurrentAuthOperation(generation) || !m_core.authSession)
        co_return AuthSessionPtr();
    m_core.authSession = session;
    m_core.sessionUsername = credentials->username;
    m_core.sessionPassword = credentials->password;
    // The result is not used: a failed write only affects the saved copy, and the renewed session
    // is kept in memory either way.
    co_await m_credentials.save(generation, credentials->username, credentials->password);
    if (!life || !m_core.isCurrentAuthOperation(generation))
        co_return AuthSessionPtr();
    m_core.notify();
    co_return session;
}

} // namespace velmira::session_detail

// The library that holds everything of the program touching the browser
// engine's C++ interface; the program loads it on first use (see
// WebEngineRuntime) and never links it.
#include "platform/web_engine_runtime.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <QOpenGLContext>
#include <QPointer>
#include <QQuickWebEngineProfile>
#include <QWebEngineCookieStore>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>

QT_BEGIN_NAMESPACE
Q_GUI_EXPORT QOpenGLContext *qt_gl_global_share_context();
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext *context);
QT_END_NAMESPACE

namespace velmira {

namespace {

bool sameCookie(const QNetworkCookie &a, const QNetworkCookie &b)
{
    return a.name() == b.name() && a.domain().compare(b.domain(), Qt::CaseInsensitive) == 0 && a.path() == b.path();
}

// One profile's cookie store, mirrored: the engine cannot list the cookies
// of a URL, so the mirror follows every cookie the store adds or removes,
// starting from the cookies it held when the mirror was made.
class CookieMirror final : public QObject, public BrowserCookieStore {
public:
    CookieMirror(QWebEngineCookieStore *store, QObject *parent) : QObject(parent), m_store(store)
    {
        connect(store, &QWebEngineCookieStore::cookieAdded, this, &CookieMirror::added);
        connect(store, &QWebEngineCookieStore::cookieRemoved, this, &CookieMirror::removed);
        store->loadAllCookies();
    }

    void setCookie(const QNetworkCookie &cookie, const QUrl &url) override
    {
        if (m_store)
            m_store->setCookie(cookie, url);
    }

    void deleteCookie(const QNetworkCookie &cookie, const QUrl &url) override
    {
        if (!m_store)
            return;
        const QUrl where = url.isEmpty() ? cookieUrl(cookie) : url;
        // The engine reports a host-only cookie with its host as the domain,
        // but a cookie handed back with a domain is a domain cookie: without
        // one it names the host-only cookie again.
        QNetworkCookie target = cookie;
        if (!target.domain().startsWith(u'.'))
            target.setDomain(QString());
        m_store->deleteCookie(target, where);
        // The engine's delete misses some cookies; one that has expired
        // replaces them in any case.
        target.setExpirationDate(QDateTime::fromSecsSinceEpoch(1, Qt::UTC));
        m_store->setCookie(target, where);
    }

    QList<QNetworkCookie> cookies() const override { return m_cookies; }

private:
    void added(const QNetworkCookie &cookie)
    {
        for (QNetworkCookie &known : m_cookies) {
            if (sameCookie(known, cookie)) {
                known = cookie;
                return;
            }
        }
        m_cookies.append(cookie);
    }

    void removed(const QNetworkCookie &cookie)
    {
        m_cookies.removeIf([&](const QNetworkCookie &known) { return sameCookie(known, cookie); });
    }

    QPointer<QWebEngineCookieStore> m_store;
    QList<QNetworkCookie> m_cookies;
};

class ServingSchemeHandler final : public QWebEngineUrlSchemeHandler {
public:
    ServingSchemeHandler(WebSchemeServe serve, QObject *parent)
        : QWebEngineUrlSchemeHandler(parent), m_serve(std::move(serve))
    {
    }

    void requestStarted(QWebEngineUrlRequestJob *job) override
    {
        const std::optional<WebSchemeReply> reply = m_serve(job->requestUrl(), job->requestMethod());
        if (!reply) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        auto *buffer = new QBuffer(job);
        buffer->setData(reply->body);
        buffer->open(QIODevice::ReadOnly);
        job->reply(reply->contentType, buffer);
    }

private:
    WebSchemeServe m_serve;
};

class RefusingSchemeHandler final : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob *job) override { job->fail(QWebEngineUrlRequestJob::RequestDenied); }
};

class EngineRuntime final : public WebEngineRuntime {
public:
    explicit EngineRuntime(QList<WebSchemeDefinition> schemes) : m_schemes(std::move(schemes)) {}

    QObject *profile(bool ephemeral) override
    {
        ensure();
        return ephemeral ? static_cast<QObject *>(m_ephemeral.data()) : QQuickWebEngineProfile::defaultProfile();
    }

    BrowserCookieStore &store(bool ephemeral) override
    {
        ensure();
        return ephemeral ? *m_ephemeralMirror : *m_sharedMirror;
    }

    void clearHttpCache(QObject *profile) override
    {
        if (auto *engineProfile = qobject_cast<QQuickWebEngineProfile *>(profile))
            engineProfile->clearHttpCache();
    }

    void installSchemeHandler(QObject *profile, const QByteArray &scheme, WebSchemeServe serve) override
    {
        auto *engineProfile = qobject_cast<QQuickWebEngineProfile *>(profile);
        if (!engineProfile || engineProfile->urlSchemeHandler(scheme))
            return;
        engineProfile->installUrlSchemeHandler(scheme, new ServingSchemeHandler(std::move(serve), engineProfile));
    }

    void deleteCookies(const std::function<bool(const QString &domain)> &matches) override
    {
        // No view has asked for a profile yet: the engine holds no cookie
        // of ours.
        for (CookieMirror *mirror : {m_sharedMirror.data(), m_ephemeralMirror.data()}) {
            if (!mirror)
                continue;
            for (const QNetworkCookie &cookie : mirror->cookies()) {
                QString domain = cookie.domain();
                if (domain.startsWith(u'.'))
                    domain.remove(0, 1);
                if (matches(domain.toLower()))
                    mirror->deleteCookie(cookie, cookieUrl(cookie));
            }
        }
    }

private:
    void ensure()
    {
        if (m_sharedMirror)
            return;
        QObject *owner = QCoreApplication::instance();
        QQuickWebEngineProfile *shared = QQuickWebEngineProfile::defaultProfile();
        m_sharedMirror = new CookieMirror(shared->cookieStore(), owner);
        m_ephemeral = new QQuickWebEngineProfile(owner);
        m_ephemeral->setOffTheRecord(true);
        m_ephemeral->setHttpCacheType(QQuickWebEngineProfile::NoCache);
        m_ephemeralMirror = new CookieMirror(m_ephemeral->cookieStore(), owner);
        for (const WebSchemeDefinition &scheme : m_schemes) {
            if (!scheme.refusedEverywhere)
                continue;
            for (QQuickWebEngineProfile *profile : {shared, m_ephemeral.data()}) {
                if (!profile->urlSchemeHandler(scheme.name))
                    profile->installUrlSchemeHandler(scheme.name, new RefusingSchemeHandler(profile));
            }
        }
    }

    QList<WebSchemeDefinition> m_schemes;
    QPointer<QQuickWebEngineProfile> m_ephemeral;
    QPointer<CookieMirror> m_sharedMirror;
    QPointer<CookieMirror> m_ephemeralMirror;
};

// The engine hands its frames to the windows through a context shared with
// theirs, which windows drawn with OpenGL made when the application started.
// Windows drawn without OpenGL have none to share (the program left it out:
// it loads the driver); the engine still reads the shared context's format,
// so it gets one that is never created, and draws without the GPU.
void ensureSharedOpenGLContext()
{
    if (qt_gl_global_share_context() || !qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return;
    auto *context = new QOpenGLContext(QCoreApplication::instance());
    context->setFormat(QSurfaceFormat::defaultFormat());
    qt_gl_set_global_share_context(context);
}

void registerSchemes(const QList<WebSchemeDefinition> &schemes)
{
    for (const WebSchemeDefinition &definition : schemes) {
        if (QWebEngineUrlScheme::schemeByName(definition.name).name() == definition.name)
            continue;
        QWebEngineUrlScheme scheme(definition.name);
        scheme.setSyntax(definition.syntax == WebSchemeDefinition::Syntax::Host ? QWebEngineUrlScheme::Syntax::Host
                                                                                : QWebEngineUrlScheme::Syntax::Path);
        QWebEngineUrlScheme::Flags flags;
        if (definition.flags & WebSchemeDefinition::Local)
            flags |= QWebEngineUrlScheme::LocalScheme;
        if (definition.flags & WebSchemeDefinition::LocalAccessAllowed)
            flags |= QWebEngineUrlScheme::LocalAccessAllowed;
        if (definition.flags & WebSchemeDefinition::Secure)
            flags |= QWebEngineUrlScheme::SecureScheme;
        scheme.setFlags(flags);
        QWebEngineUrlScheme::registerScheme(scheme);
    }
}

} // namespace

} // namespace velmira

extern "C" Q_DECL_EXPORT velmira::WebEngineRuntime *velmira_web_engine_runtime(
    const QList<velmira::WebSchemeDefinition> *schemes)
{
    static velmira::EngineRuntime *runtime = [schemes] {
        velmira::ensureSharedOpenGLContext();
        velmira::registerSchemes(*schemes);
        return new velmira::EngineRuntime(*schemes);
    }();
    return runtime;
}

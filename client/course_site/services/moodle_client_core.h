#pragma once

// The shared state of MoodleApiClient and the steps its operations are built
// from. Only the client's own sources include this.

#include "core/clock.h"
#include "core/http_transport.h"
#include "core/serial_chain.h"
#include "models/web_session_snapshot.h"
#include "course_site/services/moodle_protocol.h"
#include "services/web_cookie.h"

#include <QCoro/QCoroTask>

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

namespace velmira::moodle {

struct ClientCore {
    QString baseUrl;
    QUrl base;
    QString cookieDomain;
    Clock *clock = nullptr;
    std::chrono::milliseconds requestTimeout{20000};
    // How long a draft upload may go without a byte sent or received.
    std::chrono::milliseconds uploadStallTimeout{60000};
    std::unique_ptr<HttpTransport> rest;
    std::unique_ptr<HttpTransport> web;

    // The browser-style session.
    WebCookieJar jar;
    SerialChain chain;
    qint64 generation = 0;
    std::optional<qint64> runningGeneration;
    std::optional<QString> webUsername;

    bool disposed = false;
};

using CorePtr = std::shared_ptr<ClientCore>;

// 408, 425, 429 and 5xx.
bool isRetryableStatus(int status);

// The most bytes read of one answer, far above any real one: a token login
// answers a few hundred bytes; the largest web-service answers (a big
// course's contents, a long timeline page) stay within a few megabytes; a
// site page is some hundred kilobytes of HTML.
inline constexpr qint64 kTokenLoginMaxBytes = qint64(1) << 20;
inline constexpr qint64 kWebServiceMaxBytes = qint64(32) << 20;
inline constexpr qint64 kWebPageMaxBytes = qint64(8) << 20;

// A url-encoded POST through the REST client within the request limit; the
// label starts the failure messages ("接口 <function>", "登录"). An answer
// longer than `maxBodyBytes` is cut off and reported as unreadable JSON.
QCoro::Task<HttpResponse> postForm(CorePtr core, QUrl url, FormFields fields, QString label, qint64 maxBodyBytes);

// The web-service call every course-site operation goes through.
QCoro::Task<QJsonValue> callWebService(CorePtr core, QString function, WsParams parameters, QString token);

// Any JSON value, top-level scalars included; a syntax error becomes
// MoodleApiException("服务端返回了不可解析的 JSON。").
QJsonValue decodeDynamicJson(const QByteArray &body);
// Demands an object: "服务端返回结构异常。" otherwise.
QJsonObject decodeJsonMap(const QByteArray &body);

// The application's HTTP clients as the course site uses them: the shared
// client for web services, and for the browser-style session one that looks
// like a desktop browser.
std::unique_ptr<HttpTransport> makeDefaultRestTransport();
std::unique_ptr<HttpTransport> makeDefaultWebTransport(std::chrono::milliseconds connectTimeout);

// The browser-style session.
QCoro::Task<WebSessionSnapshotPtr> prepareWebSession(CorePtr core, QString username, QString password);
// Bumps the generation, empties the jar and forgets the signed-in user.
void clearWebSession(ClientCore &core);

} // namespace velmira::moodle

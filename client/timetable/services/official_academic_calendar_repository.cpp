/*
 * Fetches two PDFs of one semester from a single registry host in two stages: an index page is
 * searched for their links, then each PDF is downloaded, with a built-in address as the second
 * try. Each address, whether built in, linked or named by a redirect, passes requireOfficialUri
 * before a request goes to it. Failures travel as exceptions: loadBundle answers them with the
 * built-in bundle, while load lets both downloads end and then rethrows the earliest failure. The
 * object's only state is the host name, and one HttpTransport is handed down by reference through
 * a whole load.
 */
#include "timetable/services/official_academic_calendar_repository.h"

#include "config/app_config.h"
#include "core/failure_log.h"

#include "core/html_document.h"
#include "core/http_transport.h"
#include "services/network_retry.h"

#include <chrono>
#include <memory>

namespace velmira {

namespace {

// These names, the two match strings in parseIndex and the two paths in fallbackBundle all spell
// out the same semester, so they have to change together.
const QString kTitle = QStringLiteral("Semester 1 of AY2026-27");
const QString kCalendarName = QStringLiteral("Academic Calendar for S1 of AY2026-27.pdf");
const QString kScheduleName = QStringLiteral("Class Schedule for S1 of AY2026-27.pdf");

[[noreturn]] void fail(const QString &message)
{
    throw AcademicCalendarException(message);
}

// Reduces link text to lower-case ASCII letters and digits, so that spacing, hyphens and dots
// cannot spoil a match: "Class Schedule for S1 of AY2026-27.pdf" becomes
// "classschedulefors1ofay202627pdf".
QString linkKey(const QString &text)
{
    QString key;
    for (QChar c : text.toLower()) {
        if ((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'))
            key.append(c);
    }
    return key;
}

} // namespace

OfficialAcademicCalendarRepository::OfficialAcademicCalendarRepository()
    : OfficialAcademicCalendarRepository(AppConfig::zuviRegistryHost())
{
}

// Lower case matters here because requireOfficialUri compares m_host with a lower-cased host.
OfficialAcademicCalendarRepository::OfficialAcademicCalendarRepository(QString registryHost)
    : m_host(registryHost.trimmed().toLower())
{
}

QUrl OfficialAcademicCalendarRepository::at(const QString &path) const
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(m_host);
    url.setPath(path);
    return url;
}

QUrl OfficialAcademicCalendarRepository::indexUri() const
{
    return at(QStringLiteral("/current_students/student_handbook/Academic_Calendar.htm"));
}

AcademicCalendarBundle OfficialAcademicCalendarRepository::fallbackBundle() const
{
    return {kTitle, {kCalendarName, at(QStringLiteral("/attachment/file/Academic_Calendar_for_S1_AY202627.pdf"))},
            {kScheduleName, at(QStringLiteral("/attachment/file/Class_schedule_for_S1_AY202627.pdf"))}};
}

QUrl OfficialAcademicCalendarRepository::requireOfficialUri(const QUrl &url, bool pdf) const
{
    // The host must be equal, so a subdomain is refused too. Port -1 is QUrl's value for "none
    // given"; ":443" passes and ":8443" does not.
    const bool ok = url.isValid() && url.scheme() == QLatin1String("https") && url.host().toLower() == m_host
        && (url.port() == -1 || url.port() == 443) && url.userInfo().isEmpty() && !url.hasQuery()
        && !url.hasFragment() && (!pdf || url.path().toLower().endsWith(QLatin1String(".pdf")));
    if (!ok)
        fail(QStringLiteral("学校文件地址不受信任。"));
    return url;
}

AcademicCalendarBundle OfficialAcademicCalendarRepository::parseIndex(const QString &html, const QUrl &base) const
{
    const HtmlDocument document = HtmlDocument::parse(html);
    std::optional<QUrl> calendar;
    std::optional<QUrl> schedule;
    // When several links match the same document, the last one wins. A matching link with a
    // refused address throws at once and ends the whole parse, even if a good link follows.
    for (const HtmlElement &link : document.select(u"a[href]")) {
        const QString key = linkKey(link.text());
        const QString target = link.attributeOr(u"href").trimmed();
        // An empty href would resolve to the index page itself, fail the ".pdf" rule and so end
        // the parse.
        if (target.isEmpty())
            continue;
        // A substring test, so link text with extra words around the file name still matches.
        if (key.contains(QLatin1String("academiccalendarfors1ofay202627pdf")))
            calendar = requireOfficialUri(base.resolved(QUrl(target)), true);
        else if (key.contains(QLatin1String("classschedulefors1ofay202627pdf")))
            schedule = requireOfficialUri(base.resolved(QUrl(target)), true);
    }
    if (!calendar || !schedule)
        fail(QStringLiteral("官网未找到本学期校历文件。"));
    return {kTitle, {kCalendarName, *calendar}, {kScheduleName, *schedule}};
}

QCoro::Task<QByteArray> OfficialAcademicCalendarRepository::download(HttpTransport &client, QUrl url, qint64 limit,
                                                                     bool pdf) const
{
    // The client is held by reference and must outlive the task; the address is a copy because
    // redirects overwrite it.
    url = requireOfficialUri(url, pdf);
    for (int request = 1;; ++request) {
        HttpRequest get;
        get.url = url;
        get.headers = {{"Accept", pdf ? QByteArray("application/pdf") : QByteArray("text/html,application/xhtml+xml")}};
        get.limits.head = std::chrono::seconds(20);
        get.limits.inactivity = std::chrono::seconds(30);
        get.limits.minimumRate = kFileDownloadMinimumRate;
        HttpExchange exchange = co_await client.open(get);
        const HttpResponse &head = exchange.head();
        if (head.status == 200) {
            // A declared length over the limit is refused before the body is read. The running
            // count below covers a length that is absent or too small.
            if (head.contentLength() && *head.contentLength() > limit) {
                exchange.abort();
                fail(QStringLiteral("学校文件超过允许大小。"));
            }
            QByteArray body;
            bool tooLarge = false;
            co_await exchange.readPieces([&body, &tooLarge, limit](const QByteArray &piece) {
                // Tested before appending, so the body never grows past the limit: with 25165824
                // allowed and 25165820 held, a piece of 4 bytes fits and one of 5 does not.
                if (body.size() + piece.size() > limit) {
                    tooLarge = true;
                    return false;
                }
                body += piece;
                return true;
            });
            if (tooLarge)
                fail(QStringLiteral("学校文件超过允许大小。"));
            if (body.isEmpty())
                fail(QStringLiteral("学校文件内容为空。"));
            // A 200 answer may still carry an HTML page, so the file signature decides, not the
            // status.
            if (pdf && !body.startsWith("%PDF-"))
                fail(QStringLiteral("学校返回的内容不是 PDF。"));
            co_return body;
        }
        if (head.isRedirect()) {
            const std::optional<QByteArray> location = head.header("location");
            exchange.abort();
            // Requests 1 to 3 may be redirected; a redirect in answer to request 4 fails.
            if (!location || request == 4)
                fail(QStringLiteral("学校文件重定向无效。"));
            // Location may be relative, so it is resolved against the address just requested. The
            // result is checked again, which stops a redirect to another host or to plain HTTP.
            url = requireOfficialUri(url.resolved(QUrl(QString::fromUtf8(*location))), pdf);
            continue;
        }
        exchange.abort();
        fail(QStringLiteral("学校文件返回 HTTP %1。").arg(head.status));
    }
}

QCoro::Task<AcademicCalendarBundle> OfficialAcademicCalendarRepository::loadBundle(HttpTransport &client) const
{
    try {
        const QByteArray bytes = co_await download(client, indexUri(), kMaxIndexBytes, false);
        co_return parseIndex(QString::fromUtf8(bytes), indexUri());
    } catch (...) {
        // Whatever went wrong, the built-in addresses stand in.
        logCurrentFailure(lcTimetable, QStringLiteral("loading the academic calendar index"), QtInfoMsg);
    }
    co_return fallbackBundle();
}

QCoro::Task<AcademicCalendarBundle> OfficialAcademicCalendarRepository::loadBundle() const
{
    // The overload below takes a bare reference; this local pointer keeps the client alive across
    // the await.
    const std::shared_ptr<HttpTransport> client = createAppHttpClient();
    AcademicCalendarBundle bundle = co_await loadBundle(*client);
    client->close();
    co_return bundle;
}

QCoro::Task<QByteArray> OfficialAcademicCalendarRepository::downloadWithFallback(HttpTransport &client, QUrl url,
                                                                                 QUrl fallback) const
{
    // The exception is kept for later because co_await is not allowed inside a catch handler.
    std::exception_ptr failure;
    try {
        co_return co_await download(client, url, kMaxPdfBytes, true);
    } catch (...) {
        failure = std::current_exception();
    }
    // With the built-in bundle both addresses are equal, and a repeat is pointless. When they
    // differ, a failure of the second try replaces the first one.
    if (url == fallback)
        std::rethrow_exception(failure);
    co_return co_await download(client, fallback, kMaxPdfBytes, true);
}

namespace {

// Both downloads run to their end; the failure that happened first is the
// one the caller sees.
struct FirstFailure {
    std::exception_ptr failure;
};

// Turns a failure into an empty result so that awaiting it does not throw. Otherwise load could
// leave at its first await and release the client while the other download still uses it.
QCoro::Task<QByteArray> recordingFailure(QCoro::Task<QByteArray> download, std::shared_ptr<FirstFailure> first)
{
    try {
        co_return co_await std::move(download);
    } catch (...) {
        if (!first->failure)
            first->failure = std::current_exception();
    }
    co_return QByteArray();
}

} // namespace

QCoro::Task<AcademicCalendarSnapshot> OfficialAcademicCalendarRepository::load() const
{
    const std::shared_ptr<HttpTransport> client = createAppHttpClient();
    AcademicCalendarSnapshot snapshot;
    snapshot.bundle = co_await loadBundle(*client);
    const AcademicCalendarBundle fallback = fallbackBundle();
    const auto first = std::make_shared<FirstFailure>();
    // Tasks start at once: both requests are under way before either is awaited.
    QCoro::Task<QByteArray> calendar = recordingFailure(
        downloadWithFallback(*client, snapshot.bundle.academicCalendar.uri, fallback.academicCalendar.uri), first);
    QCoro::Task<QByteArray> schedule = recordingFailure(
        downloadWithFallback(*client, snapshot.bundle.classSchedule.uri, fallback.classSchedule.uri), first);
    snapshot.academicCalendarBytes = co_await std::move(calendar);
    snapshot.classScheduleBytes = co_await std::move(schedule);
    client->close();
    // An empty result cannot slip through as a document: download refuses empty bodies, so empty
    // bytes mean a recorded failure.
    if (first->failure)
        std::rethrow_exception(first->failure);
    co_return snapshot;
}

} // namespace velmira

#pragma once

#include "support/fake_web.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>

namespace velmira::test {

// The university's course site as the client sees it on the wire: the token
// login, the REST web services, and the browser login form with its session
// cookie. It serves over HTTPS through FakeWeb and records what it was sent.
class FakeCourseSite {
public:
    struct User {
        QString password;
        QString token;
        QString fullName;
        qint64 userId = 0;
    };

    // One POST to /webservice/rest/server.php, fields in the order sent.
    struct RestCall {
        QList<QPair<QString, QString>> fields;
        QString function() const { return field(QStringLiteral("wsfunction")); }
        QString token() const { return field(QStringLiteral("wstoken")); }
        QString field(const QString &name) const;
        QStringList names() const;
    };

    // What a scripted answer does instead of the normal one.
    struct Scripted {
        enum class Kind { Status, Body, Silence, Reset, Endless, Declared, Broken } kind = Kind::Body;
        int status = 200;
        QByteArray body;
        qint64 declaredLength = 0;
        FakeWeb::BrokenFraming framing = FakeWeb::BrokenFraming::BadChunkSize;

        static Scripted httpStatus(int status, QByteArray body = "{}") { return {Kind::Status, status, body}; }
        static Scripted json(const QJsonValue &value);
        static Scripted raw(QByteArray body) { return {Kind::Body, 200, std::move(body)}; }
        static Scripted silence() { return {Kind::Silence, 0, {}}; }
        static Scripted reset() { return {Kind::Reset, 0, {}}; }
        // A 200 JSON answer without declared length that repeats `body` for
        // ever, as fast as the connection takes it.
        static Scripted endless(QByteArray body) { return {Kind::Endless, 200, std::move(body)}; }
        // A 200 JSON answer declaring `length` bytes that sends `body`, then nothing.
        static Scripted declared(qint64 length, QByteArray body) { return {Kind::Declared, 200, std::move(body), length}; }
        // A 200 JSON answer that sends `body` and then breaks its framing as `how` says.
        static Scripted broken(FakeWeb::BrokenFraming how, QByteArray body)
        {
            return {Kind::Broken, 200, std::move(body), 0, how};
        }
    };

    using FunctionHandler = std::function<QJsonValue(const RestCall &call, const User &user)>;

    // Serves `origin` (default "https://quorel.zuvi.test") on `web`.
    explicit FakeCourseSite(FakeWeb &web, QString origin = QStringLiteral("https://quorel.zuvi.test"));

    const QString &origin() const { return m_origin; }
    void addUser(const QString &username, const User &user) { m_users.insert(username, user); }

    // Web-service functions answer from these handlers; an unknown function
    // answers the site's error document. Built in: core_webservice_get_site_info.
    void onFunction(const QString &function, FunctionHandler handler) { m_functions.insert(function, handler); }
    // The next calls of `function` answer from the script, in order.
    void scriptFunction(const QString &function, QList<Scripted> answers) { m_functionScripts[function] = answers; }
    // The next token logins answer from the script, in order.
    void scriptTokenLogin(QList<Scripted> answers) { m_tokenScripts = answers; }

    // The action events of core_calendar_get_action_events_by_timesort, in the
    // site's order; pages follow "aftereventid" and "limitnum".
    void setTimelineEvents(const QList<QJsonObject> &events) { m_events = events; }
    // Sends every call the first page, whatever the cursor.
    void setTimelineIgnoresCursor(bool ignores) { m_ignoreCursor = ignores; }
    // The "canloadmore" member of timeline pages; none leaves it out.
    void setTimelineCanLoadMore(std::optional<bool> canLoadMore) { m_canLoadMore = canLoadMore; }

    // Activities. A course module answers core_course_get_course_module by
    // its id and core_course_get_course_module_by_instance by module name and
    // instance; an unknown one answers the site's missing-record error.
    struct CourseModule {
        qint64 id = 0;
        QString modname;
        qint64 instance = 0;
        qint64 course = 0;
    };
    void addCourseModule(const CourseModule &module) { m_modules.append(module); }

    // Assignments of mod_assign_get_assignments, in their course's list unless
    // `listedInCourse` is false: then only the answer without a course filter
    // holds them, as the site does for some.
    void addAssignment(qint64 courseId, const QJsonObject &assignment, bool listedInCourse = true);
    // What mod_assign_get_submission_status answers for the assignment; an
    // assignment without one answers the site's missing-record error.
    void setSubmissionStatus(qint64 assignId, const QJsonObject &status) { m_submissionStatus[assignId] = status; }

    // One POST to /webservice/upload.php as the site read it. The file's bytes
    // are counted and hashed, not kept; the text parts are kept.
    struct Upload {
        QString token;
        QString itemId;
        QString filePath;
        // The text parts in order (name, value).
        QList<QPair<QString, QString>> fields;
        int fileParts = 0;
        QString fileField;
        // The raw Content-Disposition and Content-Type of the file part.
        QByteArray fileDisposition;
        QByteArray fileContentType;
        // The filename parameter as it stood between its quotes.
        QByteArray rawFileName;
        qint64 size = 0;
        QByteArray sha256Hex;
    };
    const QList<Upload> &uploads() const { return m_uploads; }
    // The next uploads answer from the script, in order (after being read
    // whole); silence() holds the answer back for ever. Without a script an
    // upload with a known token answers the stored file's record list.
    void scriptUploads(QList<Scripted> answers) { m_uploadScripts = answers; }
    // Reads uploads as they arrive rather than whole, so no upload body is
    // held anywhere: the site's connections then pass through FakeWeb's front,
    // one request each (FakeWeb::onStream).
    void streamUploads();
    // Every tunnel to the site opened from now on stops passing the client's
    // bytes on after `bytes` (TLS records included): an upload larger than
    // that stalls part-way through its body.
    void stallClientBytesAfter(qint64 bytes);
    int draftAreasIssued() const { return m_nextDraftItem - 100; }

    // Forums: mod_forum_get_forums_by_courses lists the forums of the asked
    // courses; access and discussions are per forum, posts per discussion. A
    // failure of any one call is scripted with scriptFunction.
    void addForum(qint64 courseId, const QJsonObject &forum) { m_forums.append({courseId, forum}); }
    void setForumAccess(qint64 forumId, const QJsonObject &access) { m_forumAccess[forumId] = access; }
    void setForumDiscussions(qint64 forumId, const QJsonArray &discussions) { m_discussions[forumId] = discussions; }
    void setDiscussionPosts(qint64 discussionId, const QJsonArray &posts) { m_posts[discussionId] = posts; }

    // A quiz with state. Attempts carry "id" and "state"; pages hold the
    // question objects of mod_quiz_get_attempt_data (slot, type, html, ...).
    // Starting adds an attempt in progress; finishing marks it finished, and
    // a finished attempt refuses further saves.
    struct Quiz {
        QList<QJsonObject> attempts;
        QList<QJsonArray> pages;
        // Every page names the one after it as next, without end.
        bool endlessPages = false;
        // The "messages" of the user-attempts answer.
        QJsonArray messages;
    };
    void setQuiz(qint64 quizId, const Quiz &quiz) { m_quizzes[quizId] = quiz; }
    const Quiz &quiz(qint64 quizId) const { return m_quizzes.at(quizId); }

    // Browser login. Extra cookies set with the login page, each its own
    // Set-Cookie header (attributes included).
    void setLoginPageExtraCookies(QList<QByteArray> setCookieLines) { m_loginPageCookies = setCookieLines; }
    // The login page's HTML around the token input; "%1" is the token.
    void setLoginTokenMarkup(QString markup) { m_tokenMarkup = std::move(markup); }
    // The POST of the login form answers with this status (303 by default).
    void setLoginPostStatus(int status) { m_loginPostStatus = status; }
    // /my/ of a signed-in session passes through this many 302 hops first.
    void setDashboardRedirects(int hops) { m_dashboardHops = hops; }
    // The status of a signed-in /my/ page (200 by default); its body stays
    // the dashboard.
    void setDashboardStatus(int status) { m_dashboardStatus = status; }
    // Forgets every browser session: the next /my/ sends users to the login page.
    void expireBrowserSessions() { m_sessions.clear(); }
    // Holds the answers to the next GET of /my/ until released.
    void holdNextDashboard() { m_holdDashboard = true; }
    void releaseHeldDashboard();
    bool hasHeldDashboard() const { return m_heldDashboard != nullptr; }

    // The archive /mod/folder/download_folder.php?id=<cmid> answers to a
    // signed-in browser session: the ZIP as an attachment named `name`
    // (RFC 6266: "filename*" in UTF-8, "filename" with the name's ASCII
    // letters); without a session it sends the browser to the login page.
    void addFolderArchive(qint64 cmid, const QString &name, const QByteArray &zip);
    // A file of the site as its pluginfile script serves it: `path` names it
    // below the script ("/9/mod_folder/content/0/习题答案.pdf"), for a
    // signed-in browser session at "/pluginfile.php" + path and for a token
    // at "/webservice/pluginfile.php" + path. With "forcedownload=1" it is
    // sent as a download (Content-Disposition attachment), otherwise to be
    // shown (inline), both with the file's last path segment as its name.
    void addPluginFile(const QString &path, const QByteArray &mimeType, const QByteArray &bytes);

    const QList<RestCall> &restCalls() const { return m_restCalls; }
    QList<RestCall> restCallsOf(const QString &function) const;
    int tokenLogins() const { return m_tokenLogins; }
    int browserLogins() const { return m_browserLogins; }
    // The username of the browser session a cookie value belongs to.
    std::optional<QString> browserUser(const QString &sessionCookie) const;

    // Every request of `web` (any host) that carried `token` outside this site's
    // origin, in its URL, headers or body.
    QStringList tokenLeaks(const QString &token) const;

private:
    struct BrowserSession {
        QString loginToken;
        std::optional<QString> user;
    };

    void handleTokenLogin(const std::shared_ptr<FakeExchange> &exchange);
    std::unique_ptr<FakeBodySink> uploadReader(const std::shared_ptr<FakeExchange> &exchange, bool closeAfter);
    void answerUpload(const std::shared_ptr<FakeExchange> &exchange, const Upload &upload, bool closeAfter);
    void installActivityFunctions();
    const User *userWithToken(const QString &token) const;
    QJsonValue courseModule(const RestCall &call) const;
    QJsonValue assignments(const RestCall &call) const;
    QJsonValue quizAttemptData(const RestCall &call);
    QJsonValue quizAnswers(const RestCall &call);
    void handleRest(const std::shared_ptr<FakeExchange> &exchange);
    void handleLoginPage(const std::shared_ptr<FakeExchange> &exchange);
    void handleDashboard(const std::shared_ptr<FakeExchange> &exchange);
    void handleFolderDownload(const std::shared_ptr<FakeExchange> &exchange);
    void handlePluginFile(const std::shared_ptr<FakeExchange> &exchange, bool webService, const QString &name,
                          const QByteArray &mimeType, const QByteArray &bytes);
    void answerDashboard(const std::shared_ptr<FakeExchange> &exchange);
    QJsonValue timelinePage(const RestCall &call) const;
    static void play(const std::shared_ptr<FakeExchange> &exchange, const Scripted &scripted,
                     const FakeHeaders &extraHeaders = {});
    QString newSession(const QString &loginToken);

    FakeWeb &m_web;
    QString m_origin;
    QHash<QString, User> m_users;
    QHash<QString, FunctionHandler> m_functions;
    QHash<QString, QList<Scripted>> m_functionScripts;
    QList<Scripted> m_tokenScripts;
    QList<QJsonObject> m_events;
    bool m_ignoreCursor = false;
    std::optional<bool> m_canLoadMore;
    QList<QByteArray> m_loginPageCookies;
    QString m_tokenMarkup = QStringLiteral("<input type=\"hidden\" name=\"logintoken\" value=\"%1\">");
    int m_loginPostStatus = 303;
    int m_dashboardHops = 0;
    int m_dashboardStatus = 200;
    bool m_holdDashboard = false;
    std::shared_ptr<FakeExchange> m_heldDashboard;
    QHash<QString, BrowserSession> m_sessions;
    QHash<qint64, std::pair<QString, QByteArray>> m_folderArchives;
    int m_nextSession = 1;
    QList<CourseModule> m_modules;
    struct ListedAssignment {
        qint64 course = 0;
        QJsonObject assignment;
        bool listed = true;
    };
    QList<ListedAssignment> m_assignments;
    QHash<qint64, QJsonObject> m_submissionStatus;
    QList<Upload> m_uploads;
    QList<Scripted> m_uploadScripts;
    int m_nextDraftItem = 100;
    QList<QPair<qint64, QJsonObject>> m_forums;
    QHash<qint64, QJsonObject> m_forumAccess;
    QHash<qint64, QJsonArray> m_discussions;
    QHash<qint64, QJsonArray> m_posts;
    std::map<qint64, Quiz> m_quizzes;
    QList<RestCall> m_restCalls;
    int m_tokenLogins = 0;
    int m_browserLogins = 0;
};

} // namespace velmira::test

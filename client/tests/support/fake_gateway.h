#pragma once

#include "support/fake_web.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

namespace velmira::test {

// The maker's gateway as the client sees it for device enrolment, activity
// heartbeats and deletion of a user's data, served over HTTPS through
// FakeWeb at `origin` (e.g. "https://api.velmira-app.cn:6538"). It issues
// device tokens that begin with `tokenPrefix`, accepts any e-mail address,
// and records what it was sent. Each endpoint can be scripted to answer
// differently for its next requests.
class FakeGateway {
public:
    enum class Endpoint {
        Enrollment,
        Heartbeat,
        DeleteMe,
        ReviewList,
        ReviewMine,
        ReviewWrite,
        DirectoryOrganizations,
        DirectoryTeachers,
    };

    // What a scripted answer does instead of the normal one.
    struct Scripted {
        enum class Kind { Status, Silence, Endless, Declared } kind = Kind::Status;
        int status = 200;
        QByteArray body;
        qint64 declaredLength = 0;

        static Scripted httpStatus(int status, QByteArray body = {}) { return {Kind::Status, status, std::move(body)}; }
        // A 201 enrolment answer with this exact body.
        static Scripted enrolmentBody(QByteArray body) { return {Kind::Status, 201, std::move(body)}; }
        static Scripted silence() { return {Kind::Silence, 0, {}}; }
        // An answer of `status` without declared length that repeats `chunk`
        // for ever, as fast as the connection takes it.
        static Scripted endless(int status, QByteArray chunk) { return {Kind::Endless, status, std::move(chunk)}; }
        // An answer of `status` declaring `length` bytes that sends `body`, then nothing.
        static Scripted declared(int status, qint64 length, QByteArray body)
        {
            return {Kind::Declared, status, std::move(body), length};
        }
    };

    // One enrolment as received; `members` are the body's member names in
    // the order they were sent.
    struct Enrollment {
        QStringList members;
        QString email;
        QString installationId;
        QString deviceLabel;
        QString platform;
        QString appVersion;
        QString consentVersion;
        // The token issued, empty when the answer was scripted or refused.
        QString issuedToken;
    };

    struct Heartbeat {
        QString bearerToken;
        QStringList members;
        QString platform;
        QString appVersion;
    };

    FakeGateway(FakeWeb &web, QString origin, QString tokenPrefix = QStringLiteral("dev_"));

    const QString &origin() const { return m_origin; }

    // The next requests to `endpoint` answer from the script, in order.
    void script(Endpoint endpoint, QList<Scripted> answers) { m_scripts[int(endpoint)] = std::move(answers); }

    // While set, every request to `endpoint` has its connection reset
    // without an answer. (An HTTP stack may quietly resend a request whose
    // connection dropped, so a single reset is no failure the client sees.)
    void dropConnections(Endpoint endpoint, bool drop) { m_dropped[int(endpoint)] = drop; }

    // Makes a token known without an enrolment, e.g. one stored earlier.
    void acceptToken(const QString &token, const QString &installationId = {});
    // The gateway forgets the token: later requests with it get 401.
    void revokeToken(const QString &token) { m_tokens.remove(token); }
    bool isTokenValid(const QString &token) const { return m_tokens.contains(token); }

    const QList<Enrollment> &enrollments() const { return m_enrollments; }
    const QList<Heartbeat> &heartbeats() const { return m_heartbeats; }
    // The bearer tokens of every DELETE /v1/me, in order.
    const QStringList &deletions() const { return m_deletions; }
    // Every request to the endpoint, scripted ones included.
    int requestCount(Endpoint endpoint) const { return m_counts.value(int(endpoint)); }

    // Texts that must never reach the gateway: passwords planted in mails,
    // names and links. leaks() names every request received that carried
    // one in any field (path, query, headers, body), in any letter case, as
    // written or percent-encoded, with the secret found.
    void plantSecrets(QStringList secrets) { m_secrets = std::move(secrets); }
    QStringList leaks() const;

    // ---- The assistant endpoints --------------------------------------------
    // Every assistant request needs a valid bearer token (else 401). Chat
    // outcomes are kept by client request id behind the status endpoint.

    // What the next chat POST does (in order; afterwards each answers at once).
    struct ChatStep {
        enum class Kind {
            Answer,            // keeps a result under the id and answers 200 with it
            CutAfterReceiving, // keeps a result, then resets the connection inside the answer
            CutBeforeAnswer,   // reads the request, keeps nothing and resets the connection
            Bare502,           // answers 502 with an HTML page, keeps nothing
            Status,            // answers `status` with `body`, keeps nothing
        } kind = Kind::Answer;
        int status = 200;
        QByteArray body;
    };
    void scriptChat(QList<ChatStep> steps) { m_chatSteps = std::move(steps); }
    // The same for the mail radar's analysis requests; a kept analysis is
    // reported by the status endpoint as a chat result whose answer is the
    // analysis object.
    void scriptRadar(QList<ChatStep> steps) { m_radarSteps = std::move(steps); }
    const QList<QByteArray> &radarBodies() const { return m_radarBodies; }
    // Hands the bodies over and forgets them (a long run need not keep them all).
    QList<QByteArray> takeRadarBodies() { return std::exchange(m_radarBodies, {}); }
    static QByteArray radarAnalysisJson(const QString &summary);

    // What the next status GETs do; afterwards: the kept result, else 404.
    struct StatusStep {
        enum class Kind { Kept, Bare502, Status } kind = Kind::Kept;
        int status = 200;
        QByteArray body;
    };
    void scriptRequestStatus(QList<StatusStep> steps) { m_statusSteps = std::move(steps); }
    // Keeps `resultJson` under `clientRequestId`, as if a chat had finished.
    void keepChatResult(const QString &clientRequestId, QByteArray resultJson)
    {
        m_chatResults.insert(clientRequestId, std::move(resultJson));
    }

    // One attempt of an agent turn (plain or streamed), in order; afterwards
    // each answers with a completed result.
    struct AgentStep {
        enum class Kind {
            Result,  // a completed turn (plain JSON, or ready + result events)
            Status,  // a plain answer of `status` with `body`
            Events,  // a stream of exactly `events`, then `end`
        } kind = Kind::Result;
        int status = 200;
        QByteArray body;
        QList<QByteArray> events;
        enum class End { Close, Reset, Silence } end = End::Close;
        QByteArray contentType = "text/event-stream";
        // Events: written this far apart (a stream that trickles), the end
        // one interval after the last.
        std::chrono::milliseconds interval{0};
    };
    void scriptAgent(QList<AgentStep> steps) { m_agentSteps = std::move(steps); }
    // The attempts received: method and path, in order.
    const QStringList &agentAttempts() const { return m_agentAttempts; }
    const QList<QByteArray> &agentBodies() const { return m_agentBodies; }

    // Study documents by key: PUT keeps the bytes and the type (413 above
    // `limit`), GET answers them with that type (or `servedType` when set).
    struct StudyDocument {
        QByteArray bytes;
        QByteArray contentType;
        QByteArray titleHeader;
    };
    QHash<QString, StudyDocument> &studyDocuments() { return m_studyDocuments; }
    void setStudyDocumentLimit(qint64 limit) { m_studyLimit = limit; }

    // History, memories and the radar snapshot: a version and the list as
    // sent. A PUT with
    // another expected version answers 409; in legacy mode a history that
    // carries "compact_error" or "failed" answers 422.
    struct VersionedList {
        qint64 version = 0;
        QByteArray items = "[]";
        QList<QByteArray> puts;
        // GETs answered, and the bytes of their bodies.
        int reads = 0;
        qint64 readBytes = 0;
        // The next PUTs meet another device's write first: 409.
        int conflicts = 0;
        // The next PUTs fail with 503 and change nothing.
        int failures = 0;
        // While set, PUTs wait unanswered in `held` until releaseHeld().
        bool hold = false;
        QList<std::function<void()>> held;
        void releaseHeld()
        {
            hold = false;
            const QList<std::function<void()>> answers = std::exchange(held, {});
            for (const std::function<void()> &answer : answers)
                answer();
        }
    };
    VersionedList &history() { return m_history; }
    VersionedList &memories() { return m_memories; }
    VersionedList &radarSnapshot() { return m_radarSnapshot; }
    void setLegacyHistory(bool legacy) { m_legacyHistory = legacy; }

    void setCapabilities(QByteArray json) { m_capabilities = std::move(json); }
    void setPlanSources(QStringList sources) { m_planSources = std::move(sources); }

    // The bodies of every chat POST, in order.
    const QList<QByteArray> &chatBodies() const { return m_chatBodies; }
    int statusRequests() const { return m_statusRequests; }

    // Ready-made wire texts for scripts.
    static QByteArray chatResultJson(const QString &answer, const QString &requestId = QStringLiteral("r1"));
    static QByteArray turnResultJson(const QString &requestId, const QString &conversationId, const QString &answer);
    static QByteArray typedError(const QString &code, const QString &stage, const QString &policy,
                                 std::optional<qint64> retryAfterMs = std::nullopt);
    // One server-sent event: "event: <name>" and one data line.
    static QByteArray sseEvent(const QString &name, const QByteArray &data);
    // The envelope members followed by `extra` members (already encoded, with
    // a leading comma when not empty).
    static QByteArray envelope(const QString &event, const QString &requestId, const QString &clientRequestId,
                               const QByteArray &extra = {});

    // ---- The teacher reviews ----------------------------------------------
    // Reviews per teacher key. The list is anonymous; the own review and the
    // write need a valid token, and a device's own review is the one whose
    // `installationId` is the token's. A write quotes the version it
    // replaces (0 for a new review): any other answers 409; a stored write
    // gets the next version.
    struct TeacherReview {
        QString id;
        // Empty for other students' reviews.
        QString installationId;
        int overall = 5;
        int engagement = 5;
        int generosity = 5;
        int attendance = 5;
        std::optional<int> workload;
        QString comment;
        // Already-encoded JSON array.
        QByteArray evidence = "[]";
        bool hidden = false;
        QString hiddenReason;
        qint64 version = 1;
        QString updatedAt = QStringLiteral("2026-09-01T08:00:00Z");
    };
    QHash<QString, QList<TeacherReview>> &teacherReviews() { return m_teacherReviews; }
    // While set, the own review reports `until` (when given) and cannot
    // review, and writes answer 403 with `code` and `until` in `detail`.
    struct ReviewSuspension {
        QString code = QStringLiteral("teacher_review_suspended");
        std::optional<QString> until;
    };
    void setReviewSuspension(std::optional<ReviewSuspension> suspension) { m_reviewSuspension = std::move(suspension); }
    struct ReviewWrite {
        QString teacherKey;
        QString bearerToken;
        QByteArray body;
    };
    // Every write received, scripted ones included.
    const QList<ReviewWrite> &reviewWrites() const { return m_reviewWrites; }
    static QByteArray reviewSuspendedBody(const QString &code, const std::optional<QString> &until);

    // ---- The public directory ----------------------------------------------
    // The organisations answer is this document as given (by default a list
    // of none). The teacher search filters `directoryTeachers()` in order:
    // `unit` must be one of a teacher's units, each word of `q` must occur
    // (ignoring case) in its name, English name, e-mail or title; `total` counts the
    // matches, `items` holds the page from `offset`. Bad paging answers 422.
    void setDirectoryOrganizations(QByteArray document) { m_directoryOrganizations = std::move(document); }
    struct DirectoryTeacher {
        QString name;
        QString englishName;
        QString email;
        QString title;
        QStringList unitNames;
        // Further members, already encoded with a leading comma.
        QByteArray extraMembers;
        QString matchType;
    };
    QList<DirectoryTeacher> &directoryTeachers() { return m_directoryTeachers; }
    // While held, teacher searches wait; releaseTeacherSearch(i) answers the
    // i-th held one (in arrival order) as it would have been answered.
    void holdTeacherSearches(bool hold) { m_holdTeacherSearches = hold; }
    int heldTeacherSearches() const { return int(m_heldTeacherSearches.size()); }
    void releaseTeacherSearch(int index);
    // The `q` of every teacher search received (empty when absent), in order.
    const QStringList &teacherQueries() const { return m_teacherQueries; }
    static QByteArray directoryTeacherJson(const DirectoryTeacher &teacher);
    // The campus map page at "/public/campus-map": `window.velmiraCalls`
    // records the page object's calls, `velmiraReport(event)` reports an
    // event by navigating; it reports "ready" once loaded.
    int campusMapLoads() const { return m_campusMapLoads; }

private:
    void installDirectory();
    void directoryOrganizations(const std::shared_ptr<FakeExchange> &exchange);
    void directoryTeachers(const std::shared_ptr<FakeExchange> &exchange);
    void answerTeacherSearch(const std::shared_ptr<FakeExchange> &exchange);
    QByteArray m_directoryOrganizations = "{\"organizations\":[]}";
    QList<DirectoryTeacher> m_directoryTeachers;
    bool m_holdTeacherSearches = false;
    QList<std::shared_ptr<FakeExchange>> m_heldTeacherSearches;
    QStringList m_teacherQueries;
    int m_campusMapLoads = 0;

    void installReviews();
    void reviewList(const std::shared_ptr<FakeExchange> &exchange, const QString &teacherKey);
    void reviewMine(const std::shared_ptr<FakeExchange> &exchange, const QString &teacherKey);
    void reviewWrite(const std::shared_ptr<FakeExchange> &exchange, const QString &teacherKey);
    QByteArray mineState(const QString &teacherKey, const QString &installationId) const;
    QHash<QString, QList<TeacherReview>> m_teacherReviews;
    std::optional<ReviewSuspension> m_reviewSuspension;
    QList<ReviewWrite> m_reviewWrites;
    int m_nextReviewId = 1;

    void installAssistant();
    bool authorize(const std::shared_ptr<FakeExchange> &exchange);
    void assistantChat(const std::shared_ptr<FakeExchange> &exchange);
    void assistantStatus(const std::shared_ptr<FakeExchange> &exchange);
    void assistantAgent(const std::shared_ptr<FakeExchange> &exchange, bool streamed);

    QHash<QString, StudyDocument> m_studyDocuments;
    qint64 m_studyLimit = 64LL * 1024 * 1024;
    void assistantStudyDocument(const std::shared_ptr<FakeExchange> &exchange);
    VersionedList m_history;
    VersionedList m_memories;
    VersionedList m_radarSnapshot;
    bool m_legacyHistory = false;
    void assistantVersioned(const std::shared_ptr<FakeExchange> &exchange, VersionedList &list, QStringView member);
    QList<ChatStep> m_chatSteps;
    QList<ChatStep> m_radarSteps;
    QList<QByteArray> m_radarBodies;
    void assistantRadar(const std::shared_ptr<FakeExchange> &exchange);
    QList<StatusStep> m_statusSteps;
    QHash<QString, QByteArray> m_chatResults;
    QList<QByteArray> m_chatBodies;
    int m_statusRequests = 0;
    QList<AgentStep> m_agentSteps;
    QStringList m_agentAttempts;
    QHash<QString, QString> m_agentConversations;
    QList<QByteArray> m_agentBodies;
    QByteArray m_capabilities;
    QStringList m_planSources;

    // `teacherKey`: the review key in the path of a review endpoint.
    void handle(Endpoint endpoint, const std::shared_ptr<FakeExchange> &exchange, const QString &teacherKey = {});
    bool playScript(Endpoint endpoint, const std::shared_ptr<FakeExchange> &exchange);
    void enrol(const std::shared_ptr<FakeExchange> &exchange);
    void heartbeat(const std::shared_ptr<FakeExchange> &exchange);
    void deleteMe(const std::shared_ptr<FakeExchange> &exchange);
    static QString bearerToken(const RecordedRequest &request);

    FakeWeb &m_web;
    QStringList m_secrets;
    QString m_origin;
    QString m_tokenPrefix;
    QHash<int, QList<Scripted>> m_scripts;
    QHash<int, int> m_counts;
    QHash<int, bool> m_dropped;
    // Valid token -> installation id it was issued to.
    QHash<QString, QString> m_tokens;
    QList<Enrollment> m_enrollments;
    QList<Heartbeat> m_heartbeats;
    QStringList m_deletions;
    int m_nextToken = 1;
};

} // namespace velmira::test

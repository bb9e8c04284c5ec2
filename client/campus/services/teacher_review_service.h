#pragma once

#include "core/http_transport.h"
#include "models/app_package_info.h"
#include "campus/models/teacher_review_models.h"
#include "services/network_retry.h"
#include "services/usage_sync_service.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace velmira {

// A failure of the teacher reviews, carrying one complete message for the user.
class TeacherReviewException : public std::runtime_error {
public:
    explicit TeacherReviewException(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message)
    {
    }
    QString message() const { return m_message; }

private:
    QString m_message;
};

// Reviewing is suspended for this device, until `suspendedUntil` when the
// gateway said so.
class TeacherReviewSuspendedException : public TeacherReviewException {
public:
    explicit TeacherReviewSuspendedException(std::optional<Instant> suspendedUntil);
    std::optional<Instant> suspendedUntil() const { return m_until; }

private:
    std::optional<Instant> m_until;
};

// The review changed on another device since the version the draft quotes.
class TeacherReviewConflictException : public TeacherReviewException {
public:
    TeacherReviewConflictException();
};

// The reviews of the campus directory's teachers. Teachers are named by their
// review key ("tchr_" and 40 lower-case hex digits); reading a teacher's
// reviews is anonymous, the own review goes with the device token.
class TeacherReviewService {
public:
    static constexpr int kPageSize = 50;

    virtual ~TeacherReviewService() = default;
    // Up to a page of the teacher's reviews from `offset`, every review or
    // only those with course evidence.
    virtual QCoro::Task<TeacherReviewPageData> loadReviews(QString reviewKey, bool courseLinkedOnly,
                                                           qint64 offset = 0) = 0;
    // This device's review of the teacher and its suspension. A device that
    // never enrolled may review, without asking the gateway.
    virtual QCoro::Task<TeacherReviewMineState> loadMine(QString username, QString reviewKey) = 0;
    // Creates or replaces this device's review, enrolling first when needed.
    virtual QCoro::Task<TeacherReviewMineState> saveReview(QString username, QString reviewKey,
                                                           TeacherReviewDraft draft) = 0;
    virtual void dispose() = 0;
};

// The review client of the maker's gateway. It shares the device record per
// school e-mail with the usage sync and the assistant: whichever enrolled
// last left its token there, and this service uses what it finds.
class RemoteTeacherReviewService final : public TeacherReviewService {
public:
    using Options = GatewayClientOptions;

    RemoteTeacherReviewService(SecureUsageSyncStore store, AppPackageInfoReader versionReader,
                               Options options = {});
    ~RemoteTeacherReviewService() override;
    RemoteTeacherReviewService(const RemoteTeacherReviewService &) = delete;
    RemoteTeacherReviewService &operator=(const RemoteTeacherReviewService &) = delete;

    const QString &baseUrl() const { return m_gateway.baseUrl; }

    // Failures: TeacherReviewException (and its kinds), UsageSyncException
    // when no school e-mail can be formed, FormatError for a body that is not
    // JSON, and the secure storage's own errors.
    QCoro::Task<TeacherReviewPageData> loadReviews(QString reviewKey, bool courseLinkedOnly,
                                                   qint64 offset = 0) override;
    QCoro::Task<TeacherReviewMineState> loadMine(QString username, QString reviewKey) override;
    QCoro::Task<TeacherReviewMineState> saveReview(QString username, QString reviewKey,
                                                   TeacherReviewDraft draft) override;
    // Cuts off running requests and refuses later ones.
    void dispose() override;

private:
    QCoro::Task<HttpResponse> requestWithRetry(HttpRequest request);
    QCoro::Task<QString> ensureDeviceToken(QString email);
    QCoro::Task<> forgetDeviceToken(QString email);
    QCoro::Task<HttpResponse> writeReview(QString reviewKey, QString token, QByteArray body);

    SecureUsageSyncStore m_store;
    AppPackageInfoReader m_versionReader;
    GatewayClientConnection m_gateway;
};

} // namespace velmira

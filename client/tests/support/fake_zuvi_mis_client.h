#pragma once

#include "core/async_outcome.h"
#include "timetable/services/zuvi_mis_client.h"

#include <QList>
#include <QStringList>

#include <exception>
#include <optional>

namespace velmira::test {

// The university-systems client as the session sees it: each operation
// answers from its script, in order, then from its standing answer. A step
// can fail, or wait at a gate until the test opens it. Every call is logged
// as "<operation> <user or target>".
class FakeZuviMisClient final : public ZuviMisClient {
public:
    template <typename T>
    struct Script {
        struct Step {
            std::optional<T> value;
            std::exception_ptr error;
            std::optional<AsyncOutcome<void>> gate;
        };
        QList<Step> steps;
        std::optional<T> standing;
        std::exception_ptr standingError;

        void answer(T value) { steps.append(Step{std::move(value), nullptr, std::nullopt}); }
        template <typename E>
        void fail(E error)
        {
            steps.append(Step{std::nullopt, std::make_exception_ptr(std::move(error)), std::nullopt});
        }
        // The next call waits until the returned gate is opened (setValue),
        // then answers `value`.
        AsyncOutcome<void> hold(T value)
        {
            AsyncOutcome<void> gate;
            steps.append(Step{std::move(value), nullptr, gate});
            return gate;
        }
        void setStanding(T value)
        {
            standing = std::move(value);
            standingError = nullptr;
        }
        template <typename E>
        void setStandingFailure(E error)
        {
            standing.reset();
            standingError = std::make_exception_ptr(std::move(error));
        }

        QCoro::Task<T> next()
        {
            Step step = steps.isEmpty() ? Step{standing, standingError, std::nullopt} : steps.takeFirst();
            if (step.gate) {
                const AsyncOutcome<void> gate = *step.gate;
                co_await gate;
            }
            if (step.error)
                std::rethrow_exception(step.error);
            if (!step.value)
                throw ZuviMisException(QStringLiteral("fake: no answer scripted"));
            co_return std::move(*step.value);
        }
    };

    FakeZuviMisClient();

    Script<TimetableData> timetable;
    Script<ExamTimetableData> exams;
    Script<PortalAccountProfile> profile;
    Script<std::optional<QByteArray>> avatar;
    Script<WebSessionSnapshotPtr> officialSession;

    const QStringList &log() const { return m_log; }
    int count(const QString &operation) const;
    // The cookies of every reconcile call, in order.
    const QList<QList<WebSessionCookie>> &reconciled() const { return m_reconciled; }
    bool isDisposed() const { return m_disposed; }

    QCoro::Task<TimetableData> fetchTimetable(QString username, QString password) override;
    QCoro::Task<ExamTimetableData> fetchExamTimetable(QString username, QString password) override;
    QCoro::Task<PortalAccountProfile> fetchPortalAccountProfile(QString username, QString password) override;
    QCoro::Task<std::optional<QByteArray>> fetchPortalAccountAvatar(QString avatarUrl, QString username,
                                                                    QString password) override;
    QCoro::Task<WebSessionSnapshotPtr> prepareOfficialWebSession(QString username, QString password,
                                                                 OfficialWebTarget target) override;
    QCoro::Task<> reconcileOfficialWebSession(QList<WebSessionCookie> cookies, OfficialWebTarget target) override;
    QCoro::Task<> invalidateOfficialWebSession(OfficialWebTarget target) override;
    void clearSession() override { m_log.append(QStringLiteral("clearSession")); }
    void dispose() override
    {
        m_disposed = true;
        m_log.append(QStringLiteral("dispose"));
    }

private:
    QStringList m_log;
    QList<QList<WebSessionCookie>> m_reconciled;
    bool m_disposed = false;
};

// A timetable of one course in the given semester, as the MIS page would give it.
TimetableData sampleTimetable(const QString &semesterId, const QString &semesterName, const QString &courseName);
// Exams that are available, one per name.
ExamTimetableData sampleExams(const QStringList &courseNames);

} // namespace velmira::test

#pragma once

#include "assistant/models/assistant_context_payload.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QtGlobal>

#include <functional>
#include <map>
#include <optional>

namespace velmira {

// One page's offer of context. Every callback is optional and runs only when
// the assistant builds context, so it sees the page as it is at that moment.
// A callback that throws counts as having nothing to say.
struct AssistantContextContribution {
    std::function<std::optional<AssistantCurrentPageContext>()> currentPage;
    std::function<QList<AssistantMailSummaryContext>()> mailSummaries;
    // Rows loaded fresh for the assistant; when it fails, the page's
    // synchronous rows stand in.
    std::function<QCoro::Task<QList<AssistantMailSummaryContext>>()> loadMailSummaries;
    std::function<std::optional<AssistantSelectedMailContext>()> selectedMail;
    std::function<QList<AssistantSchoolActivityContext>()> schoolActivities;
};

// The merge of every contribution at one moment.
struct AssistantContextSnapshot {
    std::optional<AssistantCurrentPageContext> currentPage;
    QList<AssistantMailSummaryContext> mailSummaries;       // at most 24
    std::optional<AssistantSelectedMailContext> selectedMail;
    QList<AssistantSchoolActivityContext> schoolActivities; // at most 30
};

class AssistantContextCoordinator;

// The handle a page keeps for its contribution. Disposing it twice, or after
// the coordinator is gone, is harmless.
class AssistantContextRegistration {
public:
    AssistantContextRegistration() = default;
    AssistantContextRegistration(AssistantContextCoordinator *coordinator, qint64 id);

    AssistantContextCoordinator *coordinator() const { return m_coordinator.data(); }
    qint64 id() const { return m_id; }
    void dispose();

private:
    QPointer<AssistantContextCoordinator> m_coordinator;
    qint64 m_id = 0;
};

// Joins what pages know with the assistant's context without either holding
// on to the other. One per window; runs on the user-interface thread.
// `changed()` fires on every registration and on every removal that removed
// something.
class AssistantContextCoordinator : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kMaxMailSummaries = 24;
    static constexpr qsizetype kMaxSchoolActivities = 30;

    explicit AssistantContextCoordinator(QObject *parent = nullptr);

    AssistantContextRegistration registerContribution(AssistantContextContribution contribution);

    // The last current page and selected mail that some contribution
    // returned, the first 24 mail rows in registration order (duplicates
    // kept) and the first 30 school activities.
    AssistantContextSnapshot snapshot() const;

    // Each contribution's loaded rows (or its synchronous rows when it has no
    // loader or the loader fails), awaited one after another in registration
    // order; duplicates removed, first 24 kept. The walk covers the
    // contributions present when it starts.
    QCoro::Task<QList<AssistantMailSummaryContext>> loadMailSummaries() const;

    bool canLoadMailSummaries() const;

    // The key by which a mail load tells rows apart: folder, UIDVALIDITY and
    // UID when the mailbox is known, else sender, subject and receive time.
    static QString mailSummaryKey(const AssistantMailSummaryContext &row);

signals:
    void changed();

private:
    friend class AssistantContextRegistration;
    void remove(qint64 id);

    std::map<qint64, AssistantContextContribution> m_contributions; // ids grow, so this is registration order
    qint64 m_nextId = 1;
};

// Registers a page that tells only where the user is: `page` gives
// currentPageContext(); once the page is gone the callback says nothing.
template <typename Page>
AssistantContextRegistration registerCurrentPage(AssistantContextCoordinator &coordinator, Page *page)
{
    AssistantContextContribution contribution;
    contribution.currentPage = [self = QPointer<Page>(page)]() -> std::optional<AssistantCurrentPageContext> {
        if (!self)
            return std::nullopt;
        return self->currentPageContext();
    };
    return coordinator.registerContribution(std::move(contribution));
}

} // namespace velmira

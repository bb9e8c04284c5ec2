/*
 * Gathers what registered pages offer through callbacks and merges it into size-limited context
 * for the assistant. Each registration gets an id and a handle, and disposing of the handle leads
 * back to remove(). snapshot() reads the synchronous callbacks at once, while loadMailSummaries()
 * awaits loaders and falls back on synchronous rows. Both walk a copy of the contributions, since
 * the map can change during the walk.
 */
#include "core/failure_log.h"
#include "assistant/services/assistant_context_coordinator.h"

#include <QSet>

#include <exception>
#include <vector>

namespace velmira {

namespace {

// A page's callback must never break the assistant: any failure reads as
// "nothing to offer".
template <typename T>
std::optional<T> readOptional(const std::function<std::optional<T>()> &callback)
{
    // An unset callback is normal, and calling an empty std::function would throw
    // std::bad_function_call.
    if (!callback)
        return std::nullopt;
    try {
        return callback();
    } catch (...) {
        return std::nullopt;
    }
}

template <typename T>
QList<T> readList(const std::function<QList<T>()> &callback)
{
    if (!callback)
        return {};
    try {
        return callback();
    } catch (...) {
        return {};
    }
}

// The limit counts what the target already holds: with 20 rows present and a limit of 24, only the
// first 4 of 10 new rows are added.
template <typename T>
void appendUpTo(QList<T> &target, const QList<T> &rows, qsizetype limit)
{
    for (const T &row : rows) {
        if (target.size() >= limit)
            return;
        target.append(row);
    }
}

} // namespace

AssistantContextRegistration::AssistantContextRegistration(AssistantContextCoordinator *coordinator, qint64 id)
    : m_coordinator(coordinator), m_id(id)
{
}

void AssistantContextRegistration::dispose()
{
    // The QPointer reads as null once the coordinator is destroyed. Clearing it afterwards turns a
    // repeated call into a no-op.
    if (m_coordinator)
        m_coordinator->remove(m_id);
    m_coordinator.clear();
}

AssistantContextCoordinator::AssistantContextCoordinator(QObject *parent) : QObject(parent) {}

AssistantContextRegistration AssistantContextCoordinator::registerContribution(
    AssistantContextContribution contribution)
{
    // Ids are not reused, so a stale copy of a handle cannot remove a later contribution.
    const qint64 id = m_nextId++;
    m_contributions.emplace(id, std::move(contribution));
    // Emitted after the insertion, so a slot that takes a snapshot already sees the new
    // contribution.
    emit changed();
    return AssistantContextRegistration(this, id);
}

void AssistantContextCoordinator::remove(qint64 id)
{
    if (m_contributions.erase(id) > 0)
        emit changed();
}

AssistantContextSnapshot AssistantContextCoordinator::snapshot() const
{
    AssistantContextSnapshot snapshot;
    // Callbacks may register or dispose while they run; walk a copy.
    const auto contributions = m_contributions;
    for (const auto &[id, contribution] : contributions) {
        Q_UNUSED(id);
        // An empty answer leaves the earlier value standing; a later non-empty one replaces it.
        if (auto page = readOptional(contribution.currentPage))
            snapshot.currentPage = std::move(page);
        if (auto mail = readOptional(contribution.selectedMail))
            snapshot.selectedMail = std::move(mail);
        // The callback runs even when the list is already full; the limit only drops its rows.
        appendUpTo(snapshot.mailSummaries, readList(contribution.mailSummaries), kMaxMailSummaries);
        appendUpTo(snapshot.schoolActivities, readList(contribution.schoolActivities), kMaxSchoolActivities);
    }
    return snapshot;
}

QCoro::Task<QList<AssistantMailSummaryContext>> AssistantContextCoordinator::loadMailSummaries() const
{
    // Copied before the first suspension, because pages may register or leave while a loader is
    // awaited. After this loop only locals and static members are used.
    std::vector<AssistantContextContribution> contributions;
    contributions.reserve(m_contributions.size());
    for (const auto &[id, contribution] : m_contributions)
        contributions.push_back(contribution);

    QList<AssistantMailSummaryContext> rows;
    for (const AssistantContextContribution &contribution : contributions) {
        if (contribution.loadMailSummaries) {
            // Set only once the rows have arrived, so a failed loader falls through to the
            // synchronous rows. A loader that succeeds with no rows counts as loaded and gets no
            // fallback.
            bool loaded = false;
            try {
                rows.append(co_await contribution.loadMailSummaries());
                loaded = true;
            } catch (...) {
                // The context goes on without the mail summaries.
                logCurrentFailure(lcAssistant, QStringLiteral("loading the mail summaries for the context"), QtInfoMsg);
            }
            if (loaded)
                continue;
        }
        rows.append(readList(contribution.mailSummaries));
    }

    // Duplicates are dropped before the limit is applied, so they take up no places: 30 rows with
    // 10 repeats give 20. The first row with a key wins, which favours earlier registrations.
    QList<AssistantMailSummaryContext> unique;
    QSet<QString> seen;
    for (const AssistantMailSummaryContext &row : rows) {
        if (unique.size() >= kMaxMailSummaries)
            break;
        const QString key = mailSummaryKey(row);
        if (seen.contains(key))
            continue;
        seen.insert(key);
        unique.append(row);
    }
    co_return unique;
}

bool AssistantContextCoordinator::canLoadMailSummaries() const
{
    // Looks only at whether a callback is set and runs none, so true does not promise any rows.
    for (const auto &[id, contribution] : m_contributions) {
        if (contribution.mailSummaries || contribution.loadMailSummaries)
            return true;
    }
    return false;
}

QString AssistantContextCoordinator::mailSummaryKey(const AssistantMailSummaryContext &row)
{
    // A UID identifies a mail only within its folder and UIDVALIDITY, so all three are needed, as
    // in "inbox:77:12". Lacking folder or validity, the key is built from the mail's visible
    // details.
    if (!row.folder.isEmpty() && row.mailboxUidValidity)
        return row.folder + QLatin1Char(':') + QString::number(*row.mailboxUidValidity) + QLatin1Char(':')
            + QString::number(row.uid);
    return row.senderEmail + QLatin1Char(':') + row.subject + QLatin1Char(':') + row.receivedAt.toIso8601Utc();
}

} // namespace velmira

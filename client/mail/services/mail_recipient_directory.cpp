/*
 * Answers recipient searches from two sources, awaited one after the other and then ranked
 * together. The first search starts the organization load as a detached coroutine, which passes
 * its list or its exception through a stored outcome that every search on this object awaits.
 * Teachers are looked up afresh for each query.
 */
#include "mail/services/mail_recipient_directory.h"

#include "core/detached_task.h"
#include "core/failure_log.h"
#include "core/logging.h"

#include <utility>

namespace velmira {

namespace {

MailRecipientDirectory::AccessFactory &accessFactory()
{
    static MailRecipientDirectory::AccessFactory factory;
    return factory;
}

// Takes both arguments by value because the detached coroutine can outlive the call that started
// it. Every exception goes into the outcome; otherwise waiting searches would never resume.
QCoro::Task<> loadOrganizations(CampusDirectoryAccess directory, AsyncOutcome<QList<MailRecipientSuggestion>> outcome)
{
    try {
        if (!directory.loadOrganizations)
            throw std::runtime_error("no campus directory");
        const QList<CampusDirectoryOrganization> organizations = co_await directory.loadOrganizations();
        outcome.setValue(mailrecipients::organizationSuggestions(organizations));
    } catch (...) {
        outcome.setException(std::current_exception());
    }
}

} // namespace

MailRecipientDirectory::MailRecipientDirectory(CampusDirectoryAccess directory) : m_directory(std::move(directory)) {}

MailRecipientDirectory::~MailRecipientDirectory() { dispose(); }

std::shared_ptr<MailRecipientDirectory> MailRecipientDirectory::create()
{
    const AccessFactory &factory = accessFactory();
    return std::make_shared<MailRecipientDirectory>(factory ? factory() : remoteCampusDirectoryAccess());
}

void MailRecipientDirectory::setAccessFactory(AccessFactory factory) { accessFactory() = std::move(factory); }

void MailRecipientDirectory::dispose()
{
    // The member is emptied before the callback runs, so an explicit dispose() followed by the
    // destructor calls it once.
    if (m_directory.dispose)
        std::exchange(m_directory.dispose, nullptr)();
}

QCoro::Task<QList<MailRecipientSuggestion>> MailRecipientDirectory::search(QString query)
{
    // Filled before the load starts, so a search arriving mid-load joins it. It is never reset, so
    // a failed load is not retried.
    if (!m_organizations) {
        m_organizations.emplace();
        startDetached(loadOrganizations(m_directory, *m_organizations), lcMail, "loadOrganizations");
    }
    const AsyncOutcome<QList<MailRecipientSuggestion>> load = *m_organizations;
    const QList<MailRecipientSuggestion> organizations = co_await load;
    QList<OfficialTeacherProfile> teachers;
    // The length test uses the normalized query, but the server receives the merely trimmed text.
    if (mailrecipients::normalize(query).size() >= 2 && m_directory.loadTeachers) {
        try {
            teachers = co_await m_directory.loadTeachers(query.trimmed(), kServerTeachers);
        } catch (...) {
            // The offices alone still answer.
            logCurrentFailure(lcMail, QStringLiteral("teacher search for recipient suggestions"), QtInfoMsg);
        }
    }
    co_return mailrecipients::rank(query, organizations, teachers);
}

} // namespace velmira

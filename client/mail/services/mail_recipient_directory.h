#pragma once

#include "mail/models/mail_recipient_rules.h"
#include "mail/services/campus_directory_access.h"

#include "core/async_outcome.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace velmira {

// The To row's candidates: the directory's offices, contacts and staff
// (built once, on the first search; every later search shares that load and
// its failure) plus the teachers the server finds for queries of two or more
// characters, ranked and cut to 18.
class MailRecipientDirectory {
public:
    explicit MailRecipientDirectory(CampusDirectoryAccess directory);
    ~MailRecipientDirectory();

    // A directory over a campus directory service of its own.
    static std::shared_ptr<MailRecipientDirectory> create();
    using AccessFactory = std::function<CampusDirectoryAccess()>;
    // Where create() gets its directory service; empty restores the program's.
    static void setAccessFactory(AccessFactory factory);

    // Fails only when the offices could not be loaded.
    QCoro::Task<QList<MailRecipientSuggestion>> search(QString query);
    // Closes the directory service.
    void dispose();

    static constexpr int kServerTeachers = 40;

private:
    CampusDirectoryAccess m_directory;
    std::optional<AsyncOutcome<QList<MailRecipientSuggestion>>> m_organizations;
};

} // namespace velmira

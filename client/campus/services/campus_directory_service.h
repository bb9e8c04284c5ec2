#pragma once

#include "core/async_outcome.h"
#include "core/http_transport.h"
#include "campus/models/campus_directory.h"
#include "services/network_retry.h"
#include "services/usage_sync_service.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <stdexcept>

namespace velmira {

// A failure of the campus directory, carrying one complete message for the user.
class CampusDirectoryException : public std::runtime_error {
public:
    explicit CampusDirectoryException(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message)
    {
    }
    QString message() const { return m_message; }

private:
    QString m_message;
};

// The organisations' document as it ships with the application: the same
// form as the gateway's organisations answer.
QByteArray builtInCampusDirectoryDocument();

// Parses an organisations document in its order. CampusDirectoryException
// for a document that is no object or lacks its list; FormatError for
// malformed JSON or one organisation with an unknown category.
QList<CampusDirectoryOrganization> parseCampusDirectoryOrganizations(const QString &document);

// The gateway's public directory: the organisations (once per service, with
// the shipped document in place of an unusable answer) and the teacher
// search. Requests carry no credentials. Every owner makes and disposes its
// own service.
class RemoteCampusDirectoryService {
public:
    struct Options {
        GatewayClientOptions gateway;
        // The shipped document; none reads builtInCampusDirectoryDocument().
        std::function<QByteArray()> assetReader;
    };

    static constexpr int kMaxQueryLength = 80;
    static constexpr int kMaxUnitLength = 160;

    explicit RemoteCampusDirectoryService(Options options = {});
    ~RemoteCampusDirectoryService();
    RemoteCampusDirectoryService(const RemoteCampusDirectoryService &) = delete;
    RemoteCampusDirectoryService &operator=(const RemoteCampusDirectoryService &) = delete;

    // The first call loads; every later call answers the same result, a
    // failure included.
    QCoro::Task<QList<CampusDirectoryOrganization>> loadOrganizations();
    // One page of the teacher search. Query and unit are trimmed; a query
    // over 80 code units, a unit over 160, a negative offset or a limit
    // outside 1…100 fails before any request.
    QCoro::Task<OfficialTeacherPage> loadTeachers(int limit, QString query = {}, QString unit = {},
                                                  qint64 offset = 0);
    // Closes the HTTP client; running requests end, later ones fail.
    void dispose();

    const QString &baseUrl() const { return m_baseUrl; }

private:
    // Requests hold the client and the settings themselves, so a service
    // disposed and deleted mid-request leaves nothing dangling.
    QString m_baseUrl;
    NetworkDelay m_delay;
    std::shared_ptr<HttpTransport> m_http;
    std::function<QByteArray()> m_assetReader;
    std::optional<AsyncOutcome<QList<CampusDirectoryOrganization>>> m_organizations;
};

} // namespace velmira

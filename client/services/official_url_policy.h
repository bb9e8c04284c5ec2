#pragma once

#include "models/official_web_target.h"
#include "models/web_session_snapshot.h"

#include <QString>
#include <QUrl>

#include <optional>

namespace velmira {

// Which official pages may open inside the client, and with which session:
// MIS and portal pages with the user's single-sign-on session of that system,
// any other page of the university's registered domain or the privacy page
// with an empty ephemeral one. Every refusal is a FormatError with the
// user's message.
class OfficialUrlPolicy {
public:
    struct Origins {
        QString mis;      // any URL of the MIS; only its origin counts
        QString portal;   // likewise the portal
        QString privacy;  // likewise the privacy page
        QString registeredDomain; // lower case, no leading "."
    };

    explicit OfficialUrlPolicy(const Origins &origins);

    // The policy of this build's settings, computed at its first use and kept
    // for the run. Throws FormatError when a setting is bad.
    static const OfficialUrlPolicy &configured();
    // Tests give their own hosts, before the first use.
    static void configureForThisProcess(const Origins &origins);

    QUrl requireTrustedPageUrl(const QString &url) const;
    QUrl requireZuviUrl(const QString &url) const;
    std::optional<OfficialWebTarget> targetFor(const QUrl &url) const;
    QUrl authenticatedEntryFor(OfficialWebTarget target, const QUrl &url) const;
    WebSessionSnapshotPtr publicSessionFor(const QUrl &url) const;

    const QString &registeredDomain() const { return m_registeredDomain; }

    // Scheme and host in lower case, and the port only when the URL writes one.
    static QString originOf(const QUrl &url);

private:
    static QUrl parseHttpsUrl(const QString &text);
    static bool sameOrigin(const QUrl &url, const QUrl &origin);
    bool isZuviHost(const QString &host, int port) const;

    QUrl m_mis;
    QUrl m_portal;
    QUrl m_privacy;
    QString m_registeredDomain;
};

} // namespace velmira

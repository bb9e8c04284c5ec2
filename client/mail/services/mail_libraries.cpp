/*
 * Gives the engine its two ways into the bridge library, MIME reading and mail protocol. Each is
 * resolved on first use and kept, failure included, in a function-local static, so later calls
 * repeat the first outcome. The protocol object receives the engine's header decoding before a
 * caller can reach it.
 */
#include "mail/services/mail_libraries.h"

#include "core/loadable_library.h"

namespace velmira::mail {

namespace {

const char kBridge[] = "velmira_mail_bridge";

// The engine's MIME reader, as the bridge's IMAP client reads with it.
class EngineHeaderDecoding final : public MailHeaderDecoding {
public:
    QString decodeCharset(const QByteArray &bytes, const QString &charset) const override
    {
        // The namespace qualifier matters: a bare decodeCharset would find this member and call
        // itself without end.
        return mail::decodeCharset(bytes, charset);
    }
    QString decodeHeaderText(const QByteArray &raw) const override { return mail::decodeHeaderText(raw); }
    QMap<QString, QString> decodeHeaderParams(const QList<QPair<QString, QString>> &rawParams) const override
    {
        return mail::decodeHeaderParams(rawParams);
    }
    std::optional<QDateTime> parseDateHeader(const QByteArray &raw) const override
    {
        return mail::parseDateHeader(raw);
    }
};

const LoadedObject<const MimeCodec> &loadedMime()
{
    static const LoadedObject<const MimeCodec> bridge =
        loadLibraryObject<const MimeCodec>(QLatin1StringView(kBridge), "velmira_mail_mime");
    return bridge;
}

const LoadedObject<MailProtocol> &loadedProtocol()
{
    static const LoadedObject<MailProtocol> bridge = [] {
        LoadedObject<MailProtocol> loaded =
            loadLibraryObject<MailProtocol>(QLatin1StringView(kBridge), "velmira_mail_protocol");
        // Static because the bridge is handed only a pointer, which must stay valid after this
        // initializer returns.
        static const EngineHeaderDecoding decoding;
        if (loaded.object)
            loaded.object->setHeaderDecoding(&decoding);
        return loaded;
    }();
    return bridge;
}

} // namespace

const MimeCodec *mimeCodec()
{
    return loadedMime().object;
}

MailProtocol *mailProtocol()
{
    return loadedProtocol().object;
}

QString mailLibrariesError()
{
    // Asking for the error may itself load the bridge; the protocol's failure is consulted only
    // when MIME reported none.
    const QString &mime = loadedMime().failure;
    return mime.isEmpty() ? loadedProtocol().failure : mime;
}

} // namespace velmira::mail

#include "mail/services/mail_service_io.h"

#include "config/app_config.h"
#include "core/async_outcome.h"
#include "core/detached_task.h"
#include "core/failure_log.h"
#include "core/format_error.h"
#include "core/logging.h"
#include "core/release_memory.h"
#include "core/serial_chain.h"
#include "mail/services/mail_body_text.h"
#include "mail/services/mail_message_parts.h"
#include "mail/services/mail_mime.h"
#include "mail/services/mail_protocol.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QMutex>
#include <QThreadPool>
#include <QTimer>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace velmira {

using mail::ImapMessage;
using mail::ImapSession;
using mail::MailAddress;

namespace {

constexpr qint64 kWholeFetchLimit = 65536;

// A mail larger than this keeps only its envelope and structure in the
// connection's cache once it was read: its contents are asked for again
// when it is opened again, rather than held for as long as the tab lives.
constexpr qint64 kCachedContentsLimit = 1 << 20;

// How long the part list of one command may grow; longer lists go in
// further commands (servers bound their command lines, Dovecot at 64 KiB).
// Each part is named with its own header, so a line runs to about twice it.
constexpr qsizetype kSectionListLimit = 8000;

// Inline parts read of one mail at most: the view shows the first text
// bodies and the images they name, never thousands of parts.
constexpr qsizetype kInlinePartLimit = 200;

// A large mail whose header names its type twice is read whole: the server's
// structure follows the first field and the MIME library the last, so the
// server's part numbers do not name the parts the mail is read by. Past
// this size such a mail is not downloaded whole just to be shown (the most
// the open decodes of a mail's inline images).
constexpr qint64 kUntrustedWholeLimit = 32 << 20;

// What a listing reads ahead of the structures of its larger mails (those
// read part by part), so that opening one takes a single command: mails up
// to this size, and up to this much of them in all. A structure is about
// as large as the mail's parts are many, so this also bounds what a mail
// made of thousands of parts costs a listing that nobody opens it from.
constexpr qint64 kStructureAheadLimit = 4 << 20;

// The least time left in an operation's budget for it to try once more on a
// fresh connection.
constexpr std::chrono::seconds kRetryRoom{2};

const QString kInbox = QStringLiteral("INBOX");

QString serviceMessage(const char *text)
{
    return QString::fromUtf8(text);
}

MailServiceException loadFailed()
{
    return MailServiceException(serviceMessage("邮箱加载失败，请稍后重试。"));
}

MailServiceException messageNotFound()
{
    return MailServiceException(serviceMessage("未找到这封邮件，请先刷新后重试。"));
}

// The configured hosts, read once per process when first needed. A bad
// setting is not remembered, so it fails every time it is asked for.
QString processHost(bool incoming)
{
    static std::mutex mutex;
    static std::optional<QString> imap;
    static std::optional<QString> smtp;
    std::lock_guard lock(mutex);
    std::optional<QString> &slot = incoming ? imap : smtp;
    if (!slot)
        slot = incoming ? AppConfig::zuviMailImapHost() : AppConfig::zuviMailSmtpHost();
    return *slot;
}

void verifyMailboxIdentity(std::optional<qint64> reported, std::optional<qint64> expected, MailFolder folder,
                           bool requireExpected)
{
    if (!expected) {
        if (requireExpected)
            throw MailServiceException(mailFolderLabel(folder) + serviceMessage("身份不可用，请刷新后重试。"));
        return;
    }
    if (reported != expected)
        throw MailServiceException(mailFolderLabel(folder) + serviceMessage("已更新，请刷新后重试。"));
}

bool looksLikeConnectionFailure(const QString &text)
{
    const QString lower = text.toLower();
    for (const char *word : {"socket", "connection", "connect", "closed", "timeout", "timed out", "network"}) {
        if (lower.contains(QLatin1String(word)))
            return true;
    }
    return false;
}

QString writtenAddress(const MailAddress &address)
{
    const QString name = address.name.trimmed();
    return name.isEmpty() ? address.address : name + QStringLiteral(" <") + address.address + QLatin1Char('>');
}

QString resolvedSubject(const ImapMessage &message)
{
    const QString subject = message.subject.trimmed();
    return subject.isEmpty() ? serviceMessage("(无主题)") : subject;
}

QString resolvedSender(const ImapMessage &message)
{
    return message.from.isEmpty() ? serviceMessage("未知发件人") : writtenAddress(message.from.first());
}

QString joinAddresses(const QList<MailAddress> &addresses)
{
    QStringList parts;
    for (const MailAddress &address : addresses)
        parts.append(writtenAddress(address));
    return parts.join(QChar(0xFF0C));
}

// The leaves of the structure that make its body of that type, whose
// contents were fetched: the first leaf that is no attachment, then, where
// it stands in a multipart/mixed, the later unnamed ones of that type there
// (as mail::bodyPartsOfType chooses in a mail read whole).
QString fetchedBodyOfType(const ImapMessage &message, const mail::BodyStructurePart &root, const QString &type)
{
    const auto isBody = [&type](const mail::BodyStructurePart &part) {
        return !part.isMultipart() && part.mediaType == type && part.disposition != QLatin1String("attachment");
    };
    const auto fetched = [&message](const mail::BodyStructurePart &part) {
        return message.fetchedParts.constFind(part.specifier.isEmpty() ? QStringLiteral("1") : part.specifier);
    };
    std::vector<std::pair<const mail::BodyStructurePart *, const mail::BodyStructurePart *>> pending{{&root, nullptr}};
    while (!pending.empty()) {
        const auto [part, container] = pending.back();
        pending.pop_back();
        if (!isBody(*part)) {
            for (auto child = part->children.crbegin(); child != part->children.crend(); ++child)
                pending.push_back({&*child, part});
            continue;
        }
        const auto first = fetched(*part);
        if (first == message.fetchedParts.cend())
            return {};
        QString text = first->decodedText();
        if (!container || container->mediaType != QLatin1String("multipart/mixed"))
            return text;
        bool after = false;
        for (const mail::BodyStructurePart &sibling : container->children) {
            if (&sibling == part) {
                after = true;
                continue;
            }
            if (!after || !isBody(sibling) || !mail::structureFileName(sibling).isEmpty())
                continue;
            if (const auto more = fetched(sibling); more != message.fetchedParts.cend())
                text += QStringLiteral("\n\n") + more->decodedText();
        }
        return text;
    }
    return {};
}

QString decodedBody(const ImapMessage &message, const QString &type)
{
    if (message.whole) {
        QString text;
        for (const mail::MimePart *part : mail::bodyPartsOfType(*message.whole, type))
            text += (text.isEmpty() ? QString() : QStringLiteral("\n\n")) + part->decodedText();
        return text;
    }
    if (message.structure && !message.fetchedParts.isEmpty())
        return fetchedBodyOfType(message, *message.structure, type);
    return {};
}

// The attachment parts the body structure lists.
QList<mail::BodyStructurePart> attachmentContentInfos(const ImapMessage &message)
{
    QList<mail::BodyStructurePart> infos;
    if (!message.structure)
        return infos;
    infos = mail::listedStructureAttachments(
        *message.structure, mail::referencedContentIds(decodedBody(message, QStringLiteral("text/html"))));
    if (infos.size() == 1 && infos.first().specifier.isEmpty() && message.structure->children.isEmpty()) {
        // The whole body is the attachment.
        infos.first().specifier = QStringLiteral("1");
        if (!infos.first().dispositionParams.contains(QStringLiteral("size")))
            infos.first().dispositionParams.insert(QStringLiteral("size"), QString::number(message.structure->size));
    }
    infos.removeIf([](const mail::BodyStructurePart &info) { return info.specifier.trimmed().isEmpty(); });
    return infos;
}

// What naming a part adds to a command's part list (about half of what
// its line grows by: the part's own header is named with it).
qsizetype sectionListCost(const QString &specifier)
{
    return specifier.size() + 8;
}

// Whether a header block has more than one Content-Type field.
bool namesItsTypeTwice(const mail::MimePart &header)
{
    return std::count_if(header.headers.cbegin(), header.headers.cend(), [](const auto &field) {
               return field.first.compare("Content-Type", Qt::CaseInsensitive) == 0;
           }) > 1;
}

struct WholeAttachment;
QList<WholeAttachment> wholeMessageAttachments(const ImapMessage &message);

bool hasAttachmentPart(const ImapMessage &message)
{
    if (!attachmentContentInfos(message).isEmpty())
        return true;
    return !wholeMessageAttachments(message).isEmpty();
}

// The part a specifier names in a message parsed whole ("1" is the body of a
// single-part message); none when this reading of the message has no such
// part. Attached messages are not opened.
const mail::MimePart *partAtSpecifier(const mail::MimePart &root, const QString &specifier)
{
    if (!root.isMultipart())
        return specifier == QLatin1String("1") ? &root : nullptr;
    const mail::MimePart *node = &root;
    for (const QString &piece : specifier.split(QLatin1Char('.'))) {
        bool ok = false;
        const qsizetype index = piece.toLongLong(&ok);
        if (!node->isMultipart() || !ok || index < 1 || index > node->children.size())
            return nullptr;
        node = &node->children[index - 1];
    }
    return node;
}

// One attachment of a mail read whole.
struct WholeAttachment {
    QString fetchId;
    // The part in the whole message; none when only the server's structure
    // knows it.
    const mail::MimePart *part = nullptr;
    std::optional<mail::BodyStructurePart> info;
};

// The attachments of a mail read whole, by position in its flat part list:
// every part its own headers mark as attachment, and every attachment part
// the server's structure lists, so that what the server sees is never
// hidden. A listed part that this reading cannot find takes a position past
// the end of the list and is fetched from the server when it is opened.
QList<WholeAttachment> wholeMessageAttachments(const ImapMessage &message)
{
    QList<WholeAttachment> out;
    if (!message.whole)
        return out;
    QList<const mail::MimePart *> parts;
    mail::appendFlattened(*message.whole, parts);
    QMap<const mail::MimePart *, mail::BodyStructurePart> listed;
    QList<mail::BodyStructurePart> unplaced;
    // The server and this reading may number the parts differently (a
    // boundary line written twice opens an empty part for one of them): a
    // part is the server's entry only where the two agree on its type and
    // name, else the first part not yet taken that does.
    const auto agrees = [](const mail::MimePart &part, const mail::BodyStructurePart &info) {
        return part.mediaType() == info.mediaType && part.fileName() == mail::structureFileName(info);
    };
    const QSet<const mail::MimePart *> ownList = mail::listedAttachmentParts(*message.whole);
    const QList<mail::BodyStructurePart> infos = attachmentContentInfos(message);
    QList<qsizetype> disagreeing;
    for (qsizetype k = 0; k < infos.size(); ++k) {
        const mail::BodyStructurePart &info = infos[k];
        const mail::MimePart *part = partAtSpecifier(*message.whole, info.specifier);
        if (!part || listed.contains(part) || !agrees(*part, info)) {
            const auto same = std::find_if(parts.cbegin(), parts.cend(), [&](const mail::MimePart *candidate) {
                return !listed.contains(candidate) && agrees(*candidate, info);
            });
            part = same == parts.cend() ? nullptr : *same;
        }
        if (part)
            listed.insert(part, info);
        else
            disagreeing.append(k);
    }
    // Where the two read a part's header differently (a malformed or blank
    // type the server calls "/", a name with blanks but no quotes it cuts at
    // the first blank), the part the server's number names is that entry,
    // when this reading lists it too and nothing took it yet.
    for (const qsizetype k : disagreeing) {
        const mail::MimePart *part = partAtSpecifier(*message.whole, infos[k].specifier);
        if (part && !listed.contains(part) && ownList.contains(part))
            listed.insert(part, infos[k]);
        else
            unplaced.append(infos[k]);
    }
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const auto it = listed.constFind(parts[i]);
        if (!ownList.contains(parts[i]) && it == listed.cend())
            continue;
        WholeAttachment entry{QString::number(i), parts[i], std::nullopt};
        if (it != listed.cend())
            entry.info = *it;
        out.append(entry);
    }
    for (qsizetype k = 0; k < unplaced.size(); ++k)
        out.append(WholeAttachment{QString::number(parts.size() + k), nullptr, unplaced[k]});
    return out;
}

MailMessageSummary toSummary(const ImapMessage &message, MailFolder folder, std::optional<qint64> uidValidity)
{
    MailMessageSummary summary;
    summary.uid = message.uid;
    summary.subject = resolvedSubject(message);
    summary.sender = resolvedSender(message);
    summary.preview = mail::buildPreview(decodedBody(message, QStringLiteral("text/plain")).trimmed());
    summary.hasHtml = !decodedBody(message, QStringLiteral("text/html")).trimmed().isEmpty();
    summary.date = message.date;
    summary.seen = message.hasFlag(QStringLiteral("\\Seen"));
    summary.hasAttachments = hasAttachmentPart(message);
    summary.folder = folder;
    summary.mailboxUidValidity = uidValidity;
    return summary;
}

template <typename T>
bool newerFirst(const T &a, const T &b)
{
    // Mails of one moment (a mass mailing) list the newest UID first.
    if (a.date && b.date && *a.date != *b.date)
        return *a.date > *b.date;
    return a.uid > b.uid;
}

std::optional<QString> headerValue(const ImapMessage &message, const QByteArray &name)
{
    if (message.whole)
        return message.whole->header(name);
    if (message.header)
        return message.header->header(name);
    return std::nullopt;
}

// The addresses of a field as the mail's own header gives them, read by the
// MIME library, once the header was read (whole, or fetched on its own);
// before that the envelope's. A server writes its envelope by rules of its
// own: a display name holding an "@" taken for the address, a local-only
// address given a made-up domain, a group's members dropped.
QList<MailAddress> ownAddresses(const ImapMessage &message, const QByteArray &field,
                                const QList<MailAddress> &envelope)
{
    const mail::MimePart *head = message.whole ? &*message.whole : message.header ? &*message.header : nullptr;
    if (!head)
        return envelope;
    const std::optional<QByteArray> raw = head->rawHeader(field);
    return raw ? mail::parseAddressList(*raw) : QList<MailAddress>();
}

// "type/subtype": a malformed or blank Content-Type is none.
bool isMediaType(const QString &type)
{
    const qsizetype slash = type.indexOf(u'/');
    return slash > 0 && slash < type.size() - 1 && type.indexOf(u'/', slash + 1) < 0;
}

// The name an attachment is listed under when it names none: an invitation
// by its kind, an attached mail by its subject.
QString unnamedAttachmentName(const QString &mediaType, const QString &attachedSubject)
{
    if (mediaType.startsWith(QLatin1String("text/calendar")))
        return serviceMessage("日历邀请.ics");
    const QString subject = mail::shownFileName(attachedSubject.simplified());
    if (mediaType.startsWith(QLatin1String("message/rfc822")) && !subject.isEmpty())
        return subject.left(120) + QStringLiteral(".eml");
    return serviceMessage("未命名附件");
}

// The Subject of an attached message read whole: its header alone parsed.
QString attachedSubject(const mail::MimePart &part)
{
    if (!part.mediaType().startsWith(QLatin1String("message/rfc822")))
        return {};
    const qsizetype end = part.body.indexOf("\r\n\r\n");
    const mail::MimePart header = mail::parseMime(end < 0 ? part.body : part.body.left(end + 4));
    return header.header("Subject").value_or(QString());
}

MailMessageDetail toDetail(const ImapMessage &message, MailFolder folder, std::optional<qint64> uidValidity)
{
    MailMessageDetail detail;
    detail.uid = message.uid;
    detail.subject = resolvedSubject(message);
    const QList<MailAddress> from = ownAddresses(message, "From", message.from);
    detail.sender = from.isEmpty() ? serviceMessage("未知发件人") : writtenAddress(from.first());
    const QString to = joinAddresses(ownAddresses(message, "To", message.to));
    detail.to = to.isEmpty() ? serviceMessage("未解析到收件人") : to;
    const QString cc = joinAddresses(ownAddresses(message, "Cc", message.cc));
    if (!cc.isEmpty())
        detail.cc = cc;
    const QString bcc = joinAddresses(ownAddresses(message, "Bcc", message.bcc));
    if (!bcc.isEmpty())
        detail.bcc = bcc;
    detail.date = message.date;
    const QString plain = decodedBody(message, QStringLiteral("text/plain")).trimmed();
    const QString htmlPart = decodedBody(message, QStringLiteral("text/html")).trimmed();
    if (!plain.isEmpty())
        detail.text = mail::normalizeReadableText(plain);
    else if (!htmlPart.isEmpty())
        detail.text = mail::extractReadableHtml(htmlPart);
    // The view shows what it can of the body, from its start; the readable
    // text above holds the rest.
    const mail::BoundedHtml shown = mail::boundedHtmlPart(htmlPart);
    const mail::RenderableHtml html = mail::renderHtml(mail::withInlineImages(shown.html, message));
    if (!html.document.isEmpty()) {
        detail.html = html.document;
        detail.htmlCut = shown.cut || html.cut;
    }

    // A small mail (read whole) names its attachments by position,
    // whatever structure the cache also holds for it; a large one by part
    // specifier, also when it was read whole for its many text parts.
    const bool byPosition = message.whole && (!message.size || *message.size <= kWholeFetchLimit);
    const QList<mail::BodyStructurePart> infos =
        byPosition ? QList<mail::BodyStructurePart>() : attachmentContentInfos(message);
    if (!infos.isEmpty()) {
        for (const mail::BodyStructurePart &info : infos) {
            MailAttachment attachment;
            const QString name = mail::structureFileName(info);
            attachment.fileName = name.isEmpty() ? unnamedAttachmentName(info.mediaType, info.messageSubject) : name;
            attachment.size = info.dispositionParams.value(QStringLiteral("size")).toLongLong();
            // A malformed or blank type the server gives as "/".
            attachment.contentType =
                isMediaType(info.mediaType) ? info.mediaType : QStringLiteral("application/octet-stream");
            attachment.fetchId = info.specifier;
            detail.attachments.append(attachment);
        }
    } else if (byPosition) {
        for (const WholeAttachment &entry : wholeMessageAttachments(message)) {
            MailAttachment attachment;
            QString name = entry.part ? entry.part->fileName() : QString();
            if (name.isEmpty() && entry.info)
                name = mail::structureFileName(*entry.info);
            if (name.isEmpty() && entry.part)
                name = unnamedAttachmentName(entry.part->mediaType(), attachedSubject(*entry.part));
            else if (name.isEmpty())
                name = unnamedAttachmentName(entry.info->mediaType, entry.info->messageSubject);
            attachment.fileName = name;
            attachment.size = 0;
            if (entry.part)
                attachment.contentType = entry.part->header("Content-Type").value_or(
                    entry.part->defaultMediaType.isEmpty() ? QStringLiteral("application/octet-stream")
                                                           : entry.part->defaultMediaType);
            else
                attachment.contentType = entry.info->mediaType;
            if (!isMediaType(attachment.contentType.section(u';', 0, 0).trimmed()))
                attachment.contentType = QStringLiteral("application/octet-stream");
            attachment.fetchId = entry.fetchId;
            detail.attachments.append(attachment);
        }
    }
    detail.messageId = headerValue(message, "Message-Id");
    detail.inReplyTo = headerValue(message, "In-Reply-To");
    detail.references = headerValue(message, "References");
    detail.listId = headerValue(message, "List-Id");
    detail.precedence = headerValue(message, "Precedence");
    detail.mailboxUidValidity = uidValidity;
    detail.folder = folder;
    return detail;
}

bool addressListContains(const QList<MailAddress> &addresses, const QString &query)
{
    for (const MailAddress &address : addresses) {
        if (address.address.toLower().contains(query) || address.name.toLower().contains(query))
            return true;
    }
    return false;
}

QString inferRestoreFolder(const ImapMessage &message, const QString &userEmail)
{
    if (message.hasFlag(QStringLiteral("\\Draft")))
        return mailboxPath(MailFolder::drafts);
    const QString own = userEmail.toLower();
    for (const MailAddress &address : message.from) {
        if (address.address.toLower() == own)
            return mailboxPath(MailFolder::sent);
    }
    return kInbox;
}

} // namespace

// ---------------------------------------------------------------------------
// The worker: everything here runs on the service's one pool thread, except
// commandLog(), which only reads under the mutex.

struct IoMailService::Worker {
    using CacheKey = std::tuple<int, qint64, qint64>;

    explicit Worker(MailServerSettings s) : settings(std::move(s))
    {
        pool.setMaxThreadCount(1);
        pool.setExpiryTimeout(-1);
    }

    MailServerSettings settings;
    QThreadPool pool;
    mail::WatchControl watch;
    std::atomic<bool> watching{false};

    mutable QMutex sessionMutex; // guards `session` and `connecting` against other threads
    std::unique_ptr<ImapSession> session;
    // A session being connected, not yet in `session`.
    ImapSession *connecting = nullptr;
    // The operation running now, so that a late cancellation of an earlier
    // one never breaks it off.
    quint64 runningOperation = 0;
    bool abortRequested = false;
    // When the running operation must be over (worker thread only).
    std::optional<std::chrono::steady_clock::time_point> operationDeadline;
    QStringList pastLog;
    std::optional<MailAccessCredentials> connectedCredentials;
    std::map<CacheKey, ImapMessage> cache;
    // The running operation read the contents of a mail of megabytes.
    bool readLargeMail = false;

    // What this connection last learnt of a mailbox's order: the UIDs at
    // sequence numbers, valid while the mailbox's generation, message count
    // and next UID are those it was learnt under; and the sequence numbers
    // whose cached flags are current as of the modification sequence (where
    // the server offers one). It spares listing again what is cached.
    struct Listing {
        std::optional<qint64> uidValidity;
        qint64 exists = -1;
        qint64 uidNext = 0;
        std::optional<quint64> modSeq;
        std::map<qint64, qint64> uidAt;
        std::set<qint64> flagsCurrent;
    };
    std::map<int, Listing> listings;

    static CacheKey key(MailFolder folder, std::optional<qint64> uidValidity, qint64 uid)
    {
        return {int(folder), uidValidity.value_or(-1), uid};
    }

    mail::MailEndpoint endpoint(bool incoming) const
    {
        mail::MailEndpoint e;
        const QString configured = incoming ? settings.imapHost : settings.smtpHost;
        e.host = configured.isEmpty() ? processHost(incoming) : configured;
        e.port = incoming ? 993 : 465;
        e.connectAddress = settings.connectAddress;
        e.connectPort = incoming ? settings.imapConnectPort : settings.smtpConnectPort;
        e.connectTimeout = settings.connectTimeout;
        e.ioTimeout = settings.ioTimeout;
        e.deadline = operationDeadline;
        return e;
    }

    void retire(std::unique_ptr<ImapSession> old)
    {
        if (!old)
            return;
        {
            QMutexLocker lock(&sessionMutex);
            pastLog += old->commandLog();
        }
        old->disconnect();
    }

    ImapSession &ensureConnected(const MailAccessCredentials &credentials)
    {
        // A connection the server or the network ended while it lay idle is
        // not tried: the operation would only fail on it.
        if (session && connectedCredentials && connectedCredentials->isSameAccount(credentials)
            && session->isConnected() && !session->peerClosed())
            return *session;
        closeConnection();
        auto fresh = std::make_unique<ImapSession>();
        {
            QMutexLocker lock(&sessionMutex);
            connecting = fresh.get();
            if (abortRequested)
                fresh->abort();
        }
        try {
            fresh->connect(endpoint(true), credentials.email, credentials.password);
        } catch (...) {
            {
                QMutexLocker lock(&sessionMutex);
                connecting = nullptr;
            }
            retire(std::move(fresh));
            connectedCredentials.reset();
            throw;
        }
        {
            QMutexLocker lock(&sessionMutex);
            connecting = nullptr;
            session = std::move(fresh);
        }
        connectedCredentials = credentials;
        return *session;
    }

    void closeConnection()
    {
        cache.clear();
        listings.clear();
        connectedCredentials.reset();
        std::unique_ptr<ImapSession> old;
        {
            QMutexLocker lock(&sessionMutex);
            old = std::move(session);
        }
        retire(std::move(old));
    }

    // From any thread: breaks off operation `id` if it still runs.
    void abortOperation(quint64 id)
    {
        QMutexLocker lock(&sessionMutex);
        if (id != runningOperation)
            return;
        abortRequested = true;
        if (session)
            session->abort();
        if (connecting)
            connecting->abort();
    }

    // From any thread: breaks off the connection the inbox watch is
    // waiting on.
    void abortWatch()
    {
        QMutexLocker lock(&sessionMutex);
        if (watching && session)
            session->abort();
    }

    void beginOperation(quint64 id, std::optional<std::chrono::steady_clock::time_point> deadline)
    {
        operationDeadline = deadline;
        QMutexLocker lock(&sessionMutex);
        runningOperation = id;
        abortRequested = false;
    }

    // The running operation failed on a silent or broken connection and may
    // start again on a fresh one: it was not broken off on purpose, and its
    // deadline (if any) leaves time for a login and an answer.
    bool roomForAnotherTry()
    {
        {
            QMutexLocker lock(&sessionMutex);
            if (abortRequested)
                return false;
        }
        if (!operationDeadline)
            return true;
        return *operationDeadline - std::chrono::steady_clock::now() >= kRetryRoom;
    }

    void endOperation()
    {
        operationDeadline.reset();
        QMutexLocker lock(&sessionMutex);
        runningOperation = 0;
        abortRequested = false;
    }

    QStringList commandLog() const
    {
        QMutexLocker lock(&sessionMutex);
        QStringList log = pastLog;
        if (session)
            log += session->commandLog();
        return log;
    }

    MailServiceException mapError(std::exception_ptr error)
    {
        try {
            std::rethrow_exception(error);
        } catch (const MailServiceException &e) {
            return e;
        } catch (const mail::MailSocketError &) {
            closeConnection();
            return MailServiceException(serviceMessage("邮箱服务器连接失败，请检查网络后重试。"), true);
        } catch (const mail::MailTimeoutError &) {
            closeConnection();
            return MailServiceException(serviceMessage("邮箱服务器连接失败，请检查网络后重试。"), true);
        } catch (const mail::MailClientError &e) {
            const QString lower = e.message().toLower();
            if (lower.contains(QLatin1String("auth")) || lower.contains(QLatin1String("login"))
                || lower.contains(QLatin1String("password")))
                return MailServiceException(
                    serviceMessage("邮箱登录失败，请确认当前账号已开通邮箱，且邮箱密码与登录密码一致。"));
            if (looksLikeConnectionFailure(e.message())) {
                closeConnection();
                return MailServiceException(serviceMessage("邮箱连接中断，正在重新建立连接。"), true);
            }
            const QString trimmed = e.message().trimmed();
            if (trimmed.isEmpty())
                return loadFailed();
            return MailServiceException(serviceMessage("邮箱服务返回错误：") + trimmed);
        } catch (...) {
            return loadFailed();
        }
    }

    // The folder's mailbox, selected afresh (a listing of the newest mail
    // and every change want the server's present count) or, for reading
    // what the caller already listed, as this connection holds it: the
    // server reports new and expunged mail on the selected mailbox by
    // itself, and its UIDVALIDITY holds while it stays selected.
    ImapSession::Selection selectFolder(ImapSession &s, MailFolder folder, bool afresh)
    {
        if (!afresh) {
            if (std::optional<ImapSession::Selection> kept = s.selected(mailboxPath(folder)))
                return *kept;
        }
        return s.select(mailboxPath(folder));
    }

    void discardStaleMailboxCache(MailFolder folder, std::optional<qint64> uidValidity)
    {
        for (auto it = cache.begin(); it != cache.end();) {
            if (std::get<0>(it->first) == int(folder) && std::get<1>(it->first) != uidValidity.value_or(-1))
                it = cache.erase(it);
            else
                ++it;
        }
    }

    void cacheEnvelopeMessages(MailFolder folder, std::optional<qint64> uidValidity,
                               const std::vector<ImapMessage> &messages)
    {
        for (const ImapMessage &message : messages) {
            const auto [it, added] = cache.try_emplace(key(folder, uidValidity, message.uid), message);
            // A message read before keeps its contents; its flags are news.
            if (!added)
                it->second.flags = message.flags;
        }
    }

    // Where QRESYNC is enabled, the order this connection knew is brought
    // to the mailbox's present one from what changed since its modification
    // sequence: the UIDs that went and the ones that came. The rows it held
    // run without a gap up to the newest mail, so they stay the newest, with
    // their flags current; arrivals are left for the listing to fetch. False
    // (nothing learnt) wherever the answer does not fit what was known.
    bool resyncOrder(ImapSession &s, MailFolder folder, const ImapSession::Selection &selection, Listing &listing)
    {
        const std::optional<qint64> v = selection.uidValidity;
        if (!s.qresyncEnabled() || !selection.highestModSeq || !listing.modSeq || listing.uidValidity != v
            || !v || listing.exists <= 0 || listing.uidNext <= 0 || selection.uidNext < listing.uidNext
            || listing.uidAt.empty() || listing.uidAt.rbegin()->first != listing.exists)
            return false;
        const qint64 lowest = listing.uidAt.begin()->first;
        if (qint64(listing.uidAt.size()) != listing.exists - lowest + 1
            || qint64(listing.flagsCurrent.size()) != qint64(listing.uidAt.size()))
            return false;
        std::vector<qint64> known;
        known.reserve(listing.uidAt.size());
        for (const auto &[seq, uid] : listing.uidAt) {
            if ((!known.empty() && uid <= known.back()) || uid >= listing.uidNext
                || !cache.count(key(folder, v, uid)))
                return false;
            known.push_back(uid);
        }

        ImapSession::FlagChanges changes = s.uidFetchFlagChangesSince(known.front(), *listing.modSeq);
        if (!changes.whole)
            return false;
        // The ranges, sorted and merged where they overlap, so that a UID
        // is gone when the last range starting at or before it reaches it.
        std::vector<std::pair<qint64, qint64>> gone;
        std::sort(changes.vanished.begin(), changes.vanished.end());
        for (const auto &range : changes.vanished) {
            if (!gone.empty() && range.first <= gone.back().second + 1)
                gone.back().second = std::max(gone.back().second, range.second);
            else
                gone.push_back(range);
        }
        const auto vanished = [&](qint64 uid) {
            auto it = std::upper_bound(gone.begin(), gone.end(), std::make_pair(uid, std::numeric_limits<qint64>::max()));
            return it != gone.begin() && std::prev(it)->second >= uid;
        };

        std::vector<qint64> arrived;
        std::vector<const ImapMessage *> flagNews;
        for (const ImapMessage &m : changes.changed) {
            if (m.uid < known.front())
                return false;
            if (m.uid >= listing.uidNext) {
                if (m.uid >= selection.uidNext)
                    return false;
                arrived.push_back(m.uid);
            } else if (std::binary_search(known.begin(), known.end(), m.uid)) {
                flagNews.push_back(&m);
            } else {
                // A message between known rows that was never listed.
                return false;
            }
        }
        std::sort(arrived.begin(), arrived.end());
        arrived.erase(std::unique(arrived.begin(), arrived.end()), arrived.end());

        std::vector<qint64> order;
        order.reserve(known.size() + arrived.size());
        for (qint64 uid : known) {
            if (!vanished(uid))
                order.push_back(uid);
        }
        for (qint64 uid : arrived) {
            if (!vanished(uid))
                order.push_back(uid);
        }
        if (qint64(order.size()) > selection.exists)
            return false;

        for (const ImapMessage *m : flagNews) {
            if (const auto it = cache.find(key(folder, v, m->uid)); it != cache.end())
                it->second.flags = m->flags;
        }
        for (qint64 uid : known) {
            if (vanished(uid))
                cache.erase(key(folder, v, uid));
        }
        Listing next{v, selection.exists, selection.uidNext, selection.highestModSeq, {}, {}};
        qint64 seq = selection.exists - qint64(order.size()) + 1;
        for (qint64 uid : order) {
            next.uidAt[seq] = uid;
            if (cache.count(key(folder, v, uid)))
                next.flagsCurrent.insert(seq);
            ++seq;
        }
        listing = std::move(next);
        return true;
    }

    // The messages at sequence numbers first to last (0: the last one) of
    // the selected mailbox, newest first: from what this connection holds
    // where the mailbox has not changed since, with a flags check (a few
    // bytes a message) where it may have, and the envelopes of only the
    // messages it does not hold.
    std::vector<ImapMessage> listRange(ImapSession &s, MailFolder folder, const ImapSession::Selection &selection,
                                       qint64 first, qint64 last)
    {
        const std::optional<qint64> v = selection.uidValidity;
        const qint64 end = last == 0 ? selection.exists : last;
        Listing &listing = listings[int(folder)];
        bool sameOrder = listing.uidValidity == v && listing.exists == selection.exists
            && selection.uidNext != 0 && listing.uidNext == selection.uidNext;
        if (!sameOrder)
            sameOrder = resyncOrder(s, folder, selection, listing);
        if (!sameOrder)
            listing = Listing{v, selection.exists, selection.uidNext, selection.highestModSeq, {}, {}};
        // Without a modification sequence, flags may have changed unseen.
        // With one, the flags this connection holds are brought up to date
        // by asking for those that changed since it last looked (the
        // client's own \Seen among them), not for every row again.
        if (!selection.highestModSeq || listing.modSeq != selection.highestModSeq) {
            if (selection.highestModSeq && listing.modSeq && !listing.flagsCurrent.empty()) {
                for (const ImapMessage &m : s.fetchFlagsChangedSince(1, 0, *listing.modSeq)) {
                    const auto at = listing.uidAt.find(m.sequence);
                    if (m.uid == 0 || at == listing.uidAt.end() || at->second != m.uid) {
                        listing.flagsCurrent.erase(m.sequence);
                        continue;
                    }
                    if (const auto it = cache.find(key(folder, v, m.uid)); it != cache.end())
                        it->second.flags = m.flags;
                }
            } else {
                listing.flagsCurrent.clear();
            }
            listing.modSeq = selection.highestModSeq;
        }

        qint64 held = 0;
        bool flagsCurrent = bool(selection.highestModSeq);
        for (qint64 seq = first; seq <= end; ++seq) {
            const auto at = listing.uidAt.find(seq);
            if (at != listing.uidAt.end() && cache.count(key(folder, v, at->second))) {
                ++held;
                flagsCurrent = flagsCurrent && listing.flagsCurrent.count(seq);
            }
        }
        const qint64 wanted = end - first + 1;
        // New or expunged mail shifts the rows: the range likely holds mail
        // read before, which only needs its flags.
        const auto anyCached = cache.lower_bound(key(folder, v, 0));
        const bool shifted = !sameOrder && anyCached != cache.end() && std::get<0>(anyCached->first) == int(folder)
            && std::get<1>(anyCached->first) == v.value_or(-1);
        const auto isHeld = [&](qint64 seq) {
            const auto at = listing.uidAt.find(seq);
            return at != listing.uidAt.end() && cache.count(key(folder, v, at->second));
        };
        // Rows this connection holds with current flags need nothing; the
        // others, where they lie in a few runs (the older mail a search
        // reaches past the loaded rows), come with their envelopes alone.
        std::vector<std::pair<qint64, qint64>> unheldRuns;
        if (held > 0 && held < wanted && flagsCurrent) {
            for (qint64 seq = first; seq <= end; ++seq) {
                if (isHeld(seq))
                    continue;
                if (!unheldRuns.empty() && unheldRuns.back().second == seq - 1)
                    unheldRuns.back().second = seq;
                else
                    unheldRuns.emplace_back(seq, seq);
                if (unheldRuns.size() > 8)
                    break;
            }
        }
        std::vector<ImapMessage> messages;
        if (held == wanted && flagsCurrent) {
            messages.reserve(size_t(wanted));
            for (qint64 seq = first; seq <= end; ++seq)
                messages.push_back(envelopeOf(cache.at(key(folder, v, listing.uidAt.at(seq)))));
        } else if (!unheldRuns.empty() && unheldRuns.size() <= 8) {
            for (const auto &[from, to] : unheldRuns) {
                const std::vector<ImapMessage> got = withUids(s.fetchEnvelopes(from, to));
                cacheEnvelopeMessages(folder, v, got);
                for (const ImapMessage &m : got) {
                    if (m.sequence > 0) {
                        listing.uidAt[m.sequence] = m.uid;
                        listing.flagsCurrent.insert(m.sequence);
                    }
                }
            }
            messages.reserve(size_t(wanted));
            for (qint64 seq = first; seq <= end; ++seq) {
                if (isHeld(seq))
                    messages.push_back(envelopeOf(cache.at(key(folder, v, listing.uidAt.at(seq)))));
            }
        } else if (held > 0 || shifted) {
            const QList<ImapMessage> flags = s.fetchFlags(first, last);
            QList<qint64> missing;
            for (const ImapMessage &m : flags) {
                if (m.uid == 0)
                    continue;
                const auto it = cache.find(key(folder, v, m.uid));
                if (it == cache.end())
                    missing.append(m.uid);
                else
                    it->second.flags = m.flags;
            }
            if (!missing.isEmpty())
                cacheEnvelopeMessages(folder, v, withUids(s.uidFetchListing(missing)));
            for (const ImapMessage &m : flags) {
                if (m.uid == 0)
                    continue;
                if (m.sequence > 0) {
                    listing.uidAt[m.sequence] = m.uid;
                    listing.flagsCurrent.insert(m.sequence);
                }
                const auto it = cache.find(key(folder, v, m.uid));
                if (it != cache.end())
                    messages.push_back(envelopeOf(it->second));
            }
        } else {
            messages = withUids(s.fetchEnvelopes(first, last));
            cacheEnvelopeMessages(folder, v, messages);
            for (const ImapMessage &m : messages) {
                if (m.sequence > 0) {
                    listing.uidAt[m.sequence] = m.uid;
                    listing.flagsCurrent.insert(m.sequence);
                }
            }
        }
        mail::mergeSort(messages, newerFirst<ImapMessage>);
        return messages;
    }

    // A listing's row shows the envelope only, however much of the mail
    // this connection has read.
    static ImapMessage envelopeOf(const ImapMessage &message)
    {
        ImapMessage out;
        out.uid = message.uid;
        out.flags = message.flags;
        out.size = message.size;
        out.subject = message.subject;
        out.hasSubject = message.hasSubject;
        out.date = message.date;
        out.from = message.from;
        out.to = message.to;
        out.cc = message.cc;
        out.bcc = message.bcc;
        return out;
    }

    static std::vector<ImapMessage> withUids(QList<ImapMessage> messages)
    {
        std::vector<ImapMessage> out;
        out.reserve(size_t(messages.size()));
        for (ImapMessage &message : messages) {
            if (message.uid != 0)
                out.push_back(std::move(message));
        }
        return out;
    }

    ImapMessage loadMessageEnvelope(ImapSession &s, MailFolder folder, std::optional<qint64> v, qint64 uid)
    {
        if (const auto it = cache.find(key(folder, v, uid)); it != cache.end())
            return it->second;
        for (ImapMessage &message : s.uidFetchEnvelopes({uid})) {
            if (message.uid == uid) {
                cache[key(folder, v, uid)] = message;
                return message;
            }
        }
        throw messageNotFound();
    }

    void loadMessageStructure(ImapSession &s, ImapMessage &message, MailFolder folder, std::optional<qint64> v,
                              qint64 uid)
    {
        if (message.structure)
            return;
        bool found = false;
        for (ImapMessage &fetched : s.uidFetchStructure({uid})) {
            if (fetched.uid != uid)
                continue;
            found = true;
            if (!fetched.structure)
                throw MailServiceException(serviceMessage("无法读取邮件结构，请稍后重试。"));
            message.structure = fetched.structure;
            if (!fetched.flags.isEmpty())
                message.flags = fetched.flags;
            if (fetched.size)
                message.size = fetched.size;
            break;
        }
        if (!found)
            throw messageNotFound();
        cache[key(folder, v, uid)] = message;
    }

    // After a listing, on this thread before any later operation: the
    // structures of its mails that are read part by part, so that the open
    // the user makes next costs one command, not two. Only on the connection
    // and mailbox the listing left; a failure costs nothing but the read.
    void readStructuresAhead(MailFolder folder, std::optional<qint64> v, const std::vector<ImapMessage> &listed)
    {
        QList<qint64> uids;
        qint64 room = kStructureAheadLimit;
        for (const ImapMessage &message : listed) {
            if (!message.size || *message.size <= kWholeFetchLimit || *message.size > room)
                continue;
            const auto it = cache.find(key(folder, v, message.uid));
            if (it == cache.end() || it->second.structure)
                continue;
            room -= *message.size;
            uids.append(message.uid);
        }
        if (uids.isEmpty())
            return;
        pool.start([this, folder, v, uids] {
            const mail::PipeSignalGuard pipe;
            if (!session || !session->isConnected() || session->peerClosed())
                return;
            const std::optional<ImapSession::Selection> selected = session->selected(mailboxPath(folder));
            if (!selected || selected->uidValidity != v)
                return;
            try {
                for (ImapMessage &fetched : session->uidFetchStructure(uids)) {
                    const auto it = cache.find(key(folder, v, fetched.uid));
                    if (it != cache.end() && fetched.structure && !it->second.structure && uids.contains(fetched.uid))
                        it->second.structure = std::move(fetched.structure);
                }
            } catch (...) {
                // The open asks for the structure itself; a connection that
                // broke is given up as after any operation.
                logCurrentFailure(lcMail, QStringLiteral("reading ahead the structures of listed mails"), QtInfoMsg);
                mapError(std::current_exception());
            }
        });
    }

    ImapMessage loadMessageEnvelopeAndStructure(ImapSession &s, MailFolder folder, std::optional<qint64> v,
                                                qint64 uid)
    {
        for (ImapMessage &message : s.uidFetchEnvelopeAndStructure(uid)) {
            if (message.uid != uid)
                continue;
            if (!message.structure)
                throw MailServiceException(serviceMessage("无法读取邮件结构，请稍后重试。"));
            cache[key(folder, v, uid)] = message;
            return message;
        }
        throw messageNotFound();
    }

    // A small message's structure and the whole of it, in one command.
    static void loadStructureAndWhole(ImapSession &s, ImapMessage &message, qint64 uid, bool markAsSeen)
    {
        std::optional<std::pair<ImapMessage, QByteArray>> fetched = s.uidFetchStructureAndWhole(uid, !markAsSeen);
        if (!fetched)
            throw messageNotFound();
        if (!fetched->first.structure)
            throw MailServiceException(serviceMessage("无法读取邮件结构，请稍后重试。"));
        message.structure = std::move(fetched->first.structure);
        if (!fetched->first.flags.isEmpty())
            message.flags = fetched->first.flags;
        if (fetched->first.size)
            message.size = fetched->first.size;
        // The structure stays: it names the attachments the server sees,
        // also where this reading of the message finds fewer.
        message.whole = mail::parseMime(fetched->second);
        message.fetchedParts.clear();
        if (markAsSeen && !message.hasFlag(QStringLiteral("\\Seen")))
            message.flags.append(QStringLiteral("\\Seen"));
    }

    // One section of a message, parsed; the server must still have it.
    static mail::MimePart fetchSection(ImapSession &s, qint64 uid, const QString &section, bool peek)
    {
        const std::optional<QByteArray> raw = s.uidFetchSection(uid, section, peek);
        if (!raw)
            throw messageNotFound();
        return mail::parseMime(*raw);
    }

    // The message's text and images: a small message whole, a large one as
    // its header and its inline text and image parts, all in one command.
    // A large mail that is mostly such parts (thousands of small texts) is
    // read whole instead: it costs at most twice what its parts do, where
    // naming them all would take a command longer than a server accepts.
    // So is one where a header read with its parts (the mail's own, or one
    // of a part read or holding one) names its type twice: the server's
    // structure follows the first field and the MIME library the last, so
    // the server's part numbers do not name the parts this reading sees.
    void loadMessageDetailContents(ImapSession &s, ImapMessage &message, qint64 uid, bool markAsSeen)
    {
        if (!message.size || *message.size <= kWholeFetchLimit) {
            // The structure stays: it names the attachments the server sees,
            // also where this reading of the message finds fewer.
            message.whole = fetchSection(s, uid, QString(), !markAsSeen);
            message.fetchedParts.clear();
        } else {
            QList<const mail::BodyStructurePart *> wanted;
            qint64 wantedBytes = 0;
            qsizetype listLength = 0;
            qsizetype inlineParts = 0;
            // Without recursion: the sender decides how deep parts nest.
            std::vector<const mail::BodyStructurePart *> stack;
            if (message.structure)
                stack.push_back(&*message.structure);
            while (!stack.empty()) {
                const mail::BodyStructurePart *part = stack.back();
                stack.pop_back();
                if (part->isMultipart()) {
                    for (auto child = part->children.crbegin(); child != part->children.crend(); ++child)
                        stack.push_back(&*child);
                    continue;
                }
                const bool inlineType = part->mediaType.startsWith(QLatin1String("text/"))
                    || part->mediaType.startsWith(QLatin1String("image/"));
                if (!inlineType || part->disposition == QLatin1String("attachment"))
                    continue;
                ++inlineParts;
                wantedBytes += part->size;
                listLength += sectionListCost(part->specifier);
                const QString specifier = part->specifier.isEmpty() ? QStringLiteral("1") : part->specifier;
                if (wanted.size() < kInlinePartLimit && !message.fetchedParts.contains(specifier))
                    wanted.append(part);
            }
            const bool tooManyToName = inlineParts > kInlinePartLimit || listLength > kSectionListLimit;
            bool readWhole = tooManyToName && 2 * wantedBytes >= *message.size;
            // The multiparts that hold a part read: one of them that names
            // its type twice is a leaf to the MIME library.
            QStringList holders;
            if (!readWhole) {
                std::set<QString> named;
                qsizetype holdersLength = 0;
                for (const mail::BodyStructurePart *part : wanted) {
                    for (qsizetype dot = part->specifier.indexOf(QLatin1Char('.'));
                         dot > 0 && holdersLength <= kSectionListLimit;
                         dot = part->specifier.indexOf(QLatin1Char('.'), dot + 1)) {
                        const QString holder = part->specifier.left(dot) + QLatin1String(".MIME");
                        if (named.insert(holder).second) {
                            holders.append(holder);
                            holdersLength += sectionListCost(holder);
                        }
                    }
                }
                // Parts nested apart in many deep branches have more holders
                // than one command line can name (a server refuses the line):
                // the mail is read whole, as one too many-parted to name is.
                if (holdersLength > kSectionListLimit) {
                    if (*message.size > kUntrustedWholeLimit)
                        throw MailServiceException(serviceMessage("无法读取邮件结构，请稍后重试。"));
                    readWhole = true;
                }
            }
            if (!readWhole) {
                // Peeking when the caller keeps the mail unread: a part fetch
                // would otherwise mark it read behind the caller's back.
                bool marked = false;
                bool typeTwice = false;
                qsizetype next = 0;
                do {
                    QStringList sections;
                    if (!message.header)
                        sections.append(QStringLiteral("HEADER"));
                    sections += std::exchange(holders, {});
                    QList<const mail::BodyStructurePart *> batch;
                    qsizetype length = 0;
                    while (next < wanted.size() && (batch.isEmpty() || length < kSectionListLimit)) {
                        const mail::BodyStructurePart *part = wanted.at(next++);
                        if (part->specifier.isEmpty()) {
                            sections.append(QStringLiteral("1"));
                        } else {
                            sections.append(part->specifier + QLatin1String(".MIME"));
                            sections.append(part->specifier);
                        }
                        batch.append(part);
                        length += sectionListCost(part->specifier);
                    }
                    if (sections.isEmpty())
                        break;
                    const std::optional<QMap<QString, QByteArray>> got = s.uidFetchSections(uid, sections, !markAsSeen);
                    if (!got)
                        throw messageNotFound();
                    for (auto it = got->cbegin(); it != got->cend(); ++it) {
                        if (it.key() == QLatin1String("HEADER"))
                            message.header = mail::parseMime(it.value());
                        else if (it.key().endsWith(QLatin1String(".MIME")) && !typeTwice)
                            typeTwice = namesItsTypeTwice(mail::parseMime(it.value()));
                    }
                    for (const mail::BodyStructurePart *part : batch) {
                        const QString specifier = part->specifier.isEmpty() ? QStringLiteral("1") : part->specifier;
                        message.fetchedParts.insert(specifier, part->toMimePart(got->value(specifier)));
                    }
                    marked = marked || (markAsSeen && !batch.isEmpty());
                } while (next < wanted.size() && !typeTwice);
                if (typeTwice || (message.header && namesItsTypeTwice(*message.header))) {
                    if (*message.size > kUntrustedWholeLimit)
                        throw MailServiceException(serviceMessage("无法读取邮件结构，请稍后重试。"));
                    readWhole = true;
                } else if (markAsSeen && !marked) {
                    s.uidStoreAddFlags({uid}, ImapSession::seen);
                }
            }
            if (readWhole) {
                message.whole = fetchSection(s, uid, QString(), !markAsSeen);
                message.fetchedParts.clear();
                message.header.reset();
            }
        }
        if (markAsSeen && !message.hasFlag(QStringLiteral("\\Seen")))
            message.flags.append(QStringLiteral("\\Seen"));
    }

    // Keeps what was read of a mail for the next call on this connection;
    // of a large mail only its envelope and structure.
    void remember(MailFolder folder, std::optional<qint64> v, qint64 uid, const ImapMessage &message)
    {
        if (message.size && *message.size > kCachedContentsLimit) {
            readLargeMail = true;
            ImapMessage kept = envelopeOf(message);
            kept.structure = message.structure;
            cache[key(folder, v, uid)] = std::move(kept);
            return;
        }
        cache[key(folder, v, uid)] = message;
    }

    void runWatch(const std::function<void()> &onChange)
    {
        if (!session || !session->isConnected())
            return;
        watching = true;
        session->watch(watch, onChange, settings.idleRenewal, settings.pollInterval);
        watching = false;
    }
};

struct IoMailService::State {
    SerialChain chain;
    bool monitoring = false;
    bool watchStarted = false;
    QFuture<void> watchFuture;
    // Operations queued or running; the watch goes back to the server only
    // once none is left.
    int pending = 0;
    // Tells a scheduled return of the watch that it was overtaken.
    quint64 resumeGeneration = 0;

    bool watchRuns() const { return watchStarted && !watchFuture.isFinished(); }
};

IoMailService::IoMailService(MailServerSettings settings)
    : m_worker(std::make_shared<Worker>(std::move(settings))), m_state(std::make_unique<State>())
{
}

IoMailService::~IoMailService()
{
    m_worker->watch.interrupt();
    m_worker->pool.waitForDone();
    const mail::PipeSignalGuard pipe;
    m_worker->closeConnection();
}

MailInboxChanges &IoMailService::inboxChanges()
{
    return m_changes;
}

QStringList IoMailService::commandLog() const
{
    return m_worker->commandLog();
}

bool IoMailService::isWatching() const
{
    return m_state->watchRuns() && m_worker->watch.waiting();
}

namespace {

MailServiceException withdrawn()
{
    return MailServiceException(serviceMessage("邮箱操作已取消。"));
}

// The user's wait ran out: to them the server did not answer in time.
MailServiceException outOfTime()
{
    return MailServiceException(serviceMessage("邮箱服务器连接失败，请检查网络后重试。"), true);
}

// Why an operation that was given up ended: its caller left, or its time
// ran out.
MailServiceException givenUp(const MailCancellation &cancellation)
{
    return cancellation.isExpired() ? outOfTime() : withdrawn();
}

std::atomic<quint64> operationCounter{0};

} // namespace

template <typename T, typename Body>
QCoro::Task<T> IoMailService::onWorker(Body body, std::shared_ptr<MailCancellation> cancellation)
{
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
    struct Outcome {
        std::optional<Value> value;
        std::exception_ptr error;
    };
    Worker *worker = m_worker.get();
    auto run = [worker, cancellation, body = std::move(body)]() mutable -> Outcome {
        const mail::PipeSignalGuard pipe;
        Outcome outcome;
        const quint64 id = ++operationCounter;
        worker->beginOperation(id, cancellation ? cancellation->deadline() : std::nullopt);
        try {
            if (cancellation) {
                if (cancellation->isCancelled())
                    throw givenUp(*cancellation);
                cancellation->setAbort([worker, id] { worker->abortOperation(id); });
            }
            if constexpr (std::is_void_v<T>) {
                body(*worker);
                outcome.value = true;
            } else {
                outcome.value = body(*worker);
            }
        } catch (...) {
            logCurrentFailure(lcMail, QStringLiteral("mail operation"), QtDebugMsg);
            outcome.error = std::make_exception_ptr(worker->mapError(std::current_exception()));
        }
        if (worker->readLargeMail) {
            // The raw and decoded copies of a mail of megabytes are gone
            // now; what they took goes back to the system, not only to this
            // thread's heap.
            worker->readLargeMail = false;
            releaseFreedMemory();
        }
        if (cancellation) {
            cancellation->setAbort({});
            // Broken off on purpose: the caller left (nothing to retry), or
            // its time ran out.
            if (outcome.error && cancellation->isCancelled())
                outcome.error = std::make_exception_ptr(givenUp(*cancellation));
        }
        worker->endOperation();
        return outcome;
    };
    Outcome outcome = co_await QtConcurrent::run(&worker->pool, std::move(run));
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*outcome.value);
}

QCoro::Task<> IoMailService::pauseWatch()
{
    m_worker->watch.interrupt();
    const QFuture<void> running = m_state->watchFuture;
    // The watch ends once the server answered; a silent server must not
    // hold the operation that waits here, so after a short grace the
    // connection is broken off (the operation then opens a fresh one).
    QTimer grace;
    grace.setSingleShot(true);
    const std::weak_ptr<Worker> worker = m_worker;
    QObject::connect(&grace, &QTimer::timeout, [worker] {
        if (const std::shared_ptr<Worker> w = worker.lock())
            w->abortWatch();
    });
    grace.start(std::chrono::milliseconds(m_worker->settings.watchStopTimeout));
    co_await running;
    m_state->watchStarted = false;
}

// The radar reads mail after mail, each queued behind the last or a moment
// after it: the watch leaves IDLE for the first and goes back only when no
// operation has come for a short while, instead of around every read.
void IoMailService::resumeWatchWhenQuiet()
{
    const quint64 generation = ++m_state->resumeGeneration;
    if (!m_state->monitoring || m_state->pending > 0 || m_state->watchRuns())
        return;
    State *state = m_state.get();
    QTimer::singleShot(m_worker->settings.watchResumeDelay, &m_changes, [this, state, generation] {
        if (state->resumeGeneration != generation || !state->monitoring || state->pending > 0 || state->watchRuns()
            || !state->chain.isIdle())
            return;
        startWatch();
    });
}

void IoMailService::startWatch()
{
    m_worker->watch.arm();
    Worker *worker = m_worker.get();
    MailInboxChanges *changes = &m_changes;
    m_state->watchFuture = QtConcurrent::run(&worker->pool, [worker, changes] {
        const mail::PipeSignalGuard pipe;
        const auto report = [changes] {
            QMetaObject::invokeMethod(changes, [changes] { Q_EMIT changes->changed(); }, Qt::QueuedConnection);
        };
        worker->runWatch(report);
        // A watch that lost its connection says so at once: its owner looks
        // at the inbox now (on a fresh connection, after which the watch
        // comes back) rather than at its next poll.
        if (worker->watch.lostItsConnection()) {
            qCInfo(lcMail) << "the inbox watch lost its connection";
            report();
        }
    });
    m_state->watchStarted = true;
}

template <typename T, typename Body>
QCoro::Task<T> IoMailService::serialize(Body body, std::shared_ptr<MailCancellation> cancellation)
{
    ++m_state->pending;
    auto operation = [this, cancellation, body = std::move(body)]() mutable -> QCoro::Task<T> {
        if (cancellation && cancellation->isCancelled()) {
            --m_state->pending;
            resumeWatchWhenQuiet();
            throw givenUp(*cancellation); // skipped: nothing waits for it
        }
        struct Done {
            State &state;
            ~Done() { --state.pending; }
        };
        std::optional<Done> done;
        done.emplace(Done{*m_state});
        if (m_state->monitoring && m_state->watchRuns())
            co_await pauseWatch();
        using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
        std::optional<Value> value;
        std::exception_ptr error;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await onWorker<void>(std::move(body), cancellation);
                value = true;
            } else {
                value = co_await onWorker<T>(std::move(body), cancellation);
            }
        } catch (...) {
            error = std::current_exception();
        }
        done.reset();
        resumeWatchWhenQuiet();
        if (error)
            std::rethrow_exception(error);
        if constexpr (!std::is_void_v<T>)
            co_return std::move(*value);
    };
    const std::optional<MailCancellation::TimePoint> deadline =
        cancellation ? cancellation->deadline() : std::nullopt;
    if (!deadline)
        return m_state->chain.run(std::move(operation));
    return withinDeadline<T>(m_state->chain.run(std::move(operation)), cancellation, *deadline);
}

// The caller hears at the deadline at the latest, also while the operation
// still waits behind another: it is then broken off, or skipped at its turn.
template <typename T>
QCoro::Task<T> IoMailService::withinDeadline(QCoro::Task<T> queued, std::shared_ptr<MailCancellation> cancellation,
                                             MailCancellation::TimePoint deadline)
{
    AsyncOutcome<T> outcome;
    startDetached([](QCoro::Task<T> task, AsyncOutcome<T> outcome) -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                outcome.setValue();
            } else {
                outcome.setValue(co_await std::move(task));
            }
        } catch (...) {
            outcome.setException(std::current_exception());
        }
    }(std::move(queued), outcome), lcMail, "withinDeadline");
    if (!outcome.isSettled()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        QTimer::singleShot(std::max(left, std::chrono::milliseconds(0)), [outcome, cancellation]() mutable {
            if (outcome.isSettled())
                return;
            cancellation->expire();
            outcome.setException(std::make_exception_ptr(outOfTime()));
        });
    }
    if constexpr (std::is_void_v<T>)
        co_await outcome;
    else
        co_return co_await outcome;
}

// ---------------------------------------------------------------------------
// Folders and search

QCoro::Task<MailFolderSnapshot> IoMailService::fetchFolder(const MailAccessCredentials &credentials,
                                                           MailFolder folder, qint64 page,
                                                           std::optional<qint64> expectedMailboxUidValidity,
                                                           qint64 pageSize,
                                                           std::shared_ptr<MailCancellation> cancellation)
{
    auto body = [credentials, folder, page, expectedMailboxUidValidity, pageSize](Worker &w) {
        ImapSession &s = w.ensureConnected(credentials);
        // Page 1 is the newest mail: the server's count now. A later page
        // continues the listing the caller holds, on the selection it was
        // read from.
        const ImapSession::Selection selection = w.selectFolder(s, folder, page == 1);
        const std::optional<qint64> v = selection.uidValidity;
        verifyMailboxIdentity(v, expectedMailboxUidValidity, folder, page > 1);
        w.discardStaleMailboxCache(folder, v);

        MailFolderSnapshot snapshot;
        snapshot.email = credentials.email;
        snapshot.incomingHost = w.endpoint(true).host;
        snapshot.outgoingHost = w.endpoint(false).host;
        snapshot.folder = folder;
        snapshot.currentPage = page;
        snapshot.pageSize = pageSize;
        snapshot.mailboxUidValidity = v;
        const qint64 n = selection.exists;
        snapshot.total = n;
        if (n > 0) {
            const qint64 c = n - page * pageSize;
            const qint64 start = c >= 0 ? c + 1 : 1;
            const qint64 end = page == 1 ? 0 : n - (page - 1) * pageSize;
            const std::vector<ImapMessage> messages = w.listRange(s, folder, selection, start, end);
            for (const ImapMessage &message : messages)
                snapshot.messages.append(toSummary(message, folder, v));
            w.readStructuresAhead(folder, v, messages);
        }
        snapshot.fetchedAt = QDateTime::currentDateTime();
        return snapshot;
    };
    return serialize<MailFolderSnapshot>(std::move(body), std::move(cancellation));
}

QCoro::Task<QList<MailMessageSummary>> IoMailService::searchFolder(const MailAccessCredentials &credentials,
                                                                   MailFolder folder, const QString &query,
                                                                   MailSearchScope scope)
{
    const QString q = query.trimmed().toLower();
    if (q.isEmpty())
        return []() -> QCoro::Task<QList<MailMessageSummary>> { co_return QList<MailMessageSummary>{}; }();
    auto body = [credentials, folder, q, scope](Worker &w) {
        ImapSession &s = w.ensureConnected(credentials);
        const ImapSession::Selection selection = w.selectFolder(s, folder, true);
        const std::optional<qint64> v = selection.uidValidity;
        w.discardStaleMailboxCache(folder, v);
        if (selection.exists == 0)
            return QList<MailMessageSummary>{};
        // Every envelope, but only those this connection does not hold yet
        // come over the wire.
        const std::vector<ImapMessage> messages = w.listRange(s, folder, selection, 1, 0);
        std::vector<MailMessageSummary> found;
        for (const ImapMessage &message : messages) {
            const bool subject = message.subject.toLower().contains(q);
            const bool from = addressListContains(message.from, q);
            const bool to = addressListContains(message.to, q) || addressListContains(message.cc, q);
            bool matches = false;
            switch (scope) {
            case MailSearchScope::subject: matches = subject; break;
            case MailSearchScope::from: matches = from; break;
            case MailSearchScope::to: matches = to; break;
            case MailSearchScope::allText: {
                matches = subject || from || to;
                if (!matches) {
                    const auto it = w.cache.find(Worker::key(folder, v, message.uid));
                    matches = it != w.cache.end()
                        && decodedBody(it->second, QStringLiteral("text/plain")).toLower().contains(q);
                }
                break;
            }
            }
            if (matches)
                found.push_back(toSummary(message, folder, v));
        }
        mail::mergeSort(found, newerFirst<MailMessageSummary>);
        return QList<MailMessageSummary>(found.begin(), found.end());
    };
    return serialize<QList<MailMessageSummary>>(std::move(body));
}

// ---------------------------------------------------------------------------
// Reading

QCoro::Task<MailMessageDetail> IoMailService::readMessage(const MailAccessCredentials &credentials,
                                                          std::optional<qint64> expectedMailboxUidValidity,
                                                          MailFolder folder, qint64 uid, bool markAsSeen,
                                                          std::shared_ptr<MailCancellation> cancellation)
{
    auto attempt = [credentials, expectedMailboxUidValidity, folder, uid, markAsSeen](Worker &w) {
        ImapSession &s = w.ensureConnected(credentials);
        const std::optional<qint64> v = w.selectFolder(s, folder, false).uidValidity;
        verifyMailboxIdentity(v, expectedMailboxUidValidity, folder, true);
        w.discardStaleMailboxCache(folder, v);
        ImapMessage message;
        if (const auto it = w.cache.find(Worker::key(folder, v, uid)); it != w.cache.end()) {
            message = it->second;
        } else {
            // Envelope, size and structure in one go.
            message = w.loadMessageEnvelopeAndStructure(s, folder, v, uid);
        }
        const bool contentsCached = message.whole || (message.header && message.structure);
        if (!contentsCached && !message.structure && message.size && *message.size <= kWholeFetchLimit) {
            // Listed before, and small: structure and body in one command.
            w.loadStructureAndWhole(s, message, uid, markAsSeen);
        } else if (!contentsCached) {
            w.loadMessageStructure(s, message, folder, v, uid);
            w.loadMessageDetailContents(s, message, uid, markAsSeen);
        } else if (markAsSeen && !message.hasFlag(QStringLiteral("\\Seen"))) {
            s.uidStoreAddFlags({uid}, ImapSession::seen);
            message.flags.append(QStringLiteral("\\Seen"));
        }
        MailMessageDetail detail = toDetail(message, folder, v);
        w.remember(folder, v, uid, message);
        return detail;
    };
    // A connection that went silent under the open is given up, and the
    // open tried once more on a fresh one while its time allows: the user
    // waits for the mail, not for one dead connection.
    auto body = [attempt](Worker &w) {
        const QString retrying = QStringLiteral("opening a mail, tried again on a fresh connection");
        try {
            return attempt(w);
        } catch (const mail::MailSocketError &) {
            if (!w.roomForAnotherTry())
                throw;
            logCurrentFailure(lcMail, retrying, QtInfoMsg);
        } catch (const mail::MailTimeoutError &) {
            if (!w.roomForAnotherTry())
                throw;
            logCurrentFailure(lcMail, retrying, QtInfoMsg);
        }
        w.closeConnection();
        return attempt(w);
    };
    return serialize<MailMessageDetail>(std::move(body), std::move(cancellation));
}

QCoro::Task<QByteArray> IoMailService::downloadAttachment(const MailAccessCredentials &credentials,
                                                          std::optional<qint64> expectedMailboxUidValidity,
                                                          MailFolder folder, const QString &partFetchId, qint64 uid,
                                                          std::shared_ptr<MailCancellation> cancellation)
{
    auto body = [credentials, expectedMailboxUidValidity, folder, partFetchId, uid](Worker &w) -> QByteArray {
        const MailServiceException badId(serviceMessage("附件参数错误。"));
        const MailServiceException noAttachment(serviceMessage("未找到该附件。"));
        if (partFetchId.trimmed().isEmpty())
            throw badId;
        ImapSession &s = w.ensureConnected(credentials);
        const std::optional<qint64> v = w.selectFolder(s, folder, false).uidValidity;
        verifyMailboxIdentity(v, expectedMailboxUidValidity, folder, true);
        w.discardStaleMailboxCache(folder, v);
        ImapMessage message = w.loadMessageEnvelope(s, folder, v, uid);
        w.loadMessageStructure(s, message, folder, v, uid);

        // A mail read whole lists its attachments by position in its part
        // list, a larger one by part specifier; the id is read the same way
        // readMessage gave it out, whatever the cache holds now.
        const bool readWhole = !message.size || *message.size <= kWholeFetchLimit;
        const QList<mail::BodyStructurePart> infos = attachmentContentInfos(message);
        if (!readWhole && !infos.isEmpty()) {
            const auto info = std::find_if(infos.cbegin(), infos.cend(), [&](const mail::BodyStructurePart &i) {
                return i.specifier == partFetchId;
            });
            if (info == infos.cend())
                throw noAttachment;
            auto part = message.fetchedParts.constFind(partFetchId);
            if (part == message.fetchedParts.cend()) {
                // A part the server no longer gives cannot be opened.
                const std::optional<QByteArray> bytes = s.uidFetchSection(uid, partFetchId, false);
                if (!bytes)
                    throw noAttachment;
                part = message.fetchedParts.insert(partFetchId, info->toMimePart(*bytes));
            }
            const QByteArray decoded = part->decodedBytes();
            w.remember(folder, v, uid, message);
            return decoded;
        }
        bool ok = false;
        const qint64 index = partFetchId.trimmed().toLongLong(&ok);
        if (!ok || index < 0 || partFetchId.trimmed().startsWith(QLatin1Char('+')))
            throw badId;
        if (!readWhole)
            throw noAttachment;
        if (!message.whole) {
            message.whole = Worker::fetchSection(s, uid, QString(), false);
            w.cache[Worker::key(folder, v, uid)] = message;
        }
        const QList<WholeAttachment> listed = wholeMessageAttachments(message);
        const QString id = QString::number(index);
        const auto entry = std::find_if(listed.cbegin(), listed.cend(),
                                        [&](const WholeAttachment &e) { return e.fetchId == id; });
        if (entry == listed.cend())
            throw noAttachment;
        if (entry->part)
            return entry->part->decodedBytes();
        // Only the server's structure knows this part: the server reads it.
        const std::optional<QByteArray> bytes = s.uidFetchSection(uid, entry->info->specifier, false);
        if (!bytes || (bytes->isEmpty() && entry->info->size > 0))
            throw noAttachment;
        return entry->info->toMimePart(*bytes).decodedBytes();
    };
    return serialize<QByteArray>(std::move(body), std::move(cancellation));
}

// ---------------------------------------------------------------------------
// Changes

QCoro::Task<> IoMailService::markMessagesSeen(const MailAccessCredentials &credentials,
                                              std::optional<qint64> expectedMailboxUidValidity, MailFolder folder,
                                              const QList<qint64> &uids)
{
    auto body = [credentials, expectedMailboxUidValidity, folder, uids](Worker &w) {
        if (uids.isEmpty())
            return;
        ImapSession &s = w.ensureConnected(credentials);
        const std::optional<qint64> v = s.select(mailboxPath(folder)).uidValidity;
        verifyMailboxIdentity(v, expectedMailboxUidValidity, folder, true);
        s.uidStoreAddFlags(uids, ImapSession::seen);
        for (qint64 uid : uids) {
            const auto it = w.cache.find(Worker::key(folder, v, uid));
            if (it != w.cache.end() && !it->second.hasFlag(QStringLiteral("\\Seen")))
                it->second.flags.append(QStringLiteral("\\Seen"));
        }
    };
    return serialize<void>(std::move(body));
}

QCoro::Task<> IoMailService::deleteMessages(const MailAccessCredentials &credentials,
                                            std::optional<qint64> expectedMailboxUidValidity, MailFolder folder,
                                            const QList<qint64> &uids)
{
    if (uids.isEmpty())
        return []() -> QCoro::Task<> { co_return; }();
    auto body = [credentials, expectedMailboxUidValidity, folder, uids](Worker &w) {
        ImapSession &s = w.ensureConnected(credentials);
        const std::optional<qint64> v = s.select(mailboxPath(folder)).uidValidity;
        verifyMailboxIdentity(v, expectedMailboxUidValidity, folder, true);
        if (folder == MailFolder::trash) {
            // Nothing lists the trash's deleted mail apart; it stays flagged.
            s.uidStoreAddFlags(uids, ImapSession::deleted);
        } else if (s.hasCapability("MOVE")) {
            s.uidMove(uids, mailboxPath(MailFolder::trash));
        } else {
            // Copy first: a failed copy must leave the mail where it was.
            s.uidCopy(uids, mailboxPath(MailFolder::trash));
            s.uidStoreAddFlags(uids, ImapSession::deleted);
            if (s.hasCapability("UIDPLUS"))
                s.uidExpunge(uids);
            else
                s.expunge();
        }
        for (qint64 uid : uids)
            w.cache.erase(Worker::key(folder, v, uid));
    };
    return serialize<void>(std::move(body));
}

QCoro::Task<> IoMailService::restoreMessages(const MailAccessCredentials &credentials,
                                             std::optional<qint64> expectedMailboxUidValidity,
                                             const QList<qint64> &uids, const QString &userEmail)
{
    if (uids.isEmpty())
        return []() -> QCoro::Task<> { co_return; }();
    auto body = [credentials, expectedMailboxUidValidity, uids, userEmail](Worker &w) {
        ImapSession &s = w.ensureConnected(credentials);
        const std::optional<qint64> v = s.select(mailboxPath(MailFolder::trash)).uidValidity;
        verifyMailboxIdentity(v, expectedMailboxUidValidity, MailFolder::trash, true);
        const QList<ImapMessage> fetched = s.uidFetchEnvelopes(uids);
        QStringList order;
        QMap<QString, QList<qint64>> groups;
        auto add = [&](const QString &path, qint64 uid) {
            if (!groups.contains(path))
                order.append(path);
            groups[path].append(uid);
        };
        QList<qint64> seen;
        for (const ImapMessage &message : fetched) {
            if (message.uid == 0 || !uids.contains(message.uid) || seen.contains(message.uid))
                continue;
            seen.append(message.uid);
            add(inferRestoreFolder(message, userEmail), message.uid);
        }
        for (qint64 uid : uids) {
            if (!seen.contains(uid))
                add(kInbox, uid);
        }
        for (const QString &path : order)
            s.uidCopy(groups.value(path), path);
        s.uidStoreAddFlags(uids, ImapSession::deleted);
        try {
            s.uidExpunge(uids);
        } catch (const mail::MailClientError &) {
            s.expunge();
        }
        for (qint64 uid : uids)
            w.cache.erase(Worker::key(MailFolder::trash, v, uid));
    };
    return serialize<void>(std::move(body));
}

namespace {

mail::OutgoingMail outgoingMail(const MailComposeData &compose, const MailAccessCredentials &credentials,
                                bool withHtml)
{
    mail::OutgoingMail mail;
    mail.from = credentials.email;
    mail.to = compose.to;
    mail.cc = compose.cc.value_or(QString());
    mail.bcc = compose.bcc.value_or(QString());
    mail.subject = compose.subject;
    mail.text = compose.text;
    if (withHtml)
        mail.html = compose.html;
    for (const MailComposeAttachment &attachment : compose.attachments)
        mail.attachments.append({attachment.fileName, attachment.bytes});
    if (compose.inReplyTo)
        mail.extraHeaders.append({"In-Reply-To", *compose.inReplyTo});
    if (compose.references)
        mail.extraHeaders.append({"References", *compose.references});
    mail.date = QDateTime::currentDateTime();
    const qsizetype at = credentials.email.lastIndexOf(QLatin1Char('@'));
    const QString host = at >= 0 ? credentials.email.mid(at + 1) : zuviMailDomain();
    mail.messageId = QLatin1Char('<') + QUuid::createUuid().toString(QUuid::WithoutBraces) + QLatin1Char('@') + host
        + QLatin1Char('>');
    return mail;
}

} // namespace

QCoro::Task<std::optional<MailDraftIdentity>> IoMailService::saveDraft(
    const MailComposeData &compose, const MailAccessCredentials &credentials, std::optional<qint64> existingDraftUid,
    std::optional<qint64> existingDraftUidValidity)
{
    auto body = [compose, credentials, existingDraftUid, existingDraftUidValidity](Worker &w) {
        ImapSession &s = w.ensureConnected(credentials);
        const std::optional<qint64> v = s.select(mailboxPath(MailFolder::drafts)).uidValidity;
        w.discardStaleMailboxCache(MailFolder::drafts, v);
        bool savedAsNew = false;
        if (existingDraftUid) {
            if (!existingDraftUidValidity || !v)
                throw MailServiceException(serviceMessage("草稿箱身份不可用，请刷新草稿箱后重试。"));
            // The drafts mailbox was made anew: the old UID may name another
            // mail now, so nothing is removed, but the text is kept.
            savedAsNew = *existingDraftUidValidity != *v;
        }
        // The new draft goes in before the old one goes out, so a failed save
        // never loses the draft the user had.
        const auto appended = s.append(mailboxPath(MailFolder::drafts), ImapSession::draft | ImapSession::seen,
                                       mail::buildMessage(outgoingMail(compose, credentials, false), true));
        if (existingDraftUid && !savedAsNew) {
            try {
                s.uidStoreAddFlags({*existingDraftUid}, ImapSession::deleted);
                if (s.hasCapability("UIDPLUS"))
                    s.uidExpunge({*existingDraftUid});
                else
                    s.expunge();
                w.cache.erase(Worker::key(MailFolder::drafts, v, *existingDraftUid));
            } catch (const mail::MailSocketError &) {
                w.closeConnection();
            } catch (const std::exception &) {
                // The new draft is saved; the stale one is only clutter.
            }
        }
        if (!appended)
            return std::optional<MailDraftIdentity>();
        return std::optional<MailDraftIdentity>(MailDraftIdentity{appended->second, appended->first, savedAsNew});
    };
    return serialize<std::optional<MailDraftIdentity>>(std::move(body));
}

QCoro::Task<MailSendOutcome> IoMailService::sendEmail(const MailComposeData &compose,
                                                      const MailAccessCredentials &credentials)
{
    auto body = [compose, credentials](Worker &w) {
        w.ensureConnected(credentials);
        const mail::OutgoingMail mail = outgoingMail(compose, credentials, true);
        QStringList recipients = mail::addressesIn(mail.to);
        recipients += mail::addressesIn(mail.cc);
        recipients += mail::addressesIn(mail.bcc);
        mail::submitSmtp(w.endpoint(false), credentials.email, credentials.password, zuviMailDomain(),
                         credentials.email, recipients, mail::buildMessage(mail, false));
        // Delivered: from here on nothing may report the send as failed.
        MailSendOutcome outcome;
        try {
            ImapSession &s = w.ensureConnected(credentials);
            s.append(mailboxPath(MailFolder::sent), ImapSession::seen, mail::buildMessage(mail, true));
            outcome.sentCopyStored = true;
        } catch (const mail::MailSocketError &) {
            w.closeConnection();
        } catch (const mail::MailTimeoutError &) {
            w.closeConnection();
        } catch (const std::exception &) {
        }
        return outcome;
    };
    return serialize<MailSendOutcome>(std::move(body));
}

// ---------------------------------------------------------------------------
// Inbox watch and closing

QCoro::Task<> IoMailService::startInboxMonitoring(const MailAccessCredentials &credentials)
{
    m_state->monitoring = true;
    auto operation = [this, credentials]() -> QCoro::Task<> {
        if (m_state->watchRuns())
            co_await pauseWatch();
        std::exception_ptr error;
        try {
            co_await onWorker<void>([credentials](Worker &w) {
                ImapSession &s = w.ensureConnected(credentials);
                s.select(kInbox);
            });
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            m_state->monitoring = false;
            std::rethrow_exception(error);
        }
        if (m_state->monitoring)
            startWatch();
    };
    return m_state->chain.run(std::move(operation));
}

QCoro::Task<> IoMailService::stopInboxMonitoring()
{
    m_state->monitoring = false;
    auto operation = [this]() -> QCoro::Task<> {
        if (m_state->watchRuns())
            co_await pauseWatch();
    };
    return m_state->chain.run(std::move(operation));
}

QCoro::Task<> IoMailService::close()
{
    m_state->monitoring = false;
    auto operation = [this]() -> QCoro::Task<> {
        if (m_state->watchRuns())
            co_await pauseWatch();
        try {
            co_await onWorker<void>([](Worker &w) { w.closeConnection(); });
        } catch (...) {
            // A connection that fails to close is gone all the same.
            logCurrentFailure(lcMail, QStringLiteral("closing the mail connection"), QtInfoMsg);
        }
    };
    return m_state->chain.run(std::move(operation));
}

// ---------------------------------------------------------------------------
// Factories

std::shared_ptr<MailService> createPlatformMailService()
{
    return std::make_shared<IoMailService>();
}

std::shared_ptr<MailService> createMailService()
{
    return createPlatformMailService();
}

} // namespace velmira

// The IMAP and SMTP client's calls into libetpan and OpenSSL, part of the
// mail bridge (mail/services/mail_bridge.cpp).
#include "mail/services/mail_libraries.h"

#include <QSslCertificate>
#include <QSslConfiguration>

#include <libetpan/libetpan.h>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace velmira::mail {

// The bridge's side of the IMAP and SMTP client.
class EtpanMailProtocol final : public MailProtocol {
public:
    // Keeps the pointer, not a copy, so the object behind it must outlive this one. It has to be
    // set before any server answer is converted, because decoding() dereferences it.
    void setHeaderDecoding(const MailHeaderDecoding *decoding) override { m_decoding = decoding; }
    const MailHeaderDecoding &decoding() const { return *m_decoding; }
    std::unique_ptr<ImapConnection> newImapConnection() const override;
    // Called by WatchControl::interrupt() on the stopping thread, with the control's mutex held.
    // The void pointer is the mailstream that the watch stored in m_idleStream, so the cast
    // restores its real type.
    void interruptIdle(void *idleStream) const override
    {
        mailstream_interrupt_idle(static_cast<mailstream *>(idleStream));
    }
    void submitSmtp(const MailEndpoint &endpoint, const QString &login, const QString &password,
                    const QString &clientDomain, const QString &from, const QStringList &recipients,
                    const QByteArray &message) const override;

private:
    const MailHeaderDecoding *m_decoding = nullptr;
};

namespace {

// One instance for the process, built on first use; C++ makes the initialization of a local static
// thread-safe. The free functions below reach the header decoding through it, without having it
// passed along.
EtpanMailProtocol &protocol()
{
    static EtpanMailProtocol instance;
    return instance;
}

const MailHeaderDecoding &decoding()
{
    return protocol().decoding();
}

// ---------------------------------------------------------------------------
// Connecting

// How long a step may wait: its own limit, or less when the operation's
// deadline comes first (at least a moment, so that the step fails as a
// time-out rather than not at all).
std::chrono::milliseconds stepTimeout(std::chrono::seconds limit,
                                      const std::optional<std::chrono::steady_clock::time_point> &deadline)
{
    // With a limit of 20 seconds and 5 left until the deadline the result is 5000 ms; with 60 left
    // it is 20000 ms. Past the deadline `left` is negative and the result is 1 ms. A negative
    // value must not get through, since poll() would take it as a wait without end.
    std::chrono::milliseconds timeout = limit;
    if (deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        timeout = std::max(std::chrono::milliseconds(1), std::min(timeout, left));
    }
    return timeout;
}

// Tries the resolved addresses in turn and returns the first socket that connects; the caller then
// owns it. An address that cannot be used is closed and skipped, so a host with an unreachable
// IPv6 address can still be reached over IPv4.
int connectTcp(const QString &address, quint16 port, std::chrono::milliseconds timeout)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const QByteArray host = address.toUtf8();
    const QByteArray service = QByteArray::number(port);
    if (getaddrinfo(host.constData(), service.constData(), &hints, &found) != 0 || !found)
        throw MailSocketError("could not resolve the mail server's address");
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, &freeaddrinfo);
    bool timedOut = false;
    for (addrinfo *ai = found; ai; ai = ai->ai_next) {
        // SOCK_CLOEXEC keeps the socket from being inherited by programs this process starts; an
        // inherited copy would hold the connection open after it was closed here.
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0)
            continue;
        const int flags = fcntl(fd, F_GETFL, 0);
        // Non-blocking during the attempt, so that connect() returns with EINPROGRESS and poll()
        // can bound the wait. A blocking connect() would wait as long as the system sees fit.
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc < 0 && errno == EINPROGRESS) {
            pollfd pfd{fd, POLLOUT, 0};
            rc = ::poll(&pfd, 1, int(timeout.count()));
            if (rc == 0) {
                timedOut = true;
                ::close(fd);
                continue;
            }
            // The end of the poll means that the attempt is over, not that it worked: a refused
            // connection wakes it too. SO_ERROR holds the real outcome, and 0 there is success.
            int error = 0;
            socklen_t len = sizeof error;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
            rc = (rc > 0 && error == 0) ? 0 : -1;
        }
        if (rc == 0) {
            // Restores the mode the socket was made with, so the TLS layer receives a blocking
            // one.
            fcntl(fd, F_SETFL, flags);
            // A network that went away under a quiet connection (an inbox
            // watch waits minutes for news) is noticed within a minute,
            // not at the next command.
            const int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#ifdef TCP_KEEPIDLE
            // After 30 quiet seconds a probe goes out, then one every 10 seconds, and three
            // without an answer end the connection: 30 + 3 * 10 = 60 seconds.
            const int idle = 30;
            const int interval = 10;
            const int probes = 3;
            setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
            setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
            setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#endif
            return fd;
        }
        ::close(fd);
    }
    // One address that timed out is enough to report a time-out, even when others were refused
    // outright. The caller can then tell a silent network from a server that turned it away.
    if (timedOut)
        throw MailTimeoutError("connecting to the mail server timed out");
    throw MailSocketError("could not reach the mail server");
}

// Checks the server's chain against the system trust store plus the trust
// anchors added to the process's default TLS configuration, and the host
// name. Empty when it is trusted, else the reason; without OpenSSL nothing
// is trusted.
QString verifyServerChain(const QList<QByteArray> &derChain, const QString &host)
{
    if (derChain.isEmpty())
        return QStringLiteral("no certificate");
    // d2i_X509 advances the pointer it is given, hence the local variable. The result is null for
    // bytes that do not parse; otherwise the caller owns the certificate.
    auto readDer = [](const QByteArray &der) {
        const auto *data = reinterpret_cast<const unsigned char *>(der.constData());
        return d2i_X509(nullptr, &data, long(der.size()));
    };
    X509_STORE *store = X509_STORE_new();
    // The system store is read lazily by hash, certificate by certificate.
    X509_STORE_set_default_paths(store);
    for (const QSslCertificate &anchor : QSslConfiguration::defaultConfiguration().caCertificates()) {
        if (X509 *x = readDer(anchor.toDer())) {
            // The store takes a reference of its own, so the one from readDer is released right
            // after.
            X509_STORE_add_cert(store, x);
            X509_free(x);
        }
    }
    // TLS servers send their own certificate first and the ones that lead to an anchor after it,
    // so index 0 is the one checked against the host name.
    X509 *leaf = readDer(derChain.first());
    STACK_OF(X509) *intermediates = sk_X509_new_null();
    // These certificates serve as material for building a path and are handed over as untrusted
    // ones. A root sent by the server therefore gains no trust by being sent. An unreadable one is
    // skipped, and verification fails if the path needed it.
    for (qsizetype i = 1; i < derChain.size(); ++i) {
        if (X509 *x = readDer(derChain[i]))
            sk_X509_push(intermediates, x);
    }
    // The text set in advance stands for each way the check might not take place: an unreadable
    // leaf, a failed allocation, a failed initialization. Since a non-empty result means refusal,
    // such a case refuses the server. The text is cleared in one place, after a successful
    // verification.
    QString error = QStringLiteral("unreadable certificate");
    X509_STORE_CTX *context = X509_STORE_CTX_new();
    if (leaf && context && intermediates
        && X509_STORE_CTX_init(context, store, leaf, intermediates) == 1) {
        X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(context);
        const QByteArray name = host.toUtf8();
        // Makes the host name part of the verification itself, so that a valid chain issued for
        // another name fails as well. The purpose set next demands a certificate usable by a TLS
        // server.
        X509_VERIFY_PARAM_set1_host(param, name.constData(), size_t(name.size()));
        X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
        if (X509_verify_cert(context) == 1)
            error.clear();
        else
            error = QString::fromUtf8(X509_verify_cert_error_string(X509_STORE_CTX_get_error(context)));
    }
    // The context goes first, because it refers to the store, the leaf and the intermediates
    // without owning them. These functions accept null, so one sequence serves every outcome
    // above.
    X509_STORE_CTX_free(context);
    sk_X509_pop_free(intermediates, X509_free);
    X509_free(leaf);
    X509_STORE_free(store);
    return error;
}

// Called by the TLS layer while it sets up the connection. Naming the host in the handshake lets a
// server that holds several certificates choose the matching one. `data` points into openTls()'s
// serverName buffer, which lives until the handshake is over.
void setServerName(struct mailstream_ssl_context *context, void *data)
{
    mailstream_ssl_set_server_name(context, static_cast<char *>(data));
}

// Opens TLS on a connected socket and refuses a chain that the trust store
// and the host name do not accept, before any byte of the protocol is sent.
// `onSocket` learns the socket while the handshake runs (and -1 after), so
// that another thread can break the handshake off.
mailstream *openTls(const MailEndpoint &endpoint, const std::function<void(int)> &onSocket = {})
{
    const QString address = endpoint.connectAddress.isEmpty() ? endpoint.host : endpoint.connectAddress;
    const quint16 port = endpoint.connectPort ? endpoint.connectPort : endpoint.port;
    const int fd = connectTcp(address, port, stepTimeout(endpoint.connectTimeout, endpoint.deadline));
    QByteArray serverName = endpoint.host.toUtf8();
    if (onSocket)
        onSocket(fd);
    // The handshake's limit is in whole seconds.
    const auto handshake = stepTimeout(endpoint.connectTimeout, endpoint.deadline);
    // Rounds up, so that a short remainder does not become 0: 1 ms gives (1 + 999) / 1000 = 1
    // second, and 2500 ms gives 3.
    const time_t handshakeSeconds = time_t((handshake.count() + 999) / 1000);
    mailstream *stream = mailstream_ssl_open_with_callback_timeout(fd, handshakeSeconds, setServerName,
                                                                           serverName.data());
    // The socket is withdrawn before the failure branch closes it. Otherwise an abort() could shut
    // down an unrelated socket that had been given the same number.
    if (onSocket)
        onSocket(-1);
    if (!stream) {
        ::close(fd);
        // The library reports a failed handshake with a null stream and no reason, so the clock
        // decides whether the operation's deadline was the cause.
        if (endpoint.deadline && std::chrono::steady_clock::now() >= *endpoint.deadline)
            throw MailTimeoutError("the TLS handshake with the mail server timed out");
        throw MailSocketError("the TLS handshake with the mail server failed");
    }
    QList<QByteArray> chain;
    // The DER bytes are copied with their stated length, as they may contain zero bytes, and
    // before the library's array is freed. If the library gives no chain the list stays empty, and
    // verifyServerChain() refuses that.
    if (carray *certificates = mailstream_get_certificate_chain(stream)) {
        for (unsigned i = 0; i < carray_count(certificates); ++i) {
            const auto *der = static_cast<MMAPString *>(carray_get(certificates, i));
            chain.append(QByteArray(der->str, qsizetype(der->len)));
        }
        mailstream_certificate_chain_free(certificates);
    }
    const QString error = verifyServerChain(chain, endpoint.host);
    if (!error.isEmpty()) {
        // Closing the stream closes the socket below it too, so there is no separate close of fd
        // here as there is when no stream was made.
        mailstream_close(stream);
        throw MailSocketError(("the mail server's certificate is not trusted: " + error).toStdString());
    }
    // The connection limit has served its purpose; from here on a single read or write may wait
    // for ioTimeout.
    mailstream_low_set_timeout(mailstream_get_low(stream), endpoint.ioTimeout.count());
    return stream;
}

// ---------------------------------------------------------------------------
// Structures

QString text(const char *value)
{
    return value ? QString::fromUtf8(value) : QString();
}

// Used for the command log and for error texts. The set that goes to the server is built on its
// own by uidSet(), from the same list in the same order.
QString uidSetText(const QList<qint64> &uids)
{
    QStringList parts;
    for (qint64 uid : uids)
        parts.append(QString::number(uid));
    return parts.join(QLatin1Char(','));
}

// Frees a set together with its items, also when a failed command leaves the method by an
// exception. The fetch and store calls borrow the set, so it stays with the SetPtr.
struct SetDeleter {
    void operator()(mailimap_set *set) const { mailimap_set_free(set); }
};
using SetPtr = std::unique_ptr<mailimap_set, SetDeleter>;

// One item per UID, in the order given and with duplicates kept. IMAP UIDs are 32-bit numbers,
// which is why the narrowing is acceptable for values that came from a server.
SetPtr uidSet(const QList<qint64> &uids)
{
    SetPtr set(mailimap_set_new_empty());
    for (qint64 uid : uids)
        mailimap_set_add_single(set.get(), uint32_t(uid));
    return set;
}

// Runs of consecutive UIDs as ranges, in ascending order ("3:9,12"): a
// listing's set stays short however many rows it names.
std::vector<std::pair<qint64, qint64>> uidRuns(QList<qint64> uids)
{
    // Sorting brings neighbours together. A UID equal to the end of the last run is a duplicate
    // and changes nothing; one higher extends the run. The list 12, 3, 4, 4, 5 becomes (3,5) and
    // (12,12).
    std::sort(uids.begin(), uids.end());
    std::vector<std::pair<qint64, qint64>> runs;
    for (qint64 uid : uids) {
        if (!runs.empty() && (uid == runs.back().second || uid == runs.back().second + 1))
            runs.back().second = uid;
        else
            runs.emplace_back(uid, uid);
    }
    return runs;
}

SetPtr uidRangeSet(const QList<qint64> &uids)
{
    SetPtr set(mailimap_set_new_empty());
    for (const auto &[first, last] : uidRuns(uids))
        mailimap_set_add_interval(set.get(), uint32_t(first), uint32_t(last));
    return set;
}

// Writes the runs that uidRangeSet() sends, for the log: the list 3, 4, 5, 12 reads "3:5,12".
QString uidRangeText(const QList<qint64> &uids)
{
    QStringList parts;
    for (const auto &[first, last] : uidRuns(uids))
        parts.append(first == last ? QString::number(first) : QStringLiteral("%1:%2").arg(first).arg(last));
    return parts.join(QLatin1Char(','));
}

// Returns a list and not a map, so the server's order and repeated names reach
// decodeHeaderParams(), which makes the final map. Names are lower-cased because MIME parameter
// names ignore case. A missing value becomes an empty one.
QList<QPair<QString, QString>> rawParams(const mailimap_body_fld_param *param)
{
    QList<QPair<QString, QString>> out;
    if (!param || !param->pa_list)
        return out;
    for (clistiter *it = clist_begin(param->pa_list); it; it = clist_next(it)) {
        const auto *p = static_cast<mailimap_single_body_fld_param *>(clist_content(it));
        // Values may come as the raw 8-bit bytes of an older mailer.
        out.append({text(p->pa_name).toLower(), decoding().decodeCharset(QByteArray(p->pa_value ? p->pa_value : ""), {})});
    }
    return out;
}

// An encoding the library has no constant for passes through as the server's own word, in lower
// case. A missing field gives an empty name, on which toMimePart() writes no
// Content-Transfer-Encoding header.
QString encodingName(const mailimap_body_fld_enc *encoding)
{
    if (!encoding)
        return {};
    switch (encoding->enc_type) {
    case MAILIMAP_BODY_FLD_ENC_7BIT: return QStringLiteral("7bit");
    case MAILIMAP_BODY_FLD_ENC_8BIT: return QStringLiteral("8bit");
    case MAILIMAP_BODY_FLD_ENC_BINARY: return QStringLiteral("binary");
    case MAILIMAP_BODY_FLD_ENC_BASE64: return QStringLiteral("base64");
    case MAILIMAP_BODY_FLD_ENC_QUOTED_PRINTABLE: return QStringLiteral("quoted-printable");
    default: return text(encoding->enc_value).toLower();
    }
}

// Text parts and attached messages have structures of their own in the answer and are named in
// convertBody(). The message case here is thus for subtypes such as message/delivery-status.
QString basicType(const mailimap_media_basic *media)
{
    switch (media->med_type) {
    case MAILIMAP_MEDIA_BASIC_APPLICATION: return QStringLiteral("application");
    case MAILIMAP_MEDIA_BASIC_AUDIO: return QStringLiteral("audio");
    case MAILIMAP_MEDIA_BASIC_IMAGE: return QStringLiteral("image");
    case MAILIMAP_MEDIA_BASIC_MESSAGE: return QStringLiteral("message");
    case MAILIMAP_MEDIA_BASIC_VIDEO: return QStringLiteral("video");
    default: return text(media->med_basic_type).toLower();
    }
}

// Shared by the basic, text and message kinds of part. Missing fields leave the part's defaults,
// which read as no parameters, no encoding and size 0.
void applyFields(BodyStructurePart &part, const mailimap_body_fields *fields)
{
    if (!fields)
        return;
    part.params = decoding().decodeHeaderParams(rawParams(fields->bd_parameter));
    part.contentId = text(fields->bd_id).trimmed();
    // Strips the brackets only as a pair: <a@b> becomes a@b, while a lone bracket stays as part of
    // the identifier.
    if (part.contentId.startsWith(QLatin1Char('<')) && part.contentId.endsWith(QLatin1Char('>')))
        part.contentId = part.contentId.mid(1, part.contentId.size() - 2).trimmed();
    part.encoding = encodingName(fields->bd_encoding);
    // The server counts the bytes in their transfer encoding, so for base64 this is about a third
    // more than the decoded content.
    part.size = fields->bd_size;
}

void applyDisposition(BodyStructurePart &part, const mailimap_body_fld_dsp *disposition)
{
    if (!disposition)
        return;
    part.disposition = text(disposition->dsp_type).toLower();
    part.dispositionParams = decoding().decodeHeaderParams(rawParams(disposition->dsp_attributes));
}

// Walks the tree and gives each child the number by which IMAP addresses it, counting from 1. The
// top multipart's specifier is empty, so its second child is "2", and the first child of that one
// is "2.1". A message with a single part keeps the empty specifier. An attached message is treated
// as a leaf: its own structure is not followed.
BodyStructurePart convertBody(const mailimap_body *body, const QString &specifier)
{
    BodyStructurePart part;
    part.specifier = specifier;
    if (body->bd_type == MAILIMAP_BODY_MPART) {
        const mailimap_body_type_mpart *mpart = body->bd_data.bd_body_mpart;
        part.mediaType = QStringLiteral("multipart/") + text(mpart->bd_media_subtype).toLower();
        int index = 1;
        for (clistiter *it = clist_begin(mpart->bd_list); it; it = clist_next(it), ++index) {
            const QString child = specifier.isEmpty() ? QString::number(index)
                                                      : specifier + QLatin1Char('.') + QString::number(index);
            part.children.append(convertBody(static_cast<mailimap_body *>(clist_content(it)), child));
        }
        // Extension data is optional in a server's answer. Without it the multipart has its type
        // and children but no parameters and no disposition.
        if (mpart->bd_ext_mpart) {
            part.params = decoding().decodeHeaderParams(rawParams(mpart->bd_ext_mpart->bd_parameter));
            applyDisposition(part, mpart->bd_ext_mpart->bd_disposition);
        }
        return part;
    }
    const mailimap_body_type_1part *single = body->bd_data.bd_body_1part;
    switch (single->bd_type) {
    case MAILIMAP_BODY_TYPE_1PART_BASIC:
        part.mediaType = basicType(single->bd_data.bd_type_basic->bd_media_basic) + QLatin1Char('/')
            + text(single->bd_data.bd_type_basic->bd_media_basic->med_subtype).toLower();
        applyFields(part, single->bd_data.bd_type_basic->bd_fields);
        break;
    case MAILIMAP_BODY_TYPE_1PART_TEXT:
        part.mediaType = QStringLiteral("text/") + text(single->bd_data.bd_type_text->bd_media_text).toLower();
        applyFields(part, single->bd_data.bd_type_text->bd_fields);
        break;
    case MAILIMAP_BODY_TYPE_1PART_MSG:
        part.mediaType = QStringLiteral("message/rfc822");
        applyFields(part, single->bd_data.bd_type_msg->bd_fields);
        if (const mailimap_envelope *envelope = single->bd_data.bd_type_msg->bd_envelope; envelope && envelope->env_subject)
            part.messageSubject = decoding().decodeHeaderText(QByteArray(envelope->env_subject)).trimmed();
        break;
    // A kind of part that is not known here still appears in the tree, under the general binary
    // type, so the numbers of its siblings stay right.
    default:
        part.mediaType = QStringLiteral("application/octet-stream");
        break;
    }
    if (single->bd_ext_1part)
        applyDisposition(part, single->bd_ext_1part->bd_disposition);
    return part;
}

QList<MailAddress> addresses(clist *list)
{
    QList<MailAddress> out;
    if (!list)
        return out;
    for (clistiter *it = clist_begin(list); it; it = clist_next(it)) {
        const auto *a = static_cast<mailimap_address *>(clist_content(it));
        // IMAP reports the start and end of an address group as entries without a host name.
        // Leaving them out keeps the group's members, which arrive as ordinary entries in between.
        if (!a->ad_mailbox_name || !a->ad_host_name)
            continue; // group markers
        out.append({decoding().decodeHeaderText(QByteArray(a->ad_personal_name ? a->ad_personal_name : "")).trimmed(),
                    text(a->ad_mailbox_name) + QLatin1Char('@') + text(a->ad_host_name)});
    }
    return out;
}

void applyEnvelope(ImapMessage &message, const mailimap_envelope *envelope)
{
    if (!envelope)
        return;
    // Keeps a missing Subject apart from an empty one, as both leave `subject` empty.
    message.hasSubject = envelope->env_subject != nullptr;
    message.subject = envelope->env_subject ? decoding().decodeHeaderText(QByteArray(envelope->env_subject)) : QString();
    message.date = envelope->env_date ? decoding().parseDateHeader(QByteArray(envelope->env_date)) : std::nullopt;
    message.from = envelope->env_from ? addresses(envelope->env_from->frm_list) : QList<MailAddress>();
    message.to = envelope->env_to ? addresses(envelope->env_to->to_list) : QList<MailAddress>();
    message.cc = envelope->env_cc ? addresses(envelope->env_cc->cc_list) : QList<MailAddress>();
    message.bcc = envelope->env_bcc ? addresses(envelope->env_bcc->bcc_list) : QList<MailAddress>();
}

// Gives a flag the spelling IMAP uses, so that hasFlag() can compare it with text such as \Seen.
// System flags and extension flags carry a backslash; keywords chosen by users or programs do not.
QString flagText(const mailimap_flag *flag)
{
    switch (flag->fl_type) {
    case MAILIMAP_FLAG_ANSWERED: return QStringLiteral("\\Answered");
    case MAILIMAP_FLAG_FLAGGED: return QStringLiteral("\\Flagged");
    case MAILIMAP_FLAG_DELETED: return QStringLiteral("\\Deleted");
    case MAILIMAP_FLAG_SEEN: return QStringLiteral("\\Seen");
    case MAILIMAP_FLAG_DRAFT: return QStringLiteral("\\Draft");
    case MAILIMAP_FLAG_KEYWORD: return text(flag->fl_data.fl_keyword);
    default: return QLatin1Char('\\') + text(flag->fl_data.fl_extension);
    }
}

// One message's share of a FETCH answer. `section` keeps the last body section met, which is
// enough for commands that ask for one; `sections` serves those that ask for several. An unset
// `section` means that none came, which differs from one that came empty.
struct FetchedMessage {
    ImapMessage message;
    std::optional<QByteArray> section;
    // Every section the answer carried, by its name ("", "HEADER", "1.2").
    QMap<QString, QByteArray> sections;
};

// A section's name as the client asks for it.
QString sectionName(const mailimap_section *section)
{
    // The counterpart of sectionFor(): for a section the client asked for it gives back the same
    // name, such as "2.1" or "2.1.MIME", so uidFetchSections() can look its answers up. Forms the
    // client does not request get a "?" and match no request. A section without a specification is
    // the whole message, named "".
    if (!section || !section->sec_spec)
        return {};
    const mailimap_section_spec *spec = section->sec_spec;
    if (spec->sec_type == MAILIMAP_SECTION_SPEC_SECTION_MSGTEXT)
        return spec->sec_data.sec_msgtext && spec->sec_data.sec_msgtext->sec_type == MAILIMAP_SECTION_MSGTEXT_HEADER
            ? QStringLiteral("HEADER")
            : QStringLiteral("?");
    QStringList numbers;
    if (spec->sec_data.sec_part && spec->sec_data.sec_part->sec_id) {
        for (clistiter *it = clist_begin(spec->sec_data.sec_part->sec_id); it; it = clist_next(it))
            numbers.append(QString::number(*static_cast<uint32_t *>(clist_content(it))));
    }
    if (spec->sec_text)
        numbers.append(spec->sec_text->sec_type == MAILIMAP_SECTION_TEXT_MIME ? QStringLiteral("MIME")
                                                                              : QStringLiteral("?"));
    return numbers.join(QLatin1Char('.'));
}

// Copies the library's answer into Qt types, so the caller can free the list right afterwards.
// Items may be missing and may come in any order; what is missing keeps its default, such as uid
// 0. A server may also add news about messages nobody asked for, which is why callers that want
// one message compare the UID.
QList<FetchedMessage> convertFetch(clist *result)
{
    QList<FetchedMessage> out;
    if (!result)
        return out;
    for (clistiter *it = clist_begin(result); it; it = clist_next(it)) {
        const auto *att = static_cast<mailimap_msg_att *>(clist_content(it));
        FetchedMessage fetched;
        fetched.message.sequence = att->att_number;
        for (clistiter *item = clist_begin(att->att_list); item; item = clist_next(item)) {
            const auto *entry = static_cast<mailimap_msg_att_item *>(clist_content(item));
            if (entry->att_type == MAILIMAP_MSG_ATT_ITEM_DYNAMIC) {
                if (!entry->att_data.att_dyn || !entry->att_data.att_dyn->att_list)
                    continue;
                for (clistiter *f = clist_begin(entry->att_data.att_dyn->att_list); f; f = clist_next(f)) {
                    const auto *flag = static_cast<mailimap_flag_fetch *>(clist_content(f));
                    // The library reports \Recent as a fetch flag of another kind; this test
                    // leaves it out of the message's flags.
                    if (flag->fl_type == MAILIMAP_FLAG_FETCH_OTHER && flag->fl_flag)
                        fetched.message.flags.append(flagText(flag->fl_flag));
                }
            } else if (entry->att_type == MAILIMAP_MSG_ATT_ITEM_STATIC) {
                const mailimap_msg_att_static *value = entry->att_data.att_static;
                switch (value->att_type) {
                case MAILIMAP_MSG_ATT_UID:
                    fetched.message.uid = value->att_data.att_uid;
                    break;
                case MAILIMAP_MSG_ATT_RFC822_SIZE:
                    fetched.message.size = value->att_data.att_rfc822_size;
                    break;
                case MAILIMAP_MSG_ATT_ENVELOPE:
                    applyEnvelope(fetched.message, value->att_data.att_env);
                    break;
                case MAILIMAP_MSG_ATT_BODYSTRUCTURE:
                    if (value->att_data.att_bodystructure)
                        fetched.message.structure = convertBody(value->att_data.att_bodystructure, QString());
                    break;
                case MAILIMAP_MSG_ATT_BODY_SECTION:
                    if (value->att_data.att_body_section) {
                        const mailimap_msg_att_body_section *section = value->att_data.att_body_section;
                        // Copied by length, since contents may hold zero bytes. A section the
                        // server reports without contents becomes an empty array and is still
                        // entered, so it counts as answered.
                        QByteArray bytes = section->sec_body_part
                            ? QByteArray(section->sec_body_part, qsizetype(section->sec_length))
                            : QByteArray();
                        fetched.sections.insert(sectionName(section->sec_section), bytes);
                        fetched.section = std::move(bytes);
                    }
                    break;
                default:
                    break;
                }
            }
        }
        out.append(std::move(fetched));
    }
    return out;
}

// Turns a section name into the library's form, which the caller then hands to a fetch attribute.
// "1.2.MIME" loses its last five characters and leaves the numbers 1 and 2. Pieces that are empty,
// not numeric or zero are refused, as in "1..2" or "1.0", because part numbers start at 1.
mailimap_section *sectionFor(const QString &section)
{
    if (section.isEmpty())
        return mailimap_section_new(nullptr);
    if (section == QLatin1String("HEADER"))
        return mailimap_section_new_header();
    // "1.2.MIME": the part's own header.
    const bool mime = section.endsWith(QLatin1String(".MIME"));
    clist *ids = clist_new();
    for (QStringView piece : QStringView(section).chopped(mime ? 5 : 0).split(QLatin1Char('.'))) {
        bool ok = false;
        const uint value = piece.toUInt(&ok);
        if (!ok || value == 0) {
            // No section owns the numbers collected so far, so they are freed one by one before
            // the list itself.
            clist_foreach(ids, (clist_func)free, nullptr);
            clist_free(ids);
            throw MailClientError(QStringLiteral("invalid part specifier"));
        }
        // Allocated with malloc because the list passes to the library, which releases its numbers
        // with free().
        auto *number = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
        *number = value;
        clist_insert_after(ids, ids->last, number); // clist_append
    }
    return mime ? mailimap_section_new_part_mime(mailimap_section_part_new(ids))
                : mailimap_section_new_part(mailimap_section_part_new(ids));
}

// Builds the library's list from the bits of ImapSession::Flag. Without any bit set the list is
// empty, not null. The caller frees it or passes it to a structure that takes it over.
mailimap_flag_list *flagList(int flags)
{
    mailimap_flag_list *list = mailimap_flag_list_new_empty();
    if (flags & ImapSession::seen)
        mailimap_flag_list_add(list, mailimap_flag_new_seen());
    if (flags & ImapSession::deleted)
        mailimap_flag_list_add(list, mailimap_flag_new_deleted());
    if (flags & ImapSession::draft)
        mailimap_flag_list_add(list, mailimap_flag_new_draft());
    return list;
}

// Has to stay in step with flagList(), as it describes for the log what that one sends. The value
// 5, seen and draft, reads "(\Seen \Draft)"; 0 reads "()".
QString flagsText(int flags)
{
    QStringList names;
    if (flags & ImapSession::seen)
        names << QStringLiteral("\\Seen");
    if (flags & ImapSession::deleted)
        names << QStringLiteral("\\Deleted");
    if (flags & ImapSession::draft)
        names << QStringLiteral("\\Draft");
    return QLatin1Char('(') + names.join(QLatin1Char(' ')) + QLatin1Char(')');
}

} // namespace

// ---------------------------------------------------------------------------
// IMAP session

struct ImapState {
    // Null before connect() and again after disconnect(). Once mailimap_connect() has run, the
    // session behind it holds the stream.
    mailimap *imap = nullptr;
    // Set when the stream failed or the conversation lost its step. session() then refuses further
    // commands until the connection is closed and made anew.
    bool broken = false;
    // Guards `stream` and `aborted` against abort() from another thread.
    std::mutex abortMutex;
    // A second pointer to the session's stream, there for abort(). It owns nothing, and
    // disconnect() clears it before the stream is closed.
    mailstream *stream = nullptr;
    // The socket while its TLS handshake runs, -1 otherwise.
    int handshakeSocket = -1;
    // Stays set once abort() was called: neither disconnect() nor connect() resets it, so a later
    // connect() on the same object fails as well.
    bool aborted = false;
    // The mailbox selected on this connection and what its selection said.
    std::optional<QString> selectedPath;
    // The value from the moment of selection; changes reported afterwards do not update it. Unset
    // when the server named none.
    std::optional<quint64> selectedModSeq;
    // QRESYNC is enabled, which a connection can only ask for before its
    // first selection.
    bool qresync = false;
    bool everSelected = false;
    // Separate from abortMutex: it guards the log, which commandLog() may read while another
    // thread records a command.
    mutable QMutex logMutex;
    QStringList log;

    void record(const QString &command)
    {
        QMutexLocker lock(&logMutex);
        log.append(command);
    }

    // Takes abortMutex, which is not recursive, so neither this nor session() or fail() may be
    // called with that mutex held.
    bool isAborted()
    {
        std::lock_guard lock(abortMutex);
        return aborted;
    }

    // The server closed the connection or it failed: nothing is left to read
    // but its end.
    bool peerGone()
    {
        if (!imap || !imap->imap_stream)
            return true;
        const int fd = mailstream_low_get_fd(mailstream_get_low(imap->imap_stream));
        if (fd < 0)
            return true;
        pollfd pfd{fd, POLLIN | POLLRDHUP, 0};
        // With a zero time-out poll() merely looks. No event means a quiet connection, which
        // counts as open.
        if (::poll(&pfd, 1, 0) <= 0)
            return false;
        if (pfd.revents & (POLLHUP | POLLERR | POLLRDHUP))
            return true;
        char byte = 0;
        // Peeking leaves the byte in the socket; taking it would cost the TLS layer the start of
        // its next record. A result of 0 is an orderly close, while EAGAIN means that the data
        // poll() announced is not there and the connection still stands.
        const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    // Turns a library code into one of the client's exceptions. An abort is looked at first,
    // because a cancelled command can come back with any code. Codes that end the conversation
    // also set `broken`. A plain refusal, such as a NO to a command, does not, so the connection
    // remains usable after the exception.
    [[noreturn]] void fail(int code, const QString &what)
    {
        if (isAborted())
            code = MAILIMAP_ERROR_STREAM;
        switch (code) {
        case MAILIMAP_ERROR_STREAM:
        case MAILIMAP_ERROR_CONNECTION_REFUSED:
        case MAILIMAP_ERROR_SSL:
            broken = true;
            throw MailSocketError((what + QStringLiteral(": the stream to the mail server broke")).toStdString());
        case MAILIMAP_ERROR_PARSE:
        case MAILIMAP_ERROR_FATAL:
        case MAILIMAP_ERROR_PROTOCOL:
        case MAILIMAP_ERROR_BAD_STATE:
        case MAILIMAP_ERROR_MEMORY:
            // The conversation is out of step (or over): nothing more can be
            // said on this connection. An answer cut off by a broken
            // connection is the broken connection.
            broken = true;
            if (peerGone())
                throw MailSocketError((what + QStringLiteral(": the stream to the mail server broke")).toStdString());
            break;
        default:
            break;
        }
        // The server's own words are preferred for a refusal; if it gave none, the command is
        // named instead, as in "EXPUNGE refused".
        const QString answer = imap && imap->imap_response ? QString::fromUtf8(imap->imap_response).trimmed() : QString();
        if (code == MAILIMAP_ERROR_LOGIN || code == MAILIMAP_ERROR_SASL)
            throw MailClientError(QStringLiteral("authentication failed: ") + answer);
        if (code == MAILIMAP_ERROR_PARSE)
            throw MailClientError(QStringLiteral("unreadable answer to ") + what);
        throw MailClientError(answer.isEmpty() ? what + QStringLiteral(" refused") : answer);
    }

    // The two extra codes describe the login state and are no failures. Anything else goes to
    // fail(), which does not return.
    void check(int code, const QString &what)
    {
        if (code != MAILIMAP_NO_ERROR && code != MAILIMAP_NO_ERROR_AUTHENTICATED
            && code != MAILIMAP_NO_ERROR_NON_AUTHENTICATED)
            fail(code, what);
    }

    // Commands fetch their handle here, so that a broken or aborted connection throws before
    // anything is written to it.
    mailimap *session()
    {
        if (!imap || broken || isAborted())
            throw MailSocketError("not connected to the mail server");
        return imap;
    }

    // The last command's answer said that some of what it asked for was
    // expunged by another session (RFC 9051 EXPUNGEISSUED): what came for
    // those messages are placeholders.
    bool expungeIssued = false;

    bool answerSaysExpungeIssued() const
    {
        // Compared without regard to case, as IMAP response codes are. The value describes the
        // last answer, so it must be read before the next command replaces it.
        const mailimap_response_info *info = imap ? imap->imap_response_info : nullptr;
        return info && info->rsp_atom && qstricmp(info->rsp_atom, "EXPUNGEISSUED") == 0;
    }

    // `changedSince`: only messages whose flags changed after that
    // modification sequence (CONDSTORE).
    QList<FetchedMessage> fetch(mailimap_set *set, bool byUid, const std::vector<mailimap_fetch_att *> &atts,
                                const QString &what, std::optional<quint64> changedSince = std::nullopt)
    {
        // The type takes over the attributes, so freeing it after the command frees them too and
        // callers must not. The set stays the caller's.
        mailimap_fetch_type *type = mailimap_fetch_type_new_fetch_att_list_empty();
        for (mailimap_fetch_att *att : atts)
            mailimap_fetch_type_new_fetch_att_list_add(type, att);
        clist *result = nullptr;
        record(what);
        expungeIssued = false;
        int rc = MAILIMAP_NO_ERROR;
        if (changedSince)
            rc = byUid ? mailimap_uid_fetch_changedsince(session(), set, type, *changedSince, &result)
                       : mailimap_fetch_changedsince(session(), set, type, *changedSince, &result);
        else
            rc = byUid ? mailimap_uid_fetch(session(), set, type, &result) : mailimap_fetch(session(), set, type, &result);
        mailimap_fetch_type_free(type);
        if (rc != MAILIMAP_NO_ERROR) {
            // A failed command can still have produced part of a list. It is freed before fail()
            // throws.
            if (result)
                mailimap_fetch_list_free(result);
            fail(rc, what);
        }
        // Noted next to the results it concerns, because placeholders look like ordinary rows.
        // Callers that fetched structures or contents check it before they use them.
        expungeIssued = answerSaysExpungeIssued();
        QList<FetchedMessage> out = convertFetch(result);
        mailimap_fetch_list_free(result);
        return out;
    }

    // UID FLAGS, and with `envelopes` RFC822.SIZE ENVELOPE, of a sequence
    // range (last 0 = "*").
    QList<ImapMessage> fetchRange(qint64 first, qint64 last, bool envelopes,
                                  std::optional<quint64> changedSince = std::nullopt)
    {
        // Sequence numbers start at 1. A reversed range is refused because IMAP reads 5:3 as 3:5
        // and would return messages the caller did not mean. A last of 0 passes, as it stands for
        // the end of the mailbox.
        if (first < 1 || (last != 0 && last < first))
            throw MailClientError(QStringLiteral("Invalid messageset"));
        SetPtr set(mailimap_set_new_interval(uint32_t(first), uint32_t(last)));
        // For first 1, last 0 and no envelopes this reads "FETCH 1:* (UID FLAGS)". It serves as
        // the log entry and as the name of the command in error texts.
        QString what = QStringLiteral("FETCH %1:%2 (UID FLAGS%3)")
                           .arg(first)
                           .arg(last == 0 ? QStringLiteral("*") : QString::number(last),
                                envelopes ? QStringLiteral(" RFC822.SIZE ENVELOPE") : QString());
        if (changedSince)
            what += QStringLiteral(" (CHANGEDSINCE %1)").arg(*changedSince);
        QList<FetchedMessage> fetched =
            envelopes ? fetch(set.get(), false,
                              {mailimap_fetch_att_new_uid(), mailimap_fetch_att_new_flags(),
                               mailimap_fetch_att_new_rfc822_size(), mailimap_fetch_att_new_envelope()},
                              what)
                      : fetch(set.get(), false, {mailimap_fetch_att_new_uid(), mailimap_fetch_att_new_flags()},
                              what, changedSince);
        QList<ImapMessage> out;
        for (FetchedMessage &m : fetched)
            out.append(std::move(m.message));
        return out;
    }
};

// One IMAP connection on one libetpan session, with its state in ImapState. A command records its
// text, takes the handle from session(), runs, releases what it built and then turns a bad code
// into an exception. The commands expect to run on one thread at a time; abort() is the way in
// from another, and it touches just what abortMutex guards. Destruction disconnects, so a
// connection still in order says its goodbye.
class EtpanImapConnection final : public ImapConnection {
public:
    ~EtpanImapConnection() override { disconnect(); }

    void connect(const MailEndpoint &endpoint, const QString &login, const QString &password) override;
    bool isConnected() const override;
    bool peerClosed() const override;
    void disconnect() override;
    void abort() override;
    ImapSession::Selection select(const QString &path) override;
    std::optional<ImapSession::Selection> selected(const QString &path) const override;
    QList<ImapMessage> fetchEnvelopes(qint64 first, qint64 last) override;
    QList<ImapMessage> uidFetchEnvelopes(const QList<qint64> &uids) override;
    QList<ImapMessage> fetchFlags(qint64 first, qint64 last) override;
    QList<ImapMessage> fetchFlagsChangedSince(qint64 first, qint64 last, quint64 modSeq) override;
    bool qresyncEnabled() const override;
    ImapSession::FlagChanges uidFetchFlagChangesSince(qint64 firstUid, quint64 modSeq) override;
    QList<ImapMessage> uidFetchListing(const QList<qint64> &uids) override;
    QList<ImapMessage> uidFetchEnvelopeAndStructure(qint64 uid) override;
    std::optional<std::pair<ImapMessage, QByteArray>> uidFetchStructureAndWhole(qint64 uid, bool peek) override;
    QList<ImapMessage> uidFetchStructure(const QList<qint64> &uids) override;
    std::optional<QByteArray> uidFetchSection(qint64 uid, const QString &section, bool peek) override;
    std::optional<QMap<QString, QByteArray>> uidFetchSections(qint64 uid, const QStringList &sections,
                                                              bool peek) override;
    void uidStoreAddFlags(const QList<qint64> &uids, int flags) override;
    void uidCopy(const QList<qint64> &uids, const QString &path) override;
    void uidMove(const QList<qint64> &uids, const QString &path) override;
    void uidExpunge(const QList<qint64> &uids) override;
    void expunge() override;
    std::optional<std::pair<qint64, qint64>> append(const QString &path, int flags,
                                                    const QByteArray &message) override;
    bool hasCapability(const char *name) const override;
    void enableQresync();
    void watch(WatchControl &control, const std::function<void()> &onChange, std::chrono::seconds idleRenewal,
               std::chrono::seconds pollInterval) override;
    QStringList commandLog() const override;

private:
    std::unique_ptr<ImapState> d = std::make_unique<ImapState>();
};

std::unique_ptr<ImapConnection> EtpanMailProtocol::newImapConnection() const
{
    return std::make_unique<EtpanImapConnection>();
}


namespace {

// The capabilities the server announced last, as names.
QStringList capabilityNames(const mailimap *imap)
{
    // Upper-cased and kept in the server's order, so that connect() can compare two lists to see
    // whether the login brought a new announcement. Login methods get their prefix back, as in
    // AUTH=PLAIN.
    QStringList names;
    if (!imap || !imap->imap_connection_info || !imap->imap_connection_info->imap_capability)
        return names;
    const clist *list = imap->imap_connection_info->imap_capability->cap_list;
    for (clistiter *it = clist_begin(list); it; it = clist_next(it)) {
        const auto *cap = static_cast<const struct mailimap_capability *>(clist_content(it));
        const char *name = cap->cap_data.cap_name;
        if (name)
            names.append((cap->cap_type == MAILIMAP_CAPABILITY_AUTH_TYPE ? QStringLiteral("AUTH=") : QString())
                         + QString::fromUtf8(name).toUpper());
    }
    return names;
}

} // namespace

void EtpanImapConnection::connect(const MailEndpoint &endpoint, const QString &login, const QString &password)
{
    // Closes an earlier connection of this object first, so that its session and stream are not
    // lost when the new ones replace them.
    disconnect();
    mailstream *stream = openTls(endpoint, [this](int socket) {
        std::lock_guard lock(d->abortMutex);
        d->handshakeSocket = socket;
        // Broken off before the handshake began: it ends at once.
        if (socket >= 0 && d->aborted)
            ::shutdown(socket, SHUT_RDWR);
    });
    {
        // An abort() between the end of the handshake and this point finds neither a socket nor a
        // stream and can only leave its flag. Checking the flag and publishing the stream under
        // one lock closes that gap: either the flag is seen here, or abort() finds the stream.
        std::lock_guard lock(d->abortMutex);
        if (d->aborted) {
            mailstream_close(stream);
            throw MailSocketError("the connection to the mail server was broken off");
        }
        d->stream = stream;
    }
    d->imap = mailimap_new(0, nullptr);
    // State of an earlier connection must not carry over: QRESYNC is agreed per connection, and
    // the first selection has yet to come.
    d->broken = false;
    d->qresync = false;
    d->everSelected = false;
    mailimap_set_timeout(d->imap, endpoint.ioTimeout.count());
    d->record(QStringLiteral("CONNECT"));
    int rc = mailimap_connect(d->imap, stream); // takes the stream, also on failure
    {
        // Follows what the session holds now, which may be no stream at all after a failed
        // connect.
        std::lock_guard lock(d->abortMutex);
        d->stream = d->imap->imap_stream;
    }
    if (rc != MAILIMAP_NO_ERROR_NON_AUTHENTICATED && rc != MAILIMAP_NO_ERROR_AUTHENTICATED
        && rc != MAILIMAP_NO_ERROR) {
        d->broken = true;
        // A greeting that cannot be read counts as a connection failure and not as a server's
        // refusal, since no IMAP conversation came about.
        d->fail(rc == MAILIMAP_ERROR_PARSE ? MAILIMAP_ERROR_STREAM : rc, QStringLiteral("CONNECT"));
    }
    const QByteArray host = endpoint.host.toUtf8();
    const QByteArray user = login.toUtf8();
    const QByteArray secret = password.toUtf8();
    // Taken before the login, because the greeting may already have announced capabilities that
    // the login changes.
    const QStringList beforeLogin = capabilityNames(d->imap);
    d->record(QStringLiteral("AUTHENTICATE PLAIN"));
    rc = mailimap_authenticate(d->imap, "PLAIN", host.constData(), nullptr, nullptr, user.constData(),
                               user.constData(), secret.constData(), nullptr);
    // Unless the stream broke, a failure at this step is reported as refused authentication
    // together with the server's text. That code does not mark the connection as broken.
    if (rc != MAILIMAP_NO_ERROR)
        d->fail(rc == MAILIMAP_ERROR_STREAM ? rc : MAILIMAP_ERROR_LOGIN, QStringLiteral("AUTHENTICATE"));
    // A server that names its capabilities in the login answer has said
    // what a CAPABILITY would; one that gave none, or only the greeting's,
    // is asked.
    const QStringList afterLogin = capabilityNames(d->imap);
    if (!afterLogin.isEmpty() && afterLogin != beforeLogin)
        return;
    d->record(QStringLiteral("CAPABILITY"));
    mailimap_capability_data *capabilities = nullptr;
    rc = mailimap_capability(d->imap, &capabilities);
    if (capabilities)
        mailimap_capability_data_free(capabilities);
    d->check(rc, QStringLiteral("CAPABILITY"));
}

// Tells what is known on this side and sends nothing. A peer that left unnoticed still counts as
// connected until a command fails or peerClosed() looks at the socket.
bool EtpanImapConnection::isConnected() const
{
    return d->imap && !d->broken && !d->isAborted();
}

bool EtpanImapConnection::peerClosed() const
{
    return d->peerGone();
}

void EtpanImapConnection::disconnect()
{
    if (!d->imap)
        return;
    {
        // From here on abort() leaves the stream alone: the goodbye below
        // closes it.
        std::lock_guard lock(d->abortMutex);
        d->stream = nullptr;
    }
    // A selection belongs to the connection it was made on. Kept, it would let a reconnected
    // session take the mailbox for selected.
    d->selectedPath.reset();
    d->selectedModSeq.reset();
    if (!d->broken && !d->isAborted()) {
        // A short, polite goodbye; a dead peer must not hold up the close.
        mailimap_set_timeout(d->imap, 2);
        if (d->imap->imap_stream)
            mailstream_low_set_timeout(mailstream_get_low(d->imap->imap_stream), 2);
        // The result is ignored, as the session is freed either way.
        mailimap_logout(d->imap);
    } else if (d->imap->imap_stream) {
        // Nothing more is said on a broken connection: without its socket the
        // TLS goodbye cannot wait out another silence on it.
        const int fd = mailstream_low_get_fd(mailstream_get_low(d->imap->imap_stream));
        if (fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
    }
    mailimap_free(d->imap);
    // The null handle makes a second disconnect(), such as the destructor's, return at once.
    d->imap = nullptr;
    d->broken = false;
}

// Wakes the thread that is waiting and frees nothing; closing stays with disconnect() on the
// worker's side. With no command in progress the flag alone does the work, as session() refuses
// the next one.
void EtpanImapConnection::abort()
{
    std::lock_guard lock(d->abortMutex);
    d->aborted = true;
    if (d->stream)
        mailstream_cancel(d->stream);
    // A handshake waits in the TLS library, which only a closed socket
    // wakes.
    if (d->handshakeSocket >= 0)
        ::shutdown(d->handshakeSocket, SHUT_RDWR);
}

ImapSession::Selection EtpanImapConnection::select(const QString &path)
{
    const QByteArray name = path.toUtf8();
    const bool condstore = hasCapability("CONDSTORE");
    if (condstore && !d->everSelected && hasCapability("QRESYNC") && hasCapability("ENABLE"))
        enableQresync();
    // Set before the command goes out, so a selection that fails also counts as the first one and
    // QRESYNC is not asked for afterwards.
    d->everSelected = true;
    const QString what = QStringLiteral("SELECT ") + path + (condstore ? QStringLiteral(" (CONDSTORE)") : QString());
    d->record(what);
    // A failed selection leaves none (RFC 3501 6.3.1).
    d->selectedPath.reset();
    d->selectedModSeq.reset();
    uint64_t modSeq = 0;
    mailimap *session = d->session();
    d->check(condstore ? mailimap_select_condstore(session, name.constData(), &modSeq)
                       : mailimap_select(session, name.constData()),
             what);
    d->selectedPath = path;
    // A 0 here means that no modification sequence was reported, either because it was not asked
    // for or because the mailbox keeps none. The field stays unset so that 0 is not mistaken for a
    // real value.
    if (modSeq != 0)
        d->selectedModSeq = modSeq;
    return *selected(path);
}

// Sends nothing. An unset selectedPath differs from any path, so the answer is none until a
// selection succeeded. The count comes from the library's live data, while the modification
// sequence is the one noted by select().
std::optional<ImapSession::Selection> EtpanImapConnection::selected(const QString &path) const
{
    if (!isConnected() || d->selectedPath != path || !d->imap->imap_selection_info)
        return std::nullopt;
    const mailimap_selection_info *info = d->imap->imap_selection_info;
    ImapSession::Selection selection;
    // IMAP's UIDVALIDITY is at least 1, so 0 means that the server did not name one.
    if (info->sel_uidvalidity != 0)
        selection.uidValidity = info->sel_uidvalidity;
    selection.exists = info->sel_exists;
    selection.uidNext = info->sel_uidnext;
    selection.highestModSeq = d->selectedModSeq;
    return selection;
}

QList<ImapMessage> EtpanImapConnection::fetchEnvelopes(qint64 first, qint64 last)
{
    return d->fetchRange(first, last, true);
}

// A UID that no longer exists is no error in IMAP and just yields no row. The result can therefore
// be shorter than the request, and it follows the server's order, not that of `uids`.
QList<ImapMessage> EtpanImapConnection::uidFetchEnvelopes(const QList<qint64> &uids)
{
    SetPtr set = uidSet(uids);
    QList<ImapMessage> out;
    for (FetchedMessage &m :
         d->fetch(set.get(), true,
                  {mailimap_fetch_att_new_uid(), mailimap_fetch_att_new_flags(),
                   mailimap_fetch_att_new_envelope()},
                  QStringLiteral("UID FETCH %1 (UID FLAGS ENVELOPE)").arg(uidSetText(uids))))
        out.append(std::move(m.message));
    return out;
}

QList<ImapMessage> EtpanImapConnection::fetchFlags(qint64 first, qint64 last)
{
    return d->fetchRange(first, last, false);
}

// Shares fetchRange() with fetchFlags(); the modification sequence adds the CHANGEDSINCE part.
// Unchanged messages are absent from the result, so an empty list means no change and not an empty
// mailbox.
QList<ImapMessage> EtpanImapConnection::fetchFlagsChangedSince(qint64 first, qint64 last, quint64 modSeq)
{
    return d->fetchRange(first, last, false, modSeq);
}

// With QRESYNC an expunge elsewhere arrives as the UIDs that went, so a
// listing drops its rows without reading every row's flags again. A server
// that refuses it is used as before.
void EtpanImapConnection::enableQresync()
{
    // Ownership moves outwards step by step: the name into the capability, the capability into the
    // list, the list into the request. Each failure below frees exactly what has no new owner yet.
    clist *names = clist_new();
    if (!names)
        throw std::bad_alloc();
    // A heap copy made with strdup, because the capability frees its name with free().
    char *name = strdup("QRESYNC");
    struct mailimap_capability *wanted = name ? mailimap_capability_new(MAILIMAP_CAPABILITY_NAME, nullptr, name) : nullptr;
    if (!wanted || clist_append(names, wanted) < 0) {
        if (wanted)
            mailimap_capability_free(wanted);
        else
            free(name);
        clist_free(names);
        throw std::bad_alloc();
    }
    mailimap_capability_data *asked = mailimap_capability_data_new(names);
    if (!asked) {
        clist_foreach(names, reinterpret_cast<clist_func>(mailimap_capability_free), nullptr);
        clist_free(names);
        throw std::bad_alloc();
    }
    const QString what = QStringLiteral("ENABLE QRESYNC");
    d->record(what);
    mailimap_capability_data *enabled = nullptr;
    const int rc = mailimap_enable(d->session(), asked, &enabled);
    mailimap_capability_data_free(asked);
    // An OK alone does not mean that QRESYNC is on. The server lists what it enabled, and the flag
    // is set when the name appears there.
    if (rc == MAILIMAP_NO_ERROR && enabled && enabled->cap_list) {
        for (clistiter *it = clist_begin(enabled->cap_list); it; it = clist_next(it)) {
            const auto *cap = static_cast<const struct mailimap_capability *>(clist_content(it));
            if (cap && cap->cap_type == MAILIMAP_CAPABILITY_NAME && cap->cap_data.cap_name
                && qstricmp(cap->cap_data.cap_name, "QRESYNC") == 0)
                d->qresync = true;
        }
    }
    if (enabled)
        mailimap_capability_data_free(enabled);
    // Throws for errors that leave the connection unusable. A refusal ends in the default branch,
    // and select() goes on without QRESYNC. fail() does not return, so its case does not run into
    // the next.
    switch (rc) {
    case MAILIMAP_NO_ERROR:
        break;
    case MAILIMAP_ERROR_STREAM:
    case MAILIMAP_ERROR_PARSE:
    case MAILIMAP_ERROR_FATAL:
    case MAILIMAP_ERROR_MEMORY:
        d->fail(rc, what);
    default:
        break;
    }
}

bool EtpanImapConnection::qresyncEnabled() const
{
    return isConnected() && d->qresync;
}

ImapSession::FlagChanges EtpanImapConnection::uidFetchFlagChangesSince(qint64 firstUid, quint64 modSeq)
{
    // VANISHED may be asked for only where QRESYNC was enabled. UIDs run from 1 to 4294967295, so
    // anything outside is refused before it would be cut to 32 bits.
    if (!d->qresync || firstUid < 1 || firstUid > qint64(UINT32_MAX))
        throw MailClientError(QStringLiteral("Invalid messageset"));
    // The end 0 is the library's "*", which makes the set run from firstUid to the last message.
    SetPtr set(mailimap_set_new_interval(uint32_t(firstUid), 0));
    mailimap_fetch_type *type = mailimap_fetch_type_new_fetch_att_list_empty();
    mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_uid());
    mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_flags());
    const QString what = QStringLiteral("UID FETCH %1:* (UID FLAGS) (CHANGEDSINCE %2 VANISHED)").arg(firstUid).arg(modSeq);
    d->record(what);
    d->expungeIssued = false;
    clist *result = nullptr;
    mailimap_qresync_vanished *vanished = nullptr;
    // Not routed through fetch(), because this answer has two parts: the changed messages and the
    // set of vanished UIDs.
    const int rc = mailimap_uid_fetch_qresync(d->session(), set.get(), type, modSeq, &result, &vanished);
    mailimap_fetch_type_free(type);
    // Serves the three ways out: a failed command, an exception during conversion and the normal
    // end. Nulling the pointers makes a repeated call harmless.
    const auto release = [&] {
        if (result)
            mailimap_fetch_list_free(result);
        if (vanished)
            mailimap_qresync_vanished_free(vanished);
        result = nullptr;
        vanished = nullptr;
    };
    if (rc != MAILIMAP_NO_ERROR) {
        release();
        d->fail(rc, what);
    }
    ImapSession::FlagChanges out;
    try {
        for (FetchedMessage &m : convertFetch(result))
            out.changed.append(std::move(m.message));
        if (vanished) {
            // qr_earlier marks an answer about expunges from before the command. Without it the
            // UIDs come from expunges that are happening now, and the result is flagged as not
            // whole.
            out.whole = vanished->qr_earlier != 0;
            if (vanished->qr_known_uids && vanished->qr_known_uids->set_list) {
                for (clistiter *it = clist_begin(vanished->qr_known_uids->set_list); it; it = clist_next(it)) {
                    const auto *item = static_cast<const mailimap_set_item *>(clist_content(it));
                    if (!item)
                        continue;
                    // 0 stands for "*", the highest UID there is.
                    qint64 from = item->set_first == 0 ? qint64(UINT32_MAX) : qint64(item->set_first);
                    qint64 to = item->set_last == 0 ? qint64(UINT32_MAX) : qint64(item->set_last);
                    // IMAP allows a range in either order, and callers get it ascending: 9:7
                    // becomes (7, 9), and 5:* becomes (5, 4294967295).
                    if (from > to)
                        std::swap(from, to);
                    out.vanished.emplace_back(from, to);
                }
            }
        }
    } catch (...) {
        release();
        throw;
    }
    release();
    return out;
}

QList<ImapMessage> EtpanImapConnection::uidFetchListing(const QList<qint64> &uids)
{
    SetPtr set = uidRangeSet(uids);
    QList<ImapMessage> out;
    for (FetchedMessage &m :
         d->fetch(set.get(), true,
                  {mailimap_fetch_att_new_uid(), mailimap_fetch_att_new_flags(),
                   mailimap_fetch_att_new_rfc822_size(), mailimap_fetch_att_new_envelope()},
                  QStringLiteral("UID FETCH %1 (UID FLAGS RFC822.SIZE ENVELOPE)").arg(uidRangeText(uids))))
        out.append(std::move(m.message));
    return out;
}

QList<ImapMessage> EtpanImapConnection::uidFetchEnvelopeAndStructure(qint64 uid)
{
    SetPtr set = uidSet({uid});
    QList<ImapMessage> out;
    for (FetchedMessage &m :
         d->fetch(set.get(), true,
                  {mailimap_fetch_att_new_uid(), mailimap_fetch_att_new_flags(),
                   mailimap_fetch_att_new_rfc822_size(), mailimap_fetch_att_new_envelope(),
                   mailimap_fetch_att_new_bodystructure()},
                  QStringLiteral("UID FETCH %1 (UID FLAGS RFC822.SIZE ENVELOPE BODYSTRUCTURE)").arg(uid)))
        out.append(std::move(m.message));
    // The row for the requested UID would be a placeholder with no real envelope or structure.
    // Dropping it makes the message look absent, which it is.
    if (d->expungeIssued)
        out.removeIf([uid](const ImapMessage &m) { return m.uid == uid; });
    return out;
}

std::optional<std::pair<ImapMessage, QByteArray>> EtpanImapConnection::uidFetchStructureAndWhole(qint64 uid, bool peek)
{
    SetPtr set = uidSet({uid});
    // A section without a specification stands for the whole message, BODY[]. Without the peek
    // form, fetching it makes the server set \Seen.
    mailimap_section *whole = mailimap_section_new(nullptr);
    mailimap_fetch_att *body =
        peek ? mailimap_fetch_att_new_body_peek_section(whole) : mailimap_fetch_att_new_body_section(whole);
    const QString what = QStringLiteral("UID FETCH %1 (UID FLAGS RFC822.SIZE BODYSTRUCTURE BODY%2[])")
                             .arg(uid)
                             .arg(peek ? QStringLiteral(".PEEK") : QString());
    for (FetchedMessage &m : d->fetch(set.get(), true,
                                      {mailimap_fetch_att_new_uid(), mailimap_fetch_att_new_flags(),
                                       mailimap_fetch_att_new_rfc822_size(),
                                       mailimap_fetch_att_new_bodystructure(), body},
                                      what)) {
        // Rows about other messages and rows without contents are passed over, as are placeholders
        // for an expunged message. The values are moved out because a whole message can be large.
        if (m.message.uid == uid && m.section && !d->expungeIssued)
            return std::make_pair(std::move(m.message), std::move(*m.section));
    }
    return std::nullopt;
}

// With several UIDs in one request the server's EXPUNGEISSUED does not tell which of them are
// gone. The whole answer is dropped in that case, so an empty list can also mean that the caller
// should look at the mailbox again.
QList<ImapMessage> EtpanImapConnection::uidFetchStructure(const QList<qint64> &uids)
{
    SetPtr set = uidSet(uids);
    QList<ImapMessage> out;
    for (FetchedMessage &m : d->fetch(set.get(), true,
                                      {mailimap_fetch_att_new_uid(), mailimap_fetch_att_new_flags(),
                                       mailimap_fetch_att_new_rfc822_size(),
                                       mailimap_fetch_att_new_bodystructure()},
                                      QStringLiteral("UID FETCH %1 (UID FLAGS RFC822.SIZE BODYSTRUCTURE)")
                                          .arg(uidSetText(uids))))
        out.append(std::move(m.message));
    // What came for mails expunged elsewhere are placeholders.
    if (d->expungeIssued)
        out.clear();
    return out;
}

std::optional<QByteArray> EtpanImapConnection::uidFetchSection(qint64 uid, const QString &section, bool peek)
{
    SetPtr set = uidSet({uid});
    // Made before anything is sent: a malformed section name throws here and leaves the connection
    // as it was.
    mailimap_section *spec = sectionFor(section);
    mailimap_fetch_att *att = peek ? mailimap_fetch_att_new_body_peek_section(spec)
                                   : mailimap_fetch_att_new_body_section(spec);
    const QString what = QStringLiteral("UID FETCH %1 (UID BODY%2[%3])")
                             .arg(uid)
                             .arg(peek ? QStringLiteral(".PEEK") : QString(), section);
    for (FetchedMessage &m : d->fetch(set.get(), true, {mailimap_fetch_att_new_uid(), att}, what)) {
        if (m.message.uid == uid && m.section && !d->expungeIssued)
            return m.section;
    }
    return std::nullopt;
}

std::optional<QMap<QString, QByteArray>> EtpanImapConnection::uidFetchSections(qint64 uid, const QStringList &sections,
                                                                              bool peek)
{
    SetPtr set = uidSet({uid});
    // The attributes have no owner until fetch() takes them over, so a section name refused
    // halfway through the loop has to free those made before it.
    std::vector<mailimap_fetch_att *> atts{mailimap_fetch_att_new_uid()};
    QString what = QStringLiteral("UID FETCH %1 (UID").arg(uid);
    try {
        for (const QString &section : sections) {
            // Headers never set \Seen by themselves.
            const bool peekThis = peek || section == QLatin1String("HEADER") || section.endsWith(QLatin1String(".MIME"));
            mailimap_section *spec = sectionFor(section);
            atts.push_back(peekThis ? mailimap_fetch_att_new_body_peek_section(spec)
                                    : mailimap_fetch_att_new_body_section(spec));
            what += QStringLiteral(" BODY%1[%2]").arg(peekThis ? QStringLiteral(".PEEK") : QString(), section);
        }
    } catch (...) {
        for (mailimap_fetch_att *att : atts)
            mailimap_fetch_att_free(att);
        throw;
    }
    what += QLatin1Char(')');
    for (FetchedMessage &m : d->fetch(set.get(), true, atts, what)) {
        if (m.message.uid != uid || d->expungeIssued)
            continue;
        // All sections or none: one missing section rejects the answer, so the caller need not
        // check for gaps. Names are compared as text with what sectionName() builds, so they must
        // be in plain form: "01.2" would be sent as 1.2, come back as "1.2" and count as missing.
        for (const QString &section : sections) {
            if (!m.sections.contains(section))
                return std::nullopt;
        }
        return std::move(m.sections);
    }
    return std::nullopt;
}

// Adds flags and leaves the others as they are. The silent form asks the server not to send the
// new flags back, so a caller that keeps its own copy has to update it.
void EtpanImapConnection::uidStoreAddFlags(const QList<qint64> &uids, int flags)
{
    SetPtr set = uidSet(uids);
    mailimap_store_att_flags *store = mailimap_store_att_flags_new_add_flags_silent(flagList(flags));
    const QString what = QStringLiteral("UID STORE %1 +FLAGS.SILENT %2").arg(uidSetText(uids), flagsText(flags));
    d->record(what);
    const int rc = mailimap_uid_store(d->session(), set.get(), store);
    // Freed before check(), which may throw. The flag list went into this structure and is freed
    // with it.
    mailimap_store_att_flags_free(store);
    d->check(rc, what);
}

void EtpanImapConnection::uidCopy(const QList<qint64> &uids, const QString &path)
{
    SetPtr set = uidSet(uids);
    const QString what = QStringLiteral("UID COPY %1 %2").arg(uidSetText(uids), path);
    d->record(what);
    // The temporary from toUtf8() lives until the end of the whole expression, so the pointer
    // stays valid during the call.
    d->check(mailimap_uid_copy(d->session(), set.get(), path.toUtf8().constData()), what);
}

// Sends the command without asking for the MOVE capability. There is no fallback to copy and
// expunge here; a refusal reaches the caller as MailClientError.
void EtpanImapConnection::uidMove(const QList<qint64> &uids, const QString &path)
{
    SetPtr set = uidSet(uids);
    const QString what = QStringLiteral("UID MOVE %1 %2").arg(uidSetText(uids), path);
    d->record(what);
    d->check(mailimap_uid_move(d->session(), set.get(), path.toUtf8().constData()), what);
}

// Removes messages that are in the set and also carry \Deleted. Other messages marked as deleted,
// perhaps by another client, stay.
void EtpanImapConnection::uidExpunge(const QList<qint64> &uids)
{
    SetPtr set = uidSet(uids);
    const QString what = QStringLiteral("UID EXPUNGE %1").arg(uidSetText(uids));
    d->record(what);
    d->check(mailimap_uid_expunge(d->session(), set.get()), what);
}

// Takes no set: the server removes every message of the selected mailbox that is marked \Deleted,
// whoever marked it. Where that is too much, uidExpunge() is the narrower choice.
void EtpanImapConnection::expunge()
{
    d->record(QStringLiteral("EXPUNGE"));
    d->check(mailimap_expunge(d->session()), QStringLiteral("EXPUNGE"));
}

std::optional<std::pair<qint64, qint64>> EtpanImapConnection::append(const QString &path, int flags,
                                                             const QByteArray &message)
{
    const QString what = QStringLiteral("APPEND %1 %2").arg(path, flagsText(flags));
    d->record(what);
    mailimap_flag_list *list = flagList(flags);
    uint32_t uidValidity = 0;
    uint32_t uid = 0;
    // The length is passed along, so the message need not be free of zero bytes. The flag list
    // remains ours and is freed below before check() can throw.
    const int rc = mailimap_uidplus_append(d->session(), path.toUtf8().constData(), list, nullptr,
                                           message.constData(), size_t(message.size()), &uidValidity, &uid);
    mailimap_flag_list_free(list);
    d->check(rc, what);
    // Neither number can be 0 in IMAP, so a 0 means that the server sent no APPENDUID. The message
    // is stored all the same; the caller merely does not learn its UID.
    if (uidValidity == 0 || uid == 0)
        return std::nullopt;
    return std::make_pair(qint64(uidValidity), qint64(uid));
}

// Answers from what the server announced and sends nothing. Without a session the answer is false.
// IDLE and UIDPLUS have helpers of their own in the library; other names are looked up as
// extensions, through a signature that lacks const.
bool EtpanImapConnection::hasCapability(const char *name) const
{
    if (!d->imap)
        return false;
    if (qstricmp(name, "IDLE") == 0)
        return mailimap_has_idle(d->imap);
    if (qstricmp(name, "UIDPLUS") == 0)
        return mailimap_has_uidplus(d->imap);
    return mailimap_has_extension(d->imap, const_cast<char *>(name));
}

// Waits in one of two ways: on the stream with IDLE, or on the control's condition variable
// between two NOOPs. A failure once the loop runs, including an exception from onChange derived
// from std::exception, ends the watch quietly. The caller therefore learns how it ended from the
// control. It returns at once when no mailbox is selected.
void EtpanImapConnection::watch(WatchControl &control, const std::function<void()> &onChange,
                        std::chrono::seconds idleRenewal, std::chrono::seconds pollInterval)
{
    if (!isConnected() || !d->imap->imap_selection_info)
        return;
    const bool idle = hasCapability("IDLE");
    mailstream *stream = d->imap->imap_stream;
    {
        // Checking for a stop and publishing the stream happen under one lock. An interrupt() that
        // came earlier is seen in m_stop, and a later one finds a stream it can wake.
        std::lock_guard lock(control.m_mutex);
        if (control.m_stop)
            return;
        if (idle) {
            if (mailstream_setup_idle(stream) != 0)
                return;
            control.m_idleStream = stream;
        }
    }
    // Runs on each way out from here on, exceptions included. It holds the control's mutex, so
    // interrupt() cannot reach for the stream while its idle set-up is being removed, and finds
    // null afterwards.
    struct Teardown {
        WatchControl &control;
        mailstream *stream;
        bool idle;
        ~Teardown()
        {
            std::lock_guard lock(control.m_mutex);
            control.m_waiting = false;
            if (idle && control.m_idleStream) {
                mailstream_unsetup_idle(stream);
                control.m_idleStream = nullptr;
            }
        }
    } teardown{control, stream, idle};

    // The count to compare with after each wait, so that a mere renewal of IDLE is not taken for
    // news.
    uint32_t lastExists = d->imap->imap_selection_info->sel_exists;
    // With QRESYNC an expunge comes as VANISHED, which leaves the library's
    // message count as it was.
    const auto vanishedSeen = [&] {
        // Looks at the data of the last answer only, so it has to be asked right after the command
        // that may have brought it.
        const mailimap_response_info *info = d->imap->imap_response_info;
        if (!d->qresync || !info || !info->rsp_extension_list)
            return false;
        for (clistiter *it = clist_begin(info->rsp_extension_list); it; it = clist_next(it)) {
            const auto *data = static_cast<const mailimap_extension_data *>(clist_content(it));
            if (data && data->ext_extension && data->ext_extension->ext_id == MAILIMAP_EXTENSION_QRESYNC
                && data->ext_type == MAILIMAP_QRESYNC_TYPE_VANISHED)
                return true;
        }
        return false;
    };
    // The new count is stored before onChange() runs, so the same change is not reported twice. If
    // the count goes from 41 to 42 the callback runs once, and at the next look 42 equals 42.
    auto noticeChange = [&]() {
        if (!d->imap->imap_selection_info)
            return;
        const uint32_t exists = d->imap->imap_selection_info->sel_exists;
        if (exists != lastExists || vanishedSeen()) {
            lastExists = exists;
            onChange();
        }
    };
    try {
        // The control's own call is the engine's, which this library does
        // not link.
        const auto stopRequested = [&control] {
            std::lock_guard lock(control.m_mutex);
            return control.m_stop;
        };
        while (!stopRequested()) {
            if (idle) {
                // Returns once the server has agreed to IDLE. The flags are set after that, so a
                // refused IDLE does not count as having waited.
                d->check(mailimap_idle(d->imap), QStringLiteral("IDLE"));
                {
                    std::lock_guard lock(control.m_mutex);
                    control.m_waiting = true;
                    control.m_waited = true;
                }
                // The mutex is not held during the wait, because interrupt() needs it to wake the
                // stream. The wait ends on news, on an interrupt or after the renewal time.
                const int waited = mailstream_wait_idle(stream, int(idleRenewal.count()));
                // Sent before the result is looked at: the server accepts no other command while
                // it idles, so even an interrupted watch leaves the connection ready for the next
                // one.
                d->check(mailimap_idle_done(d->imap), QStringLiteral("DONE"));
                // An interrupt is not among these cases. It still reports a change that arrived
                // along with it, and then the loop's condition ends the watch.
                if (waited == MAILSTREAM_IDLE_ERROR || waited == MAILSTREAM_IDLE_CANCELLED)
                    return;
                noticeChange();
            } else {
                std::unique_lock lock(control.m_mutex);
                control.m_waiting = true;
                control.m_waited = true;
                // The predicate covers an interrupt that came before the wait began as well as a
                // wake-up without cause. The wait releases the mutex while it sleeps, so
                // interrupt() can take it.
                control.m_wake.wait_for(lock, pollInterval, [&] { return control.m_stop; });
                if (control.m_stop)
                    return;
                // Released before the NOOP, which may wait on the network; held on, the mutex
                // would block interrupt() for that long.
                lock.unlock();
                // A NOOP gives the server the occasion to report a changed message count, which
                // the library enters into the selection data that noticeChange() reads.
                d->check(mailimap_noop(d->imap), QStringLiteral("NOOP"));
                noticeChange();
            }
        }
    } catch (const std::exception &) {
        // A failed watch only ends the watch; the next command finds out.
    }
}

QStringList EtpanImapConnection::commandLog() const
{
    QMutexLocker lock(&d->logMutex);
    return d->log;
}

// ---------------------------------------------------------------------------
// SMTP

namespace {

// One SMTP exchange on a TLS stream, which it owns together with the line buffer. Its destructor
// closes the stream on each way out, so a refused step leaves no connection behind. Steps go
// through expect(), which sends a command and judges the reply before the next one is sent.
class SmtpConversation {
public:
    explicit SmtpConversation(mailstream *stream) : m_stream(stream), m_line(mmap_string_new("")) {}
    ~SmtpConversation()
    {
        mmap_string_free(m_line);
        mailstream_close(m_stream);
    }

    // The reply code and the text of its last line.
    std::pair<int, QString> reply()
    {
        // A dash after the code announces a further line; a blank, or nothing, ends the reply. The
        // texts are joined with blanks: "250-a" followed by "250 b" gives 250 and "a b". A code
        // that is not a number becomes 0, which no step accepts.
        QStringList lines;
        for (;;) {
            // The line lives in m_line and is overwritten by the next read, so it is copied before
            // the loop goes on.
            const char *line = mailstream_read_line_remove_eol(m_stream, m_line);
            if (!line)
                throw MailSocketError("the stream to the mail server broke");
            const QByteArray text(line);
            if (text.size() < 3)
                throw MailClientError(QStringLiteral("unreadable answer from the mail server"));
            lines.append(QString::fromUtf8(text.mid(4)).trimmed());
            if (text.size() == 3 || text.at(3) != '-')
                return {text.left(3).toInt(), lines.join(QLatin1Char(' '))};
        }
    }

    // Flushes at once, since the stream buffers its output: an unsent command would leave both
    // sides waiting for each other.
    void send(const QByteArray &line)
    {
        if (mailstream_write(m_stream, line.constData(), size_t(line.size())) < 0
            || mailstream_flush(m_stream) < 0)
            throw MailSocketError("the stream to the mail server broke");
    }

    // An empty command sends nothing and just reads a reply, as needed for the greeting and for
    // the answer to the message data.
    void expect(const QByteArray &command, std::initializer_list<int> accepted)
    {
        if (!command.isEmpty())
            send(command + "\r\n");
        const auto [code, text] = reply();
        for (int ok : accepted) {
            if (code == ok)
                return;
        }
        // These SMTP codes concern authentication and get the wording the IMAP side uses, at
        // whichever step they come. The server's text is kept, as it often names the reason.
        if (code == 535 || code == 534 || code == 530)
            throw MailClientError(QStringLiteral("authentication failed: ") + text);
        throw MailClientError(text.isEmpty() ? QStringLiteral("the mail server refused the message") : text);
    }

private:
    mailstream *m_stream;
    MMAPString *m_line;
};

// An address for MAIL FROM or RCPT TO: no blanks, controls or brackets that
// could change the command.
QByteArray envelopeAddress(const QString &address)
{
    // A line break inside an address would end the command and start another; a bracket would
    // close the address early. Characters beyond ASCII pass and go out as UTF-8. The error text is
    // simplified so that such breaks do not end up in it.
    for (const QChar c : address) {
        if (c.unicode() <= 0x20 || c == QLatin1Char('<') || c == QLatin1Char('>') || c.unicode() == 0x7F)
            throw MailClientError(QStringLiteral("invalid address: ") + address.simplified());
    }
    if (!address.contains(QLatin1Char('@')))
        throw MailClientError(QStringLiteral("invalid address: ") + address);
    return address.toUtf8();
}

} // namespace

void EtpanMailProtocol::submitSmtp(const MailEndpoint &endpoint, const QString &login, const QString &password,
                                   const QString &clientDomain, const QString &from, const QStringList &recipients,
                                   const QByteArray &message) const
{
    if (recipients.isEmpty())
        throw MailClientError(QStringLiteral("the message has no recipient"));
    // Every address is checked before the connection is opened, so a bad one costs neither a login
    // nor a transaction begun in vain.
    QList<QByteArray> targets;
    for (const QString &recipient : recipients)
        targets.append(envelopeAddress(recipient));
    const QByteArray sender = envelopeAddress(from);

    SmtpConversation smtp(openTls(endpoint));
    smtp.expect({}, {220});
    smtp.expect("EHLO " + clientDomain.toUtf8(), {250});
    // PLAIN takes three fields separated by zero bytes: an empty identity to act as, the login and
    // the password. For the login "u" and the password "p" that is 4 bytes, which become 8
    // characters of base64.
    const QByteArray token = QByteArray('\0' + login.toUtf8() + '\0' + password.toUtf8()).toBase64();
    smtp.expect("AUTH PLAIN " + token, {235});
    smtp.expect("MAIL FROM:<" + sender + ">", {250});
    // 251 means that the server will forward to an address that is not its own. A recipient that
    // is refused throws before DATA, so the message goes to all recipients or to none.
    for (const QByteArray &target : targets)
        smtp.expect("RCPT TO:<" + target + ">", {250, 251});
    smtp.expect("DATA", {354});
    // Dot-stuffing, and CRLF line ends throughout.
    QByteArray data;
    // Some room beyond the message for added dots and carriage returns; the array grows by itself
    // if that is not enough.
    data.reserve(message.size() + 64);
    qsizetype start = 0;
    while (start < message.size()) {
        qsizetype end = message.indexOf('\n', start);
        // The last line may lack its line break. It is taken up to the end of the message and gets
        // one below.
        if (end < 0)
            end = message.size();
        QByteArray line = message.mid(start, end - start);
        // Drops the carriage return of a line that already ended in CRLF, so that the CRLF added
        // below does not double it.
        if (line.endsWith('\r'))
            line.chop(1);
        // A line holding a single dot ends the message in SMTP. The receiver removes one leading
        // dot, so the extra one keeps the text as it was and the message in one piece.
        if (line.startsWith('.'))
            data += '.';
        data += line + "\r\n";
        // Continues after the line break. "a\n.b" leaves the loop as "a\r\n..b\r\n"; a message
        // that ends in a line break gets no empty line added, because start then equals its size.
        start = end + 1;
    }
    data += ".\r\n";
    smtp.send(data);
    // The reply that counts: with this 250 the server takes charge of the message. Failures up to
    // and including this step reach the caller as exceptions, and later ones do not.
    smtp.expect({}, {250});
    try {
        smtp.expect("QUIT", {221});
    } catch (const std::exception &) {
        // The message is accepted; a rough goodbye changes nothing.
    }
}

MailProtocol &etpanMailProtocol()
{
    return protocol();
}

} // namespace velmira::mail

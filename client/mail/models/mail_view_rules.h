#pragma once

#include "mail/models/mail_models.h"

#include <QDateTime>
#include <QString>
#include <QStringView>
#include <QUrl>

#include <optional>

namespace velmira {

// Screen rules of the mail tab, the detail screen and the HTML view that
// need no screen.
namespace mailview {

// A row's time: "HH:mm" today, "昨天" for yesterday, else "MM-dd"; empty
// without a date. Both times are taken in local time.
QString formatMessageTime(const std::optional<QDateTime> &date, const QDateTime &now);

// "周一" … "周日"; empty without a date.
QString weekdayLabel(const std::optional<QDateTime> &date);

// "yyyy-MM-dd HH:mm", or "未知时间" without a date.
QString formatDetailTime(const std::optional<QDateTime> &date);

// A subject for titles and dialogs: "无主题邮件" when blank.
QString displaySubject(const QString &subject);

// A sender, subject, recipient or file name of a mail as the screens show
// it: without bidirectional controls, so "invoice\u202Efdp.exe" cannot pose
// as "invoiceexe.pdf".
QString shownText(const QString &text);

// How much of a subject the screens show: a sender's subject of a hundred
// thousand words would fill the whole page, and laying it out costs as much.
inline constexpr qsizetype kShownSubjectLength = 300;

// A subject as the screens show it: shownText, and past
// kShownSubjectLength characters cut (never inside a character) and ended
// with "…". Replies and forwards keep the whole subject.
QString shownSubject(const QString &subject);

// How many recipients a screen lists before it only counts them.
inline constexpr int kShownRecipients = 200;

// A recipient list ("a <x>，b <y>" as the mail service writes it, or split
// at commas outside quotes and angle brackets) as the screens show it:
// without bidirectional controls, and with more than `limit` recipients the
// first `limit` followed by " 等 N 人", N counting all of them. Its length
// is bounded whatever the mail holds.
QString shownRecipients(const QString &list, int limit = kShownRecipients);

// The sender's address is outside `universityDomain` (neither at it nor at
// one of its subdomains). A sender without an address is not external.
bool isExternalSender(QStringView sender, QStringView universityDomain);

// A file the system would run rather than show; such attachments are never
// opened directly, only their folder is.
bool isExecutableAttachment(QStringView fileName);
inline const QString kExecutableAttachmentNotice =
    QStringLiteral("此附件可能包含可执行程序，已打开所在文件夹，请确认来源后再打开。");

// The media type to open a file with: the part before the first ";",
// trimmed; "*/*" when that is empty.
QString openMimeType(QStringView contentType);

// "pdf", "image" or "file" by the file name's extension.
QString attachmentIconKind(QStringView fileName);

// How the HTML view answers one navigation.
struct MailNavigation {
    QUrl url;
    bool mainFrame = true;
    bool linkActivation = false;
};
struct MailNavigationDecision {
    bool allow = false;
    // An http(s) link the system browser should open instead.
    std::optional<QUrl> openExternally;

    friend bool operator==(const MailNavigationDecision &, const MailNavigationDecision &) = default;
};

// The private address the view serves document `id` at, under `scheme`: a
// host of its own and the path of `baseUrl` (the web-mail origin), so that
// the engine resolves a relative link of the mail just as the base would.
QUrl mailDocumentUrl(QStringView scheme, quint64 id, const QString &baseUrl);

// Sub-frames may load (the document's policy keeps them offline); in the
// main frame only the view's own load of `documentUrl` is allowed. Every
// other main-frame navigation is cancelled, so a refresh or a dropped link
// can never show an outside page inside the client; a cancelled link
// activation to http(s) goes to the system browser. A link relative to the
// document, which the engine resolved against `documentUrl` (made by
// mailDocumentUrl), goes to the same place under `baseUrl` instead.
MailNavigationDecision desktopHtmlMailNavigationPolicy(const MailNavigation &navigation, const QUrl &documentUrl,
                                                       const QString &baseUrl);

// The document with the client's light or dark style inside its head;
// `endRoom` more pixels after the mail's end, so its last line can scroll
// clear of what floats over the view's bottom corner.
QString themedHtml(const QString &html, bool dark, double endRoom = 0);

// The base the detail screen gives the view: the web-mail origin, or
// "about:blank" when it is blank.
QString effectiveBaseUrl(const QString &baseUrl);

// How much of a plain-text body the detail screen lays out: a text editor
// lays out a paragraph whole, and a mail of megabytes in one paragraph
// would take gigabytes and many seconds. Longer bodies show their start;
// the whole text stays copyable.
inline constexpr qsizetype kShownBodyLimit = 100000;

struct ShownBody {
    QString text;
    bool cut = false;
};

// The body as the detail screen shows it: whole when within `limit`
// characters, else its start, cut at the last line break of the last
// thousand characters before the limit where there is one, never inside a
// surrogate pair.
ShownBody shownBody(const QString &text, qsizetype limit = kShownBodyLimit);

} // namespace mailview
} // namespace velmira

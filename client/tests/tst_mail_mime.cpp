/*
 * Feeds raw header bytes, whole messages and HTML bodies to the mail text code and compares what
 * comes back with literals, without a server or a window. Many checks are round trips: what
 * buildMessage writes goes back through parseMime, and what buildRenderableHtml writes goes back
 * through HtmlDocument::parse, where liveParts looks for anything that could act. Part trees are
 * flattened with appendFlattened so that order and count can be compared as lists. The test slots
 * share no state, so one can be run alone.
 */
#include "mail/services/mail_body_text.h"
#include "mail/services/mail_message_parts.h"
#include "mail/services/mail_mime.h"
#include "core/html_document.h"
#include "support/hostile_html.h"

#include <QRegularExpression>
#include <QStringEncoder>
#include <QTest>

#include <optional>

using namespace velmira;
using namespace velmira::mail;

namespace {

// What would be live in a document: elements that run, load, submit, frame
// or redirect, password boxes, SVG and MathML, event handlers and script
// addresses. Empty when there is none.
QStringList liveParts(const HtmlDocument &document)
{
    // An entry is a tag name, or name@attribute for an attribute, such as "a@href". One element
    // can add several entries, and comparing the list with an empty one makes a failure print what
    // was found.
    QStringList live;
    // The document's own: its charset, viewport and policy.
    static const QStringList active = {"script", "iframe", "frame", "frameset", "object", "embed", "applet",
                                       "base", "form", "link", "portal"};
    // The walk covers head and body alike, so the metas and styles that the document itself writes
    // pass through the same test as the sender's markup.
    for (const HtmlElement &element : document.select(u"*")) {
        const QString name = element.tagName();
        // The namespace check catches SVG and MathML elements without a list of their names. The
        // password type is compared without regard to case because browsers read type=PASSWORD the
        // same way.
        if (active.contains(name) || !element.isHtml()
            || (name == u"meta" && element.attributeOr(u"http-equiv").compare(u"Content-Security-Policy") != 0
                && !element.hasAttribute(u"charset") && !element.hasAttribute(u"name"))
            || name == u"template"
            || (name == u"input" && element.attributeOr(u"type").compare(u"password", Qt::CaseInsensitive) == 0))
            live.append(name);
        for (const auto &[attribute, value] : element.attributes()) {
            // Browsers drop tabs and line breaks inside an address and control characters before
            // it, so "java\nscript:x" still runs. The blanks are taken out of a copy before the
            // scheme is compared.
            QString compact = value;
            compact.remove(QRegularExpression(QStringLiteral("[\\x00-\\x20]")));
            // HTML parsing lower-cases attribute names, so a plain "on" prefix is enough for
            // ONCLICK too. Address schemes keep the case they were written in and need the
            // insensitive comparison.
            if (attribute.startsWith(u"on") || compact.startsWith(u"javascript:", Qt::CaseInsensitive)
                || compact.startsWith(u"vbscript:", Qt::CaseInsensitive))
                live.append(name + u'@' + attribute);
        }
    }
    return live;
}

// The document as a parser reads it, written out again.
QString rewritten(const QString &document)
{
    // The frame written here has fixed text and no white space between its tags, unlike the
    // document of buildRenderableHtml. A first rewrite can therefore differ from its source; the
    // stable comparison is between one rewrite and the next.
    const HtmlDocument parsed = HtmlDocument::parse(document);
    return QStringLiteral("<!DOCTYPE html>\n<html><head>") + parsed.head().innerHtml() + QStringLiteral("</head><body>")
        + parsed.body().innerHtml() + QStringLiteral("</body></html>");
}

QByteArray encodedWord(const char *charset, const QString &text)
{
    // One charset name picks the encoder and goes into the label, so the word is labelled
    // truthfully. A row that needs a wrong label replaces it in the result.
    QStringEncoder encoder(charset);
    const QByteArray bytes = encoder.encode(text);
    return QByteArray("=?") + charset + "?B?" + bytes.toBase64() + "?=";
}

QByteArray percentEncoded(const char *charset, const QString &text)
{
    // ASCII letters, digits and the dot stay as they are, so "课程表.doc" in GB18030 becomes
    // "%BF%CE%B3%CC%B1%ED.doc". Callers may cut this text at a multiple of three within the
    // escapes.
    QStringEncoder encoder(charset);
    return QByteArray(encoder.encode(text)).toPercentEncoding();
}

// Every header line of a built message either starts a field or continues
// the one before with a blank: nothing a value carried became a field.
QList<QByteArray> headerFieldNames(const QByteArray &message)
{
    // Names are kept in order and with repeats, so a caller can compare the whole header and
    // notice a field that was added, doubled or moved.
    QList<QByteArray> names;
    for (const QByteArray &line : message.left(message.indexOf("\r\n\r\n")).split('\n')) {
        // A folded line belongs to the field above it. A line break smuggled in through a value
        // would instead start its text at column 0, and that text would show up here as a name of
        // its own.
        if (line.startsWith(' ') || line.startsWith('\t'))
            continue;
        // Splitting on '\n' leaves a '\r' at the line's end, but it lies past the colon and does
        // not get into the name.
        names.append(line.left(line.indexOf(':')));
    }
    return names;
}

OutgoingMail mailFromAlice(const QString &to, const QString &text)
{
    // Sets sender, recipient, text and date; callers add the rest. The date is the current time,
    // so the built bytes differ between runs and tests compare fields and parts, not the whole
    // message.
    OutgoingMail mail;
    mail.from = QStringLiteral("alice@zuvi.edu.cn");
    mail.to = to;
    mail.text = text;
    mail.date = QDateTime::currentDateTime();
    return mail;
}

} // namespace

// Qt Test pairs a slot ending in _data with the slot of the same name and runs the latter once per
// row. The names and types given to addColumn have to match those in QFETCH, or the test aborts at
// run time.
class MailMimeTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void decodesHeaderWords_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QString>("decoded");
        // U+20000 lies outside GB2312, yet the word carries that label, so the decoder has to read
        // GB2312 as its superset GB18030. Taking the label literally would lose the last
        // character.
        QTest::newRow("GB2312 label, GB18030-only character") << encodedWord("GB18030", QStringLiteral("通知𠀀")).replace("GB18030", "GB2312") << QStringLiteral("通知𠀀");
        QTest::newRow("GBK") << encodedWord("GBK", QStringLiteral("期末考试安排")) << QStringLiteral("期末考试安排");
        QTest::newRow("Big5") << encodedWord("Big5", QStringLiteral("課程公告")) << QStringLiteral("課程公告");
        // In the Q form an underscore stands for a blank, while =E4=BD=A0 are the three UTF-8
        // bytes of one character.
        QTest::newRow("Q with underscores") << QByteArray("=?utf-8?Q?Hello_=E4=BD=A0=E5=A5=BD?=") << QStringLiteral("Hello 你好");
        // White space between two encoded words is dropped, but the blank between an encoded word
        // and plain text belongs to the text.
        QTest::newRow("adjacent words join") << QByteArray("=?UTF-8?B?5L2g?= =?UTF-8?B?5aW9?= world")
                                             << QStringLiteral("你好 world");
        QTest::newRow("plain text stays") << QByteArray("Re: plain") << QStringLiteral("Re: plain");
        // "中文" is E4 B8 AD E6 96 87 in UTF-8, D6 D0 CE C4 in GBK.
        QTest::newRow("B words split inside a character") << QByteArray("=?UTF-8?B?5Lg=?= =?UTF-8?B?reaWhw==?=")
                                                          << QStringLiteral("中文");
        // The first word holds the single byte D6 and the second D0 CE C4, so their bytes have to
        // be joined before decoding. The charset is spelt gbk once and GBK once, and a folded line
        // lies between: neither may keep the words apart.
        QTest::newRow("GBK words split inside a character") << QByteArray("=?gbk?B?1g==?=\r\n =?GBK?B?0M7E?=")
                                                            << QStringLiteral("中文");
        QTest::newRow("Q words split inside a character") << QByteArray("=?utf-8?Q?=E4=B8?= =?utf-8?Q?=AD=E6=96=87?=")
                                                          << QStringLiteral("中文");
        // Without a label the bytes themselves decide. D6 D0 is not valid UTF-8, as D0 cannot
        // continue a character, so the header is read as GBK.
        QTest::newRow("raw GBK") << QByteArray("\xd6\xd0\xce\xc4 notice") << QStringLiteral("中文 notice");
        // A lone EB at the end is an unfinished character in both UTF-8 and GBK, which leaves
        // Latin-1, where it is ë.
        QTest::newRow("raw Latin-1") << QByteArray("Zo\xeb") << QStringLiteral("Zoë");
        // One charset for the whole raw header: "原始" (D4 AD CA BC) alone
        // would read as UTF-8.
        QTest::newRow("raw GBK, one word valid UTF-8")
            << QByteArray("\xd6\xd0\xce\xc4 GBK\xd4\xad\xca\xbc") << QStringLiteral("中文 GBK原始");
        // The encoded word follows its own label and the raw rest is judged apart from it. D4 AD
        // CA BC would pass as UTF-8, but the D6 D0 after it does not, so the whole raw stretch is
        // GBK.
        QTest::newRow("raw GBK beside an encoded word")
            << QByteArray("=?UTF-8?B?5L2g?= \xd4\xad\xca\xbc\xd6\xd0") << QStringLiteral("你 原始中");
    }

    void decodesHeaderWords()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QString, decoded);
        QCOMPARE(decodeHeaderText(raw), decoded);
    }

    void decodesAttachmentNames_data()
    {
        QTest::addColumn<QByteArray>("disposition");
        QTest::addColumn<QString>("fileName");
        // The star after the name marks a value of the form charset'language'text, with the text
        // percent-encoded; the language is empty here.
        QTest::newRow("RFC 2231 UTF-8") << QByteArray("attachment; filename*=UTF-8''%E6%88%90%E7%BB%A9.xlsx")
                                        << QStringLiteral("成绩.xlsx");
        // A character split between two pieces joins before decoding.
        const QByteArray gbk = percentEncoded("GB18030", QStringLiteral("课程表.doc"));
        // The first piece ends after "%BF" and the second starts with "%CE", the other half of the
        // first character. The charset stands in the first piece alone and holds for the joined
        // bytes.
        QTest::newRow("RFC 2231 GBK continuation")
            << QByteArray("attachment; filename*0*=gbk''" + gbk.left(3) + "; filename*1*=" + gbk.mid(3))
            << QStringLiteral("课程表.doc");
        // The standard allows no encoded word inside quotes, but mailers write them, so the quoted
        // value is decoded like header text.
        QTest::newRow("encoded word in quotes") << QByteArray("attachment; filename=\"" + encodedWord("Big5", QStringLiteral("課表.pdf")) + "\"")
                                                << QStringLiteral("課表.pdf");
        // A semicolon inside quotes is part of the name. Splitting the field at semicolons first
        // would give "a".
        QTest::newRow("quoted with semicolon") << QByteArray("attachment; filename=\"a;b.txt\"; size=3")
                                               << QStringLiteral("a;b.txt");
        // CR and LF become one underscore apiece, so the name stays on one line and its real
        // ending, .exe, stays in sight.
        QTest::newRow("line break shown as in saved names")
            << QByteArray("attachment; filename*=UTF-8''invoice.pdf%0D%0A.exe") << QStringLiteral("invoice.pdf__.exe");
        QTest::newRow("raw GBK") << QByteArray("attachment; filename=\"\xbf\xce\xb1\xed.pdf\"") << QStringLiteral("课表.pdf");
        // A NUL is a control character like the others: it must not end
        // the name before its extension.
        QTest::newRow("escaped NUL") << QByteArray("attachment; filename*=UTF-8''a%00b.pdf") << QStringLiteral("a_b.pdf");
        // Piece 0 has a star and is percent-decoded; piece 1 has none and is taken literally. The
        // NUL at the end of the first must not cut off the second.
        QTest::newRow("escaped NUL in a piece")
            << QByteArray("attachment; filename*0*=UTF-8''a%00; filename*1=b.pdf") << QStringLiteral("a_b.pdf");
        // QByteArrayLiteral takes its length from the literal. The QByteArray constructor used in
        // the other rows would stop at the NUL and leave the quote open.
        QTest::newRow("raw NUL") << QByteArrayLiteral("attachment; filename=\"a\0b.pdf\"") << QStringLiteral("a_b.pdf");
    }

    void decodesAttachmentNames()
    {
        QFETCH(QByteArray, disposition);
        QFETCH(QString, fileName);
        // The part is put together by hand, so the disposition reaches fileName() as the row wrote
        // it, with no parser in between to change a NUL or raw byte.
        MimePart part;
        part.headers.append({"Content-Disposition", disposition});
        QCOMPARE(part.fileName(), fileName);
    }

    void parsesNestedPartsInOrder()
    {
        // The text before the first boundary and after the last one belongs to no part, so neither
        // may appear in the list below. One boundary is quoted and the other is not.
        const QByteArray raw = "Subject: x\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
                               "preamble\r\n--outer\r\nContent-Type: multipart/alternative; boundary=inner\r\n\r\n"
                               "--inner\r\nContent-Type: text/plain; charset=utf-8\r\n"
                               "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
                               "caf=C3=A9 long=\r\nline\r\n--inner\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n--inner--\r\n"
                               "--outer\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment\r\n"
                               "Content-Transfer-Encoding: base64\r\n\r\nUERG\r\nLQ==\r\n--outer--\r\nepilogue\r\n";
        const MimePart message = parseMime(raw);
        QList<const MimePart *> parts;
        // The list is in document order with a container before its children, which is what makes
        // the fixed indexes below valid. Its pointers lead into message, which has to outlive
        // them.
        appendFlattened(message, parts);
        QStringList types;
        for (const MimePart *part : parts)
            types.append(part->mediaType());
        QCOMPARE(types, (QStringList{"multipart/mixed", "multipart/alternative", "text/plain", "text/html",
                                     "application/pdf"}));
        // "=C3=A9" is é, and "=" at a line's end joins the two lines into "longline". The line
        // break before the next boundary belongs to the boundary, so the text has none at its end.
        QCOMPARE(firstBodyOfType(message, QStringLiteral("text/plain"))->decodedText(), QStringLiteral("café longline"));
        // The base64 text is broken across lines: "UERG" gives "PDF" and "LQ==" gives "-". Line
        // breaks inside it are skipped.
        QCOMPARE(parts[4]->decodedBytes(), QByteArray("PDF-"));
        QCOMPARE(firstBodyOfType(message, QStringLiteral("application/pdf")), nullptr); // attachments are no body
    }

    // The fields that say how a part is read count as the MIME library
    // counts them, the last of each: the second type splits the body.
    void readsTheLastOfTwoContentFields()
    {
        const MimePart message = parseMime("Subject: x\r\nContent-Type: text/plain\r\n"
                                           "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
                                           "--b\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: 8bit\r\n"
                                           "Content-Transfer-Encoding: base64\r\n\r\naGk=\r\n--b--\r\n");
        // Had the first Content-Type counted, this would be a plain text message without children.
        QVERIFY(message.isMultipart());
        QCOMPARE(message.children.size(), 1);
        // "aGk=" is "hi" in base64. Reading the first transfer encoding, 8bit, would leave the
        // letters as they are.
        QCOMPARE(firstBodyOfType(message, QStringLiteral("text/plain"))->decodedText(), QStringLiteral("hi"));
        QCOMPARE(message.rawHeader("Subject"), QByteArray("x"));
    }

    // Address fields as the MIME library reads them.
    void parsesAddressLists_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QStringList>("written");
        // Rows write an address as name|address. Here the name holds an @ itself, and the part in
        // angle brackets is still the address.
        QTest::newRow("an @ in the name") << QByteArray("jang@xyz <jang@xyzlinux.it>")
                                          << QStringList{QStringLiteral("jang@xyz|jang@xyzlinux.it")};
        // An address without a domain is kept, with an empty name before the bar.
        QTest::newRow("local-only") << QByteArray("root") << QStringList{QStringLiteral("|root")};
        // The group's name is dropped and its members are listed flat. The semicolon ends the
        // group, not the list, so the address after it is still read.
        QTest::newRow("group members") << QByteArray("g: a@x.org, b@y.org;, c@z.org")
                                       << QStringList{QStringLiteral("|a@x.org"), QStringLiteral("|b@y.org"),
                                                      QStringLiteral("|c@z.org")};
        QTest::newRow("encoded and raw GBK names")
            << QByteArray("=?UTF-8?B?5byg5LiJ?= <z@x.cn>, \"\xc0\xee\xcb\xc4\" <l@x.cn>")
            << QStringList{QStringLiteral("张三|z@x.cn"), QStringLiteral("李四|l@x.cn")};
        // A group without members adds nothing; its name must not turn up as an address.
        QTest::newRow("empty group") << QByteArray("undisclosed-recipients:;") << QStringList{};
    }
    void parsesAddressLists()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QStringList, written);
        QStringList got;
        for (const MailAddress &address : parseAddressList(raw))
            got.append(address.name + u'|' + address.address);
        QCOMPARE(got, written);
    }

    // Groups nested without end (RFC 5322 has none inside another) are read
    // flat, in linear time, and never deeper than the thread's stack.
    void readsGroupsNestedWithoutEnd()
    {
        // This is 400,000 bytes in one field. A reader that called itself for each group would go
        // 200,000 calls deep and run out of stack, which ends the process instead of failing the
        // test.
        const QByteArray nested = QByteArray("g:").repeated(200000);
        const MimePart message = parseMime("From: a@x.org\r\nTo: " + nested + "\r\nSubject: deep\r\n\r\nbody\r\n");
        // The field after the nested one is still read, so the nesting does not swallow the rest
        // of the header.
        QCOMPARE(message.header("Subject"), QStringLiteral("deep"));
        // value(0) on an empty list gives a default address, so a lost From field fails the
        // comparison rather than reading past the end.
        QCOMPARE(parseAddressList(message.rawHeader("From").value_or(QByteArray())).value(0).address,
                 QStringLiteral("a@x.org"));
        (void)parseAddressList(nested + " b@y.org" + QByteArray(";").repeated(200000));
        // Nesting a mailer may write stays as it is.
        QCOMPARE(parseAddressList("team: a@x.org, b@y.org;").size(), 2);
    }

    // A sender's mail of thousands of tiny parts is read into a thousand;
    // what lies past them comes whole as one attachment, so nothing of the
    // mail is lost. Mail below the bound is read as it stands.
    void boundsTheNumberOfParts_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("read");
        // 997 texts, the two multiparts and the HTML part at the end make exactly 1000, the
        // largest mail that is read as it stands.
        QTest::newRow("below the bound") << 997 << 997;
        // The two multiparts and 998 texts fill the thousand; the remaining 502 texts and the HTML
        // part go into the attachment.
        QTest::newRow("past the bound") << 1500 << 998;
    }
    void boundsTheNumberOfParts()
    {
        QFETCH(int, count);
        QFETCH(int, read);
        // With the top and the related multipart, the bound falls after
        // 998 parts.
        QByteArray raw = "Subject: x\r\nContent-Type: multipart/mixed; boundary=\"a\"\r\n\r\n"
                         "--a\r\nContent-Type: multipart/related; boundary=\"ab\"\r\n\r\n";
        // The texts carry their number, so the checks below can tell which part came last and
        // where the rest begins.
        for (int i = 0; i < count; ++i)
            raw += "--ab\r\nContent-Type: text/plain\r\n\r\npart " + QByteArray::number(i) + "\r\n";
        // The outer boundary "a" is the beginning of the inner one, "ab", so a parser that
        // compared just the start of a line would take an inner separator for an outer one.
        raw += "--ab--\r\n--a\r\nContent-Type: text/html\r\n\r\n<p>last</p>\r\n--a--\r\n";
        const MimePart message = parseMime(raw);
        QList<const MimePart *> parts;
        appendFlattened(message, parts);
        QCOMPARE(message.children.first().children.size(), read);
        // Numbers start at 0, so for 1500 parts the last one read as a part is "part 997".
        QCOMPARE(message.children.first().children.last().decodedText(),
                 QStringLiteral("part %1").arg(read - 1));
        if (read == count) {
            // The three beyond the texts are the top multipart, the related multipart and the HTML
            // part.
            QCOMPARE(parts.size(), count + 3);
            QCOMPARE(firstBodyOfType(message, QStringLiteral("text/html"))->decodedText(), QStringLiteral("<p>last</p>"));
            return;
        }
        // The rest of the mail, from the first part past the bound, as sent.
        QCOMPARE(parts.size(), read + 3);
        const MimePart &rest = *parts.last();
        QCOMPARE(rest.fileName(), QStringLiteral("邮件其余部分.eml"));
        QVERIFY(rest.header("Content-Disposition")->startsWith(QStringLiteral("attachment")));
        // The expected bytes start at the headers of part 998, after its separator line, and run
        // to the end of the mail, closing boundaries included.
        const QByteArray expected = raw.mid(raw.indexOf("Content-Type: text/plain\r\n\r\npart " + QByteArray::number(read)));
        QCOMPARE(rest.decodedBytes(), expected);
        // The HTML part now lies inside the attachment, so a caller looking for an HTML body gets
        // a null pointer and has to cope with it.
        QCOMPARE(firstBodyOfType(message, QStringLiteral("text/html")), nullptr);
    }

    // One picture referred to a thousand times fills the document only up
    // to a bound; the references past it stay as they are and load nothing.
    void inlineImagesStayWithinABound()
    {
        // 64 KiB become 87,384 characters of base64. A thousand copies would be over 87 million,
        // more than twice the limit checked below, so the test cannot pass without a bound.
        const QByteArray image = QByteArray(64 * 1024, 'p');
        const QString html = QStringLiteral("<img src=\"cid:p@x\">").repeated(1000);
        // Setting whole by hand gives withInlineImages the parsed parts it searches for the
        // Content-ID, with no IMAP server involved.
        ImapMessage message;
        message.whole = parseMime("Subject: x\r\nContent-Type: multipart/related; boundary=r\r\n\r\n"
                                  "--r\r\nContent-Type: text/html\r\n\r\n" + html.toUtf8() + "\r\n"
                                  "--r\r\nContent-Type: image/png\r\nContent-ID: <p@x>\r\n"
                                  "Content-Transfer-Encoding: base64\r\n\r\n" + image.toBase64() + "\r\n--r--\r\n");
        const QString shown = withInlineImages(html, message);
        QVERIFY(shown.startsWith(QStringLiteral("<img src=\"data:image/png;base64,") + QString::fromLatin1(image.toBase64())));
        QVERIFY(shown.size() < 40 * 1024 * 1024);
        // The document ends with the last reference as it was written, so the bound falls between
        // references and leaves no half picture at the end.
        QVERIFY(shown.endsWith(QStringLiteral("<img src=\"cid:p@x\">")));
    }

    void buildsMessagesWithoutInjectedHeaders()
    {
        OutgoingMail mail = mailFromAlice(QStringLiteral("王老师 <t@zuvi.edu.cn>, bob@zuvi.edu.cn"), QStringLiteral("正文"));
        mail.bcc = QStringLiteral("dave@zuvi.edu.cn");
        // The subject and the extra header below both try to start a field of their own with a
        // line break inside the value.
        mail.subject = QStringLiteral("周报\r\nBcc: evil@zuvi.edu.cn");
        // The names try three things: a blank with non-ASCII letters, an ending in capitals, and a
        // dot with nothing after it.
        mail.attachments = {{QStringLiteral("成绩 单.PDF"), "%PDF"}, {QStringLiteral("notes."), "n"}};
        mail.extraHeaders = {{"In-Reply-To", QStringLiteral("<a@b>\r\nX-Evil: 1")}};
        mail.messageId = QStringLiteral("<id@zuvi.edu.cn>");

        const QByteArray submitted = buildMessage(mail, false);
        // The list is compared whole, so a Bcc or X-Evil field in the submitted message fails it.
        // The blind recipient set above must be missing here as well, since the recipients receive
        // this message.
        QCOMPARE(headerFieldNames(submitted), (QList<QByteArray>{"Date", "From", "To", "Message-ID", "Subject",
                                                                 "In-Reply-To", "MIME-Version", "Content-Type"}));
        // With true the same mail is written with its Bcc field, which tells the reader of that
        // copy who was addressed.
        const QByteArray copy = buildMessage(mail, true);
        QVERIFY(headerFieldNames(copy).contains("Bcc"));

        const MimePart parsed = parseMime(submitted);
        // CR and LF turn into one blank each, hence the two blanks. The text of the attempt
        // survives as part of the subject.
        QCOMPARE(*parsed.header("Subject"), QStringLiteral("周报  Bcc: evil@zuvi.edu.cn"));
        QCOMPARE(firstBodyOfType(parsed, QStringLiteral("text/plain"))->decodedText(), QStringLiteral("正文"));
        QList<const MimePart *> parts;
        appendFlattened(parsed, parts);
        // The four are the multipart itself, the text and the two attachments, in that order.
        QCOMPARE(parts.size(), 4);
        QCOMPARE(parts[2]->fileName(), QStringLiteral("成绩 单.PDF"));
        QCOMPARE(parts[2]->mediaType(), QStringLiteral("application/pdf"));
        QCOMPARE(parts[2]->decodedBytes(), QByteArray("%PDF"));
        // "notes." has no ending to look a type up by, so it falls back to plain bytes, while
        // ".PDF" above is matched without regard to case.
        QCOMPARE(parts[3]->mediaType(), QStringLiteral("application/octet-stream"));
        QCOMPARE(addressesIn(mail.to), (QStringList{"t@zuvi.edu.cn", "bob@zuvi.edu.cn"}));
    }

    // Folding keeps every line within 78 characters and gives the value back
    // unchanged, whatever blanks, long words or scripts it holds.
    void foldsHeadersWithoutChangingThem_data()
    {
        QTest::addColumn<QString>("subject");
        QTest::newRow("words") << QStringLiteral("Re: ") + QStringLiteral("weekly report ").repeated(12).trimmed();
        // Runs of two and three blanks show whether folding or unfolding swallows one, wherever
        // the line happens to break.
        QTest::newRow("double blanks") << QStringLiteral("a  b   c ").repeated(15).trimmed();
        QTest::newRow("one word longer than a line") << QString(120, u'x');
        // With "Subject: " before it, the first word already ends past column 78, so there is no
        // blank within the limit after the word.
        QTest::newRow("long first word") << QString(75, u'y') + QStringLiteral(" tail");
        // This subject holds no blank at all, so the lines have to be broken without one and the
        // pieces join again unchanged.
        QTest::newRow("Chinese") << QStringLiteral("关于期末考试安排与课程设计提交时间的通知（第二版，请以此为准）").repeated(3);
    }

    void foldsHeadersWithoutChangingThem()
    {
        QFETCH(QString, subject);
        OutgoingMail mail = mailFromAlice(QStringLiteral("bob@zuvi.edu.cn"), QStringLiteral("x"));
        mail.subject = subject;
        // Eight identifiers and their blanks come to 127 characters, so this field has to fold
        // too.
        mail.extraHeaders = {{"References", QStringLiteral("<a@zuvi.edu.cn> ").repeated(8).trimmed()}};
        const QByteArray built = buildMessage(mail, true);
        // Splitting on '\n' leaves the '\r' on the line, so 79 bytes here are 78 characters.
        for (const QByteArray &line : built.left(built.indexOf("\r\n\r\n")).split('\n'))
            QVERIFY2(line.size() <= 79 || !line.contains(' '), line.constData());
        const MimePart parsed = parseMime(built);
        // Parsing unfolds the lines, so equality shows that folding added and removed nothing.
        QCOMPARE(*parsed.header("Subject"), subject);
        QCOMPARE(*parsed.header("References"), mail.extraHeaders.first().second);
    }

    void sendsHtmlAsAnAlternative()
    {
        OutgoingMail mail = mailFromAlice(QStringLiteral("bob@zuvi.edu.cn"), QStringLiteral("plain"));
        mail.html = QStringLiteral("<p>rich</p>");
        const MimePart parsed = parseMime(buildMessage(mail, false));
        // The text and the HTML share a multipart/alternative that is the first child of the
        // message, not its top, even though this mail has no attachments.
        QCOMPARE(parsed.children.first().mediaType(), QStringLiteral("multipart/alternative"));
        QCOMPARE(firstBodyOfType(parsed, QStringLiteral("text/html"))->decodedText(), QStringLiteral("<p>rich</p>"));
    }

    void extractsReadableTextFromHtml_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("text");
        QTest::newRow("paragraphs") << QStringLiteral("<p>A</p><p>B</p>") << QStringLiteral("A\n\nB");
        QTest::newRow("line break") << QStringLiteral("A<br/>B") << QStringLiteral("A\nB");
        // The break comes from the end of a paragraph, not from its start, so text running into an
        // opening tag is joined to it.
        QTest::newRow("open paragraph after text") << QStringLiteral("A<p>B") << QStringLiteral("AB");
        // A no-break space and the blank after it count as one run and become a single blank.
        QTest::newRow("head, script and style left out")
            << QStringLiteral("<html><head><title>T</title><style>p{}</style></head><body>x<script>y()</script>"
                              "&nbsp; z</body></html>")
            << QStringLiteral("x z");
    }

    void extractsReadableTextFromHtml()
    {
        QFETCH(QString, html);
        QFETCH(QString, text);
        QCOMPARE(extractReadableHtml(html), text);
    }

    void wrapsHtmlInTheSandboxDocument()
    {
        // A body of nothing but white space gives an empty string, not a document with an empty
        // body.
        QCOMPARE(buildRenderableHtml(QStringLiteral(" \n\t ")), QString());
        const QString document = buildRenderableHtml(QStringLiteral(
            "<html><head><style>a > b { color: red }</style><meta http-equiv=\"Content-Type\" content=\"text/html\">"
            "<base href=\"https://x.test/\"></head><body><!-- note --><p title='say \"hi\"'>A &amp; B<br>"
            "<img src=\"cid:logo\"></p><script>x()</script><form action=\"https://x.test/\"><input></form>"
            "<iframe src=\"https://x.test/\"></iframe><object></object><embed>"
            "<meta http-equiv=\" REFRESH \" content=\"0\"></body></html>"));
        QVERIFY(document.startsWith(QStringLiteral("<!DOCTYPE html>\n<html>\n  <head>\n    <meta charset=\"utf-8\">\n")));
        QVERIFY(document.endsWith(QStringLiteral("</body>\n</html>\n")));
        const qsizetype policy = document.indexOf(QStringLiteral("Content-Security-Policy"));
        QVERIFY(policy > 0);
        // A policy in a meta applies to what follows it, so it has to stand before the first thing
        // the sender wrote.
        QVERIFY(document.indexOf(QStringLiteral("    <style>a > b { color: red }</style>\n")) > policy);
        // The attribute comes back in double quotes with its inner quotes escaped. The paragraph
        // is followed directly by the body's end, so the form took its input with it. The cid:
        // address stays, as replacing it is the work of withInlineImages.
        QVERIFY(document.contains(QStringLiteral("<body><!-- note --><p title=\"say &quot;hi&quot;\">A &amp; B<br>"
                                                 "<img src=\"cid:logo\"></p></body>")));
        // No meta of the sender's: the document writes its own charset.
        QCOMPARE(document.count(QStringLiteral("<meta")), 3);
        // The refresh is written in capitals with blanks around it, so comparing the attribute as
        // it stands would miss it.
        for (const char *gone : {"<base", "<script", "<form", "<iframe", "<object", "<embed", "REFRESH", "Content-Type"})
            QVERIFY2(!document.contains(QLatin1String(gone)), gone);
    }

    // What the view shows of a long HTML body: pictures inline in "data:"
    // addresses do not count towards its 2 Mi characters, up to 32 Mi of
    // them; past either bound the body is cut, and says so.
    void boundsTheShownBodyApartFromItsPictures_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<qsizetype>("shown");
        QTest::addColumn<bool>("cut");
        // 3 Mi letters put one picture over the text's bound but well below the pictures' own.
        const QString picture = QStringLiteral("<img src=\"data:image/png;base64,") + QString(3 << 20, u'A')
            + QStringLiteral("\">");
        // Lengths are in UTF-16 units, not bytes: this text is 3 Mi units, though 9 MiB in UTF-8.
        const QString text = QString(3 << 20, u'字');
        QTest::newRow("short") << QStringLiteral("<p>通知</p>") << qsizetype(9) << false;
        // The paragraph is 16 characters: 3 and 4 for its tags and 9 between them. It is shown
        // whole because the picture before it does not count.
        QTest::newRow("picture of 3 Mi, text after it")
            << picture + QStringLiteral("<p>报名截止日期是周五</p>") << picture.size() + 16 << false;
        QTest::newRow("text of 3 Mi") << text << qsizetype(2 << 20) << true;
        // Ten pictures hold 30 Mi and the eleventh would make 33. The cut falls just before its
        // address, so the 10 extra characters are its opening `<img src="`.
        QTest::newRow("pictures past 32 Mi")
            << picture.repeated(11) + QStringLiteral("<p>end</p>") << picture.size() * 10 + 10 << true;
        QString pair = QString(2 << 20, u'x');
        // The last unit within the bound is the first half of a surrogate pair whose second half
        // comes after it. A cut at exactly 2 Mi would leave half a character, so the result is one
        // unit shorter.
        pair[(2 << 20) - 1] = QChar(0xD83D);
        QTest::newRow("never half a pair") << pair + QChar(0xDE00) + QStringLiteral("tail")
                                           << qsizetype((2 << 20) - 1) << true;
    }
    void boundsTheShownBodyApartFromItsPictures()
    {
        QFETCH(QString, html);
        QFETCH(qsizetype, shown);
        QFETCH(bool, cut);
        const BoundedHtml bounded = boundedHtmlPart(html);
        QCOMPARE(bounded.cut, cut);
        QCOMPARE(bounded.html.size(), shown);
        // The result is an unchanged start of the input: cutting neither rewrites markup nor
        // closes open tags.
        QVERIFY(html.startsWith(bounded.html));
    }

    // A table of more elements than one document holds: the view's document
    // ends at the bound with the rows before it, in order and inside their
    // table; the readable text holds every row, in order, and what follows.
    void aBodyPastTheBoundShowsItsStartInOrder()
    {
        // A row is six elements, the tr and its five cells, so 6000 rows come to 36,000.
        QString rows;
        for (int row = 1; row <= 6000; ++row)
            rows += QStringLiteral("<tr><td>第%1行</td><td>b</td><td>c</td><td>d</td><td>e</td></tr>").arg(row);
        const QString body = QStringLiteral("<p>名单：</p><table>") + rows + QStringLiteral("</table><p>名单结束。</p>");
        const RenderableHtml rendered = renderHtml(body);
        QVERIFY(rendered.cut);
        const HtmlDocument shown = HtmlDocument::parse(rendered.document);
        const QList<HtmlElement> shownRows = shown.select(u"tr");
        // The range leaves the exact bound open; it just has to cut the table somewhere past its
        // first thousand rows.
        QVERIFY(shownRows.size() > 1000 && shownRows.size() < 6000);
        // Row i has to carry the number i + 1, so a gap, a repeat or a swap fails at the first row
        // it touches.
        for (qsizetype i = 0; i < shownRows.size(); ++i)
            QCOMPARE(shownRows[i].children().value(0).text(), QStringLiteral("第%1行").arg(i + 1));
        QCOMPARE(shown.body().children().size(), 2); // the paragraph and the table, nothing moved out
        // A tenth of the text is roughly 600 rows and is not cut, so the flag follows from the
        // size and not from tables as such. The slice may end inside a tag, which HTML parsing
        // tolerates.
        QVERIFY(!renderHtml(QStringLiteral("<table>") + rows.left(rows.size() / 10) + QStringLiteral("</table>")).cut);

        // The readable text is taken from the body itself, not from the cut document, and so has
        // to reach the last row.
        const QString text = extractReadableHtml(body);
        QVERIFY2(text.startsWith(QStringLiteral("名单：\n第1行\nb\nc\nd\ne\n\n第2行")), qPrintable(QString(text.left(60)).replace(u'\n', u'|')));
        QVERIFY2(text.endsWith(QStringLiteral("第6000行\nb\nc\nd\ne\n\n名单结束。")), qPrintable(QString(text.right(60)).replace(u'\n', u'|')));
        qsizetype at = 0;
        for (int row = 1; row <= 6000; ++row) {
            const qsizetype next = text.indexOf(QStringLiteral("第%1行\nb\nc\nd\ne\n").arg(row), at);
            // indexOf gives -1 when the row is missing from the previous row's place onwards,
            // which also fails for a row that came too early. The message shows the text around
            // the row before it.
            QVERIFY2(next >= at, qPrintable(QString(text.mid(text.indexOf(QStringLiteral("第%1行").arg(row - 1)), 60)).replace(u'\n', u'|')));
            at = next;
        }
    }

    // Every hostile body comes out of the sanitiser with nothing live, and
    // its document reads back the same however often it is parsed again.
    void sanitisedBodiesStayInertWhenReadAgain_data()
    {
        QTest::addColumn<QString>("body");
        // MailHtmlViewTest runs the same bodies through the web engine. This test shows what the
        // parser makes of them and needs no display, so a new body in the shared list is covered
        // by both.
        for (const auto &[name, body] : test::hostileHtmlBodies())
            QTest::newRow(qPrintable(name)) << body;
    }
    void sanitisedBodiesStayInertWhenReadAgain()
    {
        QFETCH(QString, body);
        const QString document = buildRenderableHtml(body);
        QVERIFY(document.startsWith(QStringLiteral("<!DOCTYPE html>")));
        const HtmlDocument parsed = HtmlDocument::parse(document);
        QCOMPARE(liveParts(parsed), QStringList());
        // The head and body as written are the head and body read.
        const QString head = parsed.head().innerHtml();
        // The 7 is the length of "</head>". Style text that managed to end the head early would
        // make the parsed head shorter than the written one.
        QCOMPARE(QString(QStringLiteral("<head>") + head + QStringLiteral("</head>")),
                 document.mid(document.indexOf(QStringLiteral("<head>")),
                              document.indexOf(QStringLiteral("</head>")) + 7 - document.indexOf(QStringLiteral("<head>"))));
        // Some markup turns into different elements when it is written out and parsed again.
        // Looking for live parts after a second reading, and then for a rewrite that changes
        // nothing, covers such bodies.
        const QString once = rewritten(document);
        QCOMPARE(liveParts(HtmlDocument::parse(once)), QStringList());
        QCOMPARE(rewritten(once), once);
    }

    void sanitiserKeepsNamesAsTheParserReadThem()
    {
        // Names the parser does not know are written as it read them; one
        // that is not a plain name goes with what it holds.
        const QString document = buildRenderableHtml(
            QStringLiteral("<p>一<o:p>二</o:p><custom-card data-x=\"1\">三</custom-card><x\vy>四</x\vy>"
                           "<script\vx>alert(1)</script></p>"));
        // A vertical tab is no white space in HTML, so it becomes part of the tag name. The last
        // element is thus no script but one of unknown name, whose text would show as plain text
        // if its contents were kept.
        QCOMPARE(document.mid(document.indexOf(QStringLiteral("<body>"))),
                 QStringLiteral("<body><p>一<o:p>二</o:p><custom-card data-x=\"1\">三</custom-card></p></body>\n"
                                "</html>\n"));
        QVERIFY(!document.contains(QStringLiteral("四")));
        QVERIFY(!document.contains(QStringLiteral("alert")));
    }

    void normalizesReadableText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("normalized");
        QTest::newRow("blanks of every kind") << QStringLiteral("a \t\f\v\u00a0 b") << QStringLiteral("a b");
        // Blanks on either side of a break go entirely, while the two breaks stay as an empty
        // line.
        QTest::newRow("blanks around breaks") << QStringLiteral("a \t\n \n\t b") << QStringLiteral("a\n\nb");
        // Three or more breaks shrink to two, and a single one stays single.
        QTest::newRow("many breaks") << QStringLiteral("a\n\n\n \n\nb\nc") << QStringLiteral("a\n\nb\nc");
        // CR and the ideographic space U+3000 are not folded as blanks. The blank after the CR
        // goes because a line break follows it, the one before it stays.
        QTest::newRow("other white space kept") << QStringLiteral("a \r \nb\u3000 c") << QStringLiteral("a \r\nb\u3000 c");
        // At the ends U+3000 is removed too, although it is kept inside the text.
        QTest::newRow("trimmed") << QStringLiteral(" \n\u3000 a \n ") << QStringLiteral("a");
    }
    void normalizesReadableText()
    {
        QFETCH(QString, text);
        QFETCH(QString, normalized);
        QCOMPARE(normalizeReadableText(text), normalized);
    }

    void previewsCutAt88Characters()
    {
        QCOMPARE(buildPreview(QString(88, QLatin1Char('x'))), QString(88, QLatin1Char('x')));
        // The dots come on top of the 88 characters, so a cut preview is 91 long.
        QCOMPARE(buildPreview(QString(89, QLatin1Char('x'))), QString(88, QLatin1Char('x')) + QStringLiteral("..."));
        // A preview is one line, so breaks become blanks; normalizeReadableText keeps them as an
        // empty line in the check below.
        QCOMPARE(buildPreview(QStringLiteral(" a\u00a0\u00a0b \n\n\n\n c ")), QStringLiteral("a b c"));
        QCOMPARE(normalizeReadableText(QStringLiteral(" a \t b \n\n\n\n c ")), QStringLiteral("a b\n\nc"));
    }

    void sortsNewestFirstWithoutAStrictOrder()
    {
        struct Row {
            qint64 uid;
            std::optional<int> date;
        };
        // The rows are taken by value because mergeSort orders them in place, and just the uids
        // are returned for comparison.
        const auto order = [](std::vector<Row> rows) {
            // Dates compare only when both rows have one: no strict weak
            // order, which std::sort would not survive.
            mergeSort(rows, [](const Row &a, const Row &b) {
                if (a.date && b.date)
                    return *a.date > *b.date;
                // Without two dates to compare, the higher uid goes first.
                return a.uid > b.uid;
            });
            QList<qint64> uids;
            for (const Row &row : rows)
                uids.append(row.uid);
            return uids;
        };
        QCOMPARE(order({{1, std::nullopt}, {2, std::nullopt}}), (QList<qint64>{2, 1}));
        // A row with a date gets no precedence over one without: the uid decides, so 2 comes
        // before 1.
        QCOMPARE(order({{1, 99}, {2, std::nullopt}}), (QList<qint64>{2, 1}));
        QCOMPARE(order({{1, 30}, {2, 10}, {3, 20}}), (QList<qint64>{1, 3, 2}));
        // These rules go in a circle: 3 goes before 2 and 2 before 1 by uid, but 1 before 3 by
        // date. The result thus depends on how the sort proceeds. Merging pairs gives (2, 1), (4,
        // 3) and (5, 6), then (4, 3, 2, 1), then the list expected here. Another sorting method
        // may give a different one.
        QCOMPARE(order({{1, 50}, {2, std::nullopt}, {3, 10}, {4, std::nullopt}, {5, 70}, {6, 20}}),
                 (QList<qint64>{5, 6, 4, 3, 2, 1}));
    }
};

// The guiless main starts a QCoreApplication, so these tests run without a display.
QTEST_GUILESS_MAIN(MailMimeTest)
#include "tst_mail_mime.moc"

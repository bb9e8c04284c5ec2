/*
 * Pins the rules behind writing and showing a mail: draft recipients, subjects, quoted replies,
 * attachment limits, text commands, labels, link handling, themed HTML and sender avatars. The
 * functions under test take what they depend on as arguments, such as the current time, the campus
 * domain or the document address, so the tests need no account, network or window. Table-driven
 * tests take their rows from the slot with the same name plus _data. The HTML tests parse the
 * result again where the position of an element matters more than its text.
 */
#include "core/html_document.h"
#include "mail/models/mail_compose_rules.h"
#include "mail/models/mail_sender_avatar.h"
#include "mail/models/mail_view_rules.h"

#include <QTest>
#include <QTimeZone>

using namespace velmira;

namespace {

// Subject, sender and text hold characters that HTML must escape. The html field is left unset, so
// a reply quotes the plain text unless a test fills it in.
MailMessageDetail repliedMail()
{
    MailMessageDetail mail;
    mail.uid = 7;
    mail.subject = QStringLiteral("周报 <第3周>");
    mail.sender = QStringLiteral("王老师 <t@zuvi.edu.cn>");
    mail.to = QStringLiteral("alice@mail.zuvi.edu.cn");
    mail.date = QDateTime(QDate(2026, 3, 2), QTime(9, 5));
    mail.text = QStringLiteral("a & b\n<c>");
    mail.messageId = QStringLiteral("<m1@zuvi.edu.cn>");
    return mail;
}

// Attachment rules depend on the size of the content, so the filler byte does not matter.
QByteArray bytesOf(qint64 n)
{
    return QByteArray(n, 'x');
}

} // namespace

class MailScreenRulesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void extractEmailAndDraftRecipients_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("extracted");
        QTest::addColumn<QString>("draftList");
        // For each input, extracted is the first address found and draftList is what the recipient
        // field of a draft receives.
        QTest::newRow("name and angle address") << "王老师 <t@zuvi.edu.cn>" << "t@zuvi.edu.cn" << "t@zuvi.edu.cn";
        QTest::newRow("two addresses with a comma") << "a@x.cn, b@x.cn" << "a@x.cn" << "a@x.cn";
        QTest::newRow("draft list of three")
            << "Li <li@x.cn>，bob@x.cn，Zhang <z@x.cn>" << "li@x.cn" << "li@x.cn, bob@x.cn, z@x.cn";
        // With no address in the input, extractEmail hands the text back unchanged, while
        // draftRecipients drops it. Without that, the placeholder would end up in the recipient
        // field.
        QTest::newRow("placeholder is no recipient") << "未解析到收件人" << "未解析到收件人" << "";
        QTest::newRow("empty") << "" << "" << "";
    }
    void extractEmailAndDraftRecipients()
    {
        QFETCH(QString, input);
        QFETCH(QString, extracted);
        QFETCH(QString, draftList);
        QCOMPARE(mailcompose::extractEmail(input), extracted);
        QCOMPARE(mailcompose::draftRecipients(input), draftList);
    }

    void subjectsOfReplyAndForward()
    {
        QCOMPARE(mailcompose::replySubject(QStringLiteral("Re: x")), QStringLiteral("Re: x"));
        // The check for an existing prefix is exact: upper case, or the full-width colon in the
        // next case, does not count, and a second prefix is added.
        QCOMPARE(mailcompose::replySubject(QStringLiteral("RE: x")), QStringLiteral("Re: RE: x"));
        QCOMPARE(mailcompose::replySubject(QStringLiteral("Re：x")), QStringLiteral("Re: Re：x"));
        QCOMPARE(mailcompose::forwardSubject(QStringLiteral("Fwd: x")), QStringLiteral("Fwd: x"));
        QCOMPARE(mailcompose::forwardSubject(QStringLiteral("FWD: x")), QStringLiteral("Fwd: FWD: x"));
        // A blank subject is not trimmed: the two spaces follow the one that belongs to the
        // prefix, which makes three.
        QCOMPARE(mailcompose::forwardSubject(QStringLiteral("  ")), QStringLiteral("Fwd:   "));
    }

    void replyHtmlOfPlainMailIsByteExact()
    {
        // Line breaks are treated in two ways: in the new text they become <br>, while the quoted
        // text keeps them as they are because it sits in <pre>.
        const QString html = mailcompose::buildReplyHtml(QStringLiteral("好的 & 谢谢\n第二行"), repliedMail());
        const QString expected = QStringLiteral(
            "<div>好的 &amp; 谢谢<br>第二行</div>\n"
            "<hr style=\"border:none;border-top:1px solid #d0d0d0;margin:16px 0\">\n"
            "<div style=\"color:#666;font-size:0.9em;margin-bottom:8px;line-height:1.8\">\n"
            "  <b>发件人：</b>王老师 &lt;t@zuvi.edu.cn&gt;<br>\n"
            "  <b>时 间：</b>2026-03-02 09:05<br>\n"
            "  <b>收件人：</b>alice@mail.zuvi.edu.cn<br>\n"
            "  <b>主 题：</b>周报 &lt;第3周&gt;\n"
            "</div>\n"
            "<blockquote style=\"margin:0;padding-left:12px;border-left:3px solid #ccc;color:#444\">\n"
            "  <pre>a &amp; b\n&lt;c&gt;</pre>\n"
            "</blockquote>\n");
        QCOMPARE(html, expected);
    }

    void replyHtmlQuotesOnlyTheBodyOfAnHtmlMail()
    {
        MailMessageDetail mail = repliedMail();
        // Without a date the time row stays in the quoted header with an empty value, as the first
        // check below expects.
        mail.date.reset();
        // The mail's style text holds "<body>" and a script: as text they
        // stay in the head, and the quote starts at the body the parser
        // reads.
        mail.html = QStringLiteral("<!doctype html>\n<html>\n  <head>\n<meta http-equiv=\"Content-Security-Policy\" "
                                   "content=\"default-src 'none'\">\n<style>body{color:red}/*<body><script>alert(1)"
                                   "</script>*/</style>\n  </head>\n"
                                   "  <body><p title=\"&lt;body&gt;\">正文 &lt;/body&gt; 后</p></body>\n</html>\n");
        const QString html = mailcompose::buildReplyHtml(QString(), mail);
        QVERIFY(html.contains(QStringLiteral("<b>时 间：</b><br>")));
        // The line break before <p and the closing blockquote after it fix both ends of the quote,
        // so nothing from around the body can slip in. The escaped body tags in the title and the
        // text must stay escaped and must not move those ends.
        QVERIFY(html.contains(
            QStringLiteral("\n  <p title=\"&lt;body&gt;\">正文 &lt;/body&gt; 后</p>\n</blockquote>\n")));
        // These three strings occur only in the head of the mail, so finding one would mean that
        // the quote had started too early.
        QVERIFY(!html.contains(QStringLiteral("Content-Security-Policy")));
        QVERIFY(!html.contains(QStringLiteral("color:red")));
        QVERIFY(!html.contains(QStringLiteral("<script")));
    }

    void attachmentBudget()
    {
        const qint64 mib = 1024 * 1024;
        QList<MailComposeAttachment> current;
        // The files add up to 22 MiB. The first two bring the total to 16 MiB and are taken; the
        // third would pass the limit and is left out.
        QList<MailComposeAttachment> taken = mailcompose::takeAttachments(
            current, {{QStringLiteral("a"), bytesOf(8 * mib)}, {QStringLiteral("b"), bytesOf(8 * mib)},
                      {QStringLiteral("c"), bytesOf(6 * mib)}});
        QCOMPARE(taken.size(), 2);
        QCOMPARE(taken[1].fileName, QStringLiteral("b"));
        // takeAttachments returns just the newly accepted files, so the caller has to add them to
        // its own list before the next call, or the earlier sizes would not count.
        current = taken;
        // 16 MiB plus 4 MiB gives exactly 20 MiB, which is still accepted; after that even a
        // single byte is refused.
        taken = mailcompose::takeAttachments(current, {{QStringLiteral("d"), bytesOf(4 * mib)}});
        QCOMPARE(taken.size(), 1);
        current += taken;
        QVERIFY(mailcompose::takeAttachments(current, {{QStringLiteral("e"), bytesOf(1)}}).isEmpty());

        // The limit for one file is 10 MiB inclusive: 10 × 1024 × 1024 = 10,485,760 bytes pass and
        // one more byte does not. A file without content and one whose content is nullopt are
        // skipped too, without stopping the rest.
        taken = mailcompose::takeAttachments(
            {}, {{QStringLiteral("max"), bytesOf(10'485'760)}, {QStringLiteral("over"), bytesOf(10'485'761)},
                 {QStringLiteral("empty"), QByteArray()}, {QStringLiteral("unread"), std::nullopt}});
        QCOMPARE(taken.size(), 1);
        QCOMPARE(taken[0].fileName, QStringLiteral("max"));
        // The signature joins file name and size in bytes, and an empty list gives an empty
        // string.
        QCOMPARE(mailcompose::attachmentSignature(taken), QStringLiteral("max:10485760"));
        QCOMPARE(mailcompose::attachmentSignature({}), QString());
    }

    void lineCommands()
    {
        // A selection over the middle of two lines prefixes both whole lines.
        const QString text = QStringLiteral("one\ntwo\nthree");
        // Offsets 1 and 5 fall inside "one" and "two". The returned selection runs from 0 to 11,
        // covering both prefixed lines: 5 characters, the line break, and 5 more.
        mailcompose::TextEdit edit =
            mailcompose::prefixSelectedLines(text, 1, 5, [](int) { return QStringLiteral("• "); });
        QCOMPARE(edit, (mailcompose::TextEdit{QStringLiteral("• one\n• two\nthree"), 0, 11}));
        // The callback receives a line index that starts at 0, hence the + 1 for a numbered list.
        edit = mailcompose::prefixSelectedLines(text, 0, int(text.size()),
                                                [](int i) { return QString::number(i + 1) + QStringLiteral(". "); });
        QCOMPARE(edit.text, QStringLiteral("1. one\n2. two\n3. three"));
        // An empty selection still acts on the line that holds the cursor. Offset 4 is the start
        // of "two", and the result selects the 5 characters of "> two", from 4 to 9.
        edit = mailcompose::prefixSelectedLines(text, 4, 4, [](int) { return QStringLiteral("> "); });
        QCOMPARE(edit, (mailcompose::TextEdit{QStringLiteral("one\n> two\nthree"), 4, 9}));
        // A position of -1 means that there is no cursor, and the text goes to the end. The cursor
        // then stands behind it: 2 characters, plus 8 dashes and 2 line breaks, is 12.
        edit = mailcompose::insertText(QStringLiteral("ab"), -1, -1, QStringLiteral("\n————————\n"));
        QCOMPARE(edit.text, QStringLiteral("ab\n————————\n"));
        QCOMPARE(edit.selectionStart, 12);
        // The range from 1 to 3, "bc", is replaced, and the selection collapses to just after the
        // inserted X.
        QCOMPARE(mailcompose::insertText(QStringLiteral("abcd"), 1, 3, QStringLiteral("X")),
                 (mailcompose::TextEdit{QStringLiteral("aXd"), 2, 2}));
    }

    void timeLabels()
    {
        // The labels go by calendar day and not by hours passed: 23:59 on the 9th is only about
        // eight hours before this moment, yet it already counts as yesterday.
        const QDateTime now(QDate(2026, 3, 10), QTime(8, 0));
        QCOMPARE(mailview::formatMessageTime(QDateTime(QDate(2026, 3, 10), QTime(0, 1)), now), QStringLiteral("00:01"));
        QCOMPARE(mailview::formatMessageTime(QDateTime(QDate(2026, 3, 9), QTime(23, 59)), now), QStringLiteral("昨天"));
        QCOMPARE(mailview::formatMessageTime(QDateTime(QDate(2026, 3, 8), QTime(23, 59)), now), QStringLiteral("03-08"));
        QCOMPARE(mailview::formatMessageTime(std::nullopt, now), QString());
        // 15 March 2026 is a Sunday, which QDate numbers 7 and not 0, so this is the end of the
        // range where a weekday table is easily misread.
        QCOMPARE(mailview::weekdayLabel(QDateTime(QDate(2026, 3, 15), QTime(8, 0))), QStringLiteral("周日"));
        // A missing time gives an empty label in formatMessageTime but a visible text here.
        QCOMPARE(mailview::formatDetailTime(std::nullopt), QStringLiteral("未知时间"));
    }

    void shownRecipients_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QString>("shown");
        // U+FF0C is the full-width comma, kept as a separate QChar so that it cannot be mistaken
        // for the ASCII one in the rows below.
        const QString wide(QChar(0xFF0C));
        QTest::newRow("as written") << "a <a@x>" + wide + "b@x" << 3 << "a <a@x>" + wide + "b@x";
        // The number is the total of recipients, 3, and not the one that was cut.
        QTest::newRow("cut and counted") << "a@x" + wide + "b@x" + wide + "c@x" << 2 << "a@x" + wide + "b@x 等 3 人";
        // Here ASCII commas do separate recipients, unlike in draftRecipients, but the one inside
        // the quotes belongs to the name. Counting it would give four entries.
        QTest::newRow("quoted comma") << QStringLiteral("\"Wang, Li\" <w@x>, b@x, c@x") << 2
                                      << QStringLiteral("\"Wang, Li\" <w@x>, b@x 等 3 人");
        // U+202E reverses the display of what follows, so "gnp.exe" would read as "exe.png". Such
        // direction controls are removed from the shown text, even though the list is within the
        // limit.
        QTest::newRow("bidi controls") << QStringLiteral("Eve\u202Egnp.exe <e@x>\u2066") << 5
                                       << QStringLiteral("Evegnp.exe <e@x>");
        QTest::newRow("empty") << QString() << 5 << QString();
    }
    void shownRecipients()
    {
        QFETCH(QString, list);
        QFETCH(int, limit);
        QFETCH(QString, shown);
        QCOMPARE(mailview::shownRecipients(list, limit), shown);
    }

    void externalSendersAndAttachments()
    {
        const QString domain = QStringLiteral("zuvi.edu.cn");
        QVERIFY(!mailview::isExternalSender(QStringLiteral("T <t@zuvi.edu.cn>"), domain));
        QVERIFY(!mailview::isExternalSender(QStringLiteral("a@mail.zuvi.edu.cn"), domain));
        // This domain ends with the same letters as the campus domain, but no dot precedes them,
        // so it is no subdomain. A plain suffix test would let it pass as internal.
        QVERIFY(mailview::isExternalSender(QStringLiteral("x@evilzuvi.edu.cn"), domain));
        // A sender without any address is not marked as external.
        QVERIFY(!mailview::isExternalSender(QStringLiteral("无地址"), domain));

        // The last extension decides, in any letter case, and a trailing dot must not hide it, as
        // in "inv.pdf.exe.".
        for (const char *name : {"setup.EXE", "a.b.js", "run.Sh", "tool.AppImage", "x.desktop", "inv.pdf.exe.",
                                 "script.ps1"})
            QVERIFY2(mailview::isExecutableAttachment(QString::fromUtf8(name)), name);
        // A bare "exe" has no extension at all, and "json" must not match by its first two
        // letters, "js".
        for (const char *name : {"report.pdf", "exe", "photo.jpg", "notes.json", "archive.zip"})
            QVERIFY2(!mailview::isExecutableAttachment(QString::fromUtf8(name)), name);

        // Parameters after the semicolon and surrounding spaces are cut off; a missing type
        // becomes the wildcard.
        QCOMPARE(mailview::openMimeType(QStringLiteral(" text/plain ; charset=utf-8")), QStringLiteral("text/plain"));
        QCOMPARE(mailview::openMimeType(QString()), QStringLiteral("*/*"));
        QCOMPARE(mailview::attachmentIconKind(QStringLiteral("A.PDF")), QStringLiteral("pdf"));
        QCOMPARE(mailview::attachmentIconKind(QStringLiteral("a.webp")), QStringLiteral("image"));
        QCOMPARE(mailview::attachmentIconKind(QStringLiteral("a.docx")), QStringLiteral("file"));
    }

    void navigationPolicy_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("mainFrame");
        QTest::addColumn<bool>("link");
        QTest::addColumn<bool>("allow");
        QTest::addColumn<QString>("external");
        const QString doc = QStringLiteral("velmira-mail://document/1/mail.html");
        QTest::newRow("own document load") << doc << true << false << true << "";
        // Leaving the document without a click is refused and also not passed to the browser, so a
        // mail cannot open a page by itself.
        QTest::newRow("refresh to outside page") << "https://evil.example/" << true << false << false << "";
        QTest::newRow("sub frame") << "about:blank" << false << false << true << "";
        // A clicked link never loads in the mail view: allow is false, and the address goes to the
        // browser instead.
        QTest::newRow("https link") << "https://a.example/x?y=1" << true << true << false << "https://a.example/x?y=1";
        // A mailto link is refused in the view and is not handed on either.
        QTest::newRow("mail address link") << "mailto:t@zuvi.edu.cn" << true << true << false << "";
    }
    void navigationPolicy()
    {
        QFETCH(QString, url);
        QFETCH(bool, mainFrame);
        QFETCH(bool, link);
        QFETCH(bool, allow);
        QFETCH(QString, external);
        const mailview::MailNavigationDecision decision = mailview::desktopHtmlMailNavigationPolicy(
            {QUrl(url), mainFrame, link}, QUrl(QStringLiteral("velmira-mail://document/1/mail.html")),
            QStringLiteral("https://mail.zuvi.edu.cn"));
        QCOMPARE(decision.allow, allow);
        // A decision without an external address is compared as an empty string, which is what the
        // rows contain in that case.
        QCOMPARE(decision.openExternally.value_or(QUrl()).toString(), external);
    }

    // A link as the mail writes it: the engine resolves it against the
    // document's private address; the browser must get what it means
    // against the web-mail origin.
    void relativeLinksResolveAgainstTheOrigin_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("href");
        QTest::addColumn<QString>("external");
        const QString origin = QStringLiteral("https://mail.zuvi.edu.cn");
        const QString deep = QStringLiteral("https://mail.zuvi.edu.cn/webmail/index");
        QTest::newRow("relative path") << origin << "notice/a.html?x=1" << "https://mail.zuvi.edu.cn/notice/a.html?x=1";
        QTest::newRow("absolute path") << origin << "/x" << "https://mail.zuvi.edu.cn/x";
        // There is no folder above the root, so the surplus ".." is dropped.
        QTest::newRow("parent") << origin << "../x" << "https://mail.zuvi.edu.cn/x";
        QTest::newRow("query only") << origin << "?q=1" << "https://mail.zuvi.edu.cn/?q=1";
        QTest::newRow("fragment only") << origin << "#frag" << "https://mail.zuvi.edu.cn/#frag";
        // The link names the document's own file, but as a click it is still a link to the
        // web-mail origin and not a reload.
        QTest::newRow("document's own name") << origin << "mail.html" << "https://mail.zuvi.edu.cn/mail.html";
        QTest::newRow("network path") << origin << "//cdn.example/p?a=1" << "https://cdn.example/p?a=1";
        // As in ordinary URL resolution, the last segment "index" is replaced, so the result lies
        // beside it in /webmail/.
        QTest::newRow("deep base, relative") << deep << "a/b" << "https://mail.zuvi.edu.cn/webmail/a/b";
        QTest::newRow("deep base, parent") << deep << "../x" << "https://mail.zuvi.edu.cn/x";
        QTest::newRow("deep base, query") << deep << "?q" << "https://mail.zuvi.edu.cn/webmail/index?q";
        // The path looks like the numbered part of a document address, as in document/1/mail.html,
        // but it was written by the mail and must be kept whole.
        QTest::newRow("deep base, absolute path") << deep << "/1/x" << "https://mail.zuvi.edu.cn/1/x";
        // Without a base a relative link has no meaning outside the document, so nothing is
        // opened; an absolute one still works.
        QTest::newRow("blank base, relative") << "" << "x" << "";
        QTest::newRow("blank base, absolute") << "" << "https://a.example/p" << "https://a.example/p";
    }
    void relativeLinksResolveAgainstTheOrigin()
    {
        QFETCH(QString, base);
        QFETCH(QString, href);
        QFETCH(QString, external);
        // The base is needed both here and in the policy call: the address has to be built so that
        // the policy can later work out what the link meant.
        const QUrl documentUrl = mailview::mailDocumentUrl(u"velmira-mail", 7, base);
        // What the engine hands the view for a click on the link.
        const QUrl clicked = documentUrl.resolved(QUrl(href));
        const mailview::MailNavigationDecision decision =
            mailview::desktopHtmlMailNavigationPolicy({clicked, true, true}, documentUrl, base);
        QVERIFY(!decision.allow);
        QCOMPARE(decision.openExternally.value_or(QUrl()).toString(), external);
        // The document's own load is still the one navigation that goes on.
        QVERIFY(mailview::desktopHtmlMailNavigationPolicy({documentUrl, true, false}, documentUrl, base).allow);
    }

    void themedStyleGoesIntoTheHead()
    {
        // The end tag is recognised in upper case and with a space before the bracket, and it
        // comes out as a plain </head>, which the third check relies on.
        const QString upper = mailview::themedHtml(QStringLiteral("<html><HEAD><title>t</title></HEAD ><body>x</body>"), true);
        QVERIFY(upper.startsWith(QStringLiteral("<html><HEAD><title>t</title><style id=\"velmira-mail-theme\">\n")));
        QVERIFY(upper.contains(QStringLiteral("  :root { color-scheme: dark; }\n")));
        QVERIFY(upper.contains(QStringLiteral("</style>\n</head><body>x</body>")));
        // A fragment without a head has no end tag to go by, so the style is put in front of
        // everything.
        const QString bare = mailview::themedHtml(QStringLiteral("<p>x</p>"), false);
        QVERIFY(bare.startsWith(QStringLiteral("<style id=\"velmira-mail-theme\">")));
        QVERIFY(bare.contains(QStringLiteral("    background: #F7F8FA !important;\n")));
        QVERIFY(bare.endsWith(QStringLiteral("</style>\n<p>x</p>")));
        QCOMPARE(mailview::effectiveBaseUrl(QStringLiteral("  ")), QStringLiteral("about:blank"));
    }

    // Style text of the mail cannot close its element: a "</head>" inside
    // it is text, and the style goes before the head's real end tag.
    void themedStyleNeverEndsTheMailsStyleText()
    {
        // The text </head> occurs three times: in the style, in a comment, and as the real tag.
        // Inserting at the first would let the theme's own </style> close the mail's style, and
        // the meta refresh and the image would become live elements.
        const QString hostile = QStringLiteral(
            "<html><head><style>p{}</head><meta http-equiv=\"refresh\" content=\"0;url=https://x.test/\">"
            "<img src=\"https://x.test/t.png\"></style><!-- </head> --></head><body>b</body></html>");
        const QString themed = mailview::themedHtml(hostile, false);
        const HtmlDocument document = HtmlDocument::parse(themed);
        // The parsed tree proves the point: no meta or img element exists, and the mail's style
        // still holds them as text, followed by the theme's style.
        QCOMPARE(document.select(u"meta").size(), 0);
        QCOMPARE(document.select(u"img").size(), 0);
        const QList<HtmlElement> styles = document.head().select(u"style");
        QCOMPARE(styles.size(), 2);
        QVERIFY(styles[0].text().contains(QStringLiteral("<meta http-equiv")));
        QCOMPARE(styles[1].attributeOr(u"id"), QStringLiteral("velmira-mail-theme"));
        QCOMPARE(document.body().text(), QStringLiteral("b"));
    }

    // The mail service's document: the style goes just before its own end
    // of the head, found without a second parse unless the mail's markup
    // repeats the document's fixed lines, and then still in the head.
    void themedStyleEndsTheMailDocumentsHead_data()
    {
        QTest::addColumn<QString>("head");
        QTest::addColumn<QString>("body");
        // The copy is wrapped in a comment, so the parser ignores it while a plain text search
        // would still find it.
        const QString copied = QStringLiteral("<!--") + mailDocumentHeadEnd().toString() + QStringLiteral("-->");
        QTest::newRow("plain") << QStringLiteral("<title>t</title>") << QStringLiteral("<p>b</p>");
        QTest::newRow("end tag in the mail's style") << QStringLiteral("<style>p{}</head></style>")
                                                     << QStringLiteral("<p>b</p>");
        QTest::newRow("fixed lines in the head") << copied << QStringLiteral("<p>b</p>");
        QTest::newRow("fixed lines in the body") << QString() << QStringLiteral("<p>b</p>") + copied;
    }
    void themedStyleEndsTheMailDocumentsHead()
    {
        QFETCH(QString, head);
        QFETCH(QString, body);
        const QString html = mailDocumentStart().toString() + QStringLiteral("    ") + head + QLatin1Char('\n')
            + mailDocumentHeadEnd().toString() + body + QStringLiteral("</body>\n</html>\n");
        const QString themed = mailview::themedHtml(html, false);
        const HtmlDocument document = HtmlDocument::parse(themed);
        // All children of the head are taken, not only styles, so that the theme must be the very
        // last element there and win over earlier rules of equal weight.
        const QList<HtmlElement> styles = document.head().children();
        QCOMPARE(styles.last().attributeOr(u"id"), QStringLiteral("velmira-mail-theme"));
        QCOMPARE(document.body().select(u"style").size(), 0);
        QCOMPARE(document.body().text().trimmed(), QStringLiteral("b"));
        // Nothing else of the document changed.
        QString unthemed = themed;
        const qsizetype style = unthemed.indexOf(QStringLiteral("<style id=\"velmira-mail-theme\">"));
        // The search starts at the theme's style, so a similar text further up cannot be hit. The
        // 9 is the length of </style> plus its line break; the removal ends just before </head>,
        // which belongs to the original document.
        unthemed.remove(style, unthemed.indexOf(QStringLiteral("</style>\n</head>"), style) + 9 - style);
        QCOMPARE(unthemed, html);
    }

    void avatarResolver_data()
    {
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("organization");
        QTest::addColumn<QString>("brand");
        QTest::newRow("brand subdomain") << "noreply@mail.github.com" << "GH" << "" << "github";
        // The domain merely ends in the brand's name, so no brand applies, and the label falls
        // back to the initials of "x" and "notgithub".
        QTest::newRow("brand look-alike") << "x@notgithub.com" << "XN" << "" << "";
        // The display name selects the more specific of two related brands.
        QTest::newRow("claude code") << "Claude Code <bot@anthropic.com>" << "CC" << "" << "claude-code";
        QTest::newRow("claude") << "news@claude.ai" << "CL" << "" << "claude";
        QTest::newRow("exact key") << "gs_rpg@zuvi.edu.cn" << "GRP" << "GRP" << "";
        // The longer name no longer equals the key gs_rpg and is caught by the GS prefix, so it
        // gets GS and not GRP.
        QTest::newRow("prefix order") << "gs_rpg_office@zuvi.edu.cn" << "GS" << "GS" << "";
        QTest::newRow("college prefix") << "fst-office@zuvi.edu.cn" << "FST" << "FST" << "";
        QTest::newRow("fallback code") << "ctl@zuvi.edu.cn" << "CTL" << "CTL" << "";
        QTest::newRow("two pieces") << "mail.robot@zuvi.edu.cn" << "MR" << "MR" << "";
        // Initials are taken from at most three pieces, so the d is dropped.
        QTest::newRow("three pieces") << "a.b.c.d@zuvi.edu.cn" << "ABC" << "ABC" << "";
        QTest::newRow("punctuation only") << "._@zuvi.edu.cn" << "ZUV" << "ZUV" << "";
        QTest::newRow("department subdomain") << "ar@dept.zuvi.edu.cn" << "AR" << "AR" << "";
        // This host is also a subdomain of zuvi.edu.cn, but it is the second entry of MailDomains,
        // for personal mailboxes. It has to be excluded before the subdomain rule, or people would
        // appear as offices.
        QTest::newRow("personal domain") << "ar@mail.zuvi.edu.cn" << "AM" << "" << "";
        // A known code is recognised even without an address, in upper or lower case; other bare
        // words, such as "zhang" below, get no organization.
        QTest::newRow("bare AR text") << "AR" << "AR" << "AR" << "";
        QTest::newRow("bare ugss text") << "ugss" << "UGSS" << "UGSS" << "";
        QTest::newRow("blank") << "  " << "邮" << "" << "";
        QTest::newRow("one letter") << "x" << "X" << "" << "";
        QTest::newRow("one word") << "zhang" << "ZH" << "" << "";
        QTest::newRow("name and address") << "Li Lei <lilei@x.cn>" << "LL" << "" << "";
        QTest::newRow("chinese name and address") << "王 <w@x.cn>" << "王W" << "" << "";
    }
    void avatarResolver()
    {
        QFETCH(QString, sender);
        QFETCH(QString, label);
        QFETCH(QString, organization);
        QFETCH(QString, brand);
        const MailDomains domains{QStringLiteral("zuvi.edu.cn"), QStringLiteral("mail.zuvi.edu.cn")};
        const MailSenderAvatarAppearance appearance = resolveMailSenderAvatarAppearance(sender, domains);
        QCOMPARE(appearance.label, label);
        QCOMPARE(appearance.organizationCode.value_or(QString()), organization);
        QCOMPARE(appearance.brandKey.value_or(QString()), brand);
        // An icon is present exactly when an organization or a brand was found; otherwise the
        // label has to do alone.
        QCOMPARE(appearance.icon.isEmpty(), organization.isEmpty() && brand.isEmpty());
    }

    void avatarColours()
    {
        using namespace mailavatar;
        // The hash multiplies by 31 and adds each character code: A is 65 and R is 82, so 65 × 31
        // + 82 = 2097. Fixed numbers are compared so that the result cannot drift between runs or
        // platforms, as qHash may.
        QCOMPARE(stableHash(u"AR"), 2097u);
        QCOMPARE(stableHash(u"UGSS"), 2603122u);
        const MailDomains domains{QStringLiteral("zuvi.edu.cn"), QStringLiteral("mail.zuvi.edu.cn")};
        QCOMPARE(resolveMailSenderAvatarAppearance(u"ar@zuvi.edu.cn", domains).accent, QColor::fromRgba(0xFF7C2D12));
        QCOMPARE(resolveMailSenderAvatarAppearance(u"ugss", domains).accent, QColor::fromRgba(0xFF5B21B6));
        QCOMPARE(officialIconGroup(u"ctl"), 1);
        QCOMPARE(officialIconGroup(u"fst-office"), 3);
        QCOMPARE(officialIconGroup(u"doctor"), 11);
        QCOMPARE(officialAbbreviation(u"doctor"), QStringLiteral("DOC"));
        // With the flag set, very dark colours are replaced by a near-white one. The limit lies
        // between 4A154B, which is replaced, and 334155, which is kept; without the flag even
        // black stays.
        for (const QRgb dark : {0xFF000000u, 0xFF181717u, 0xFF4A154Bu})
            QCOMPARE(foregroundFor(QColor::fromRgba(dark), true), QColor::fromRgba(0xFFF8FAFC));
        QCOMPARE(foregroundFor(QColor::fromRgba(0xFF334155), true), QColor::fromRgba(0xFF334155));
        QCOMPARE(foregroundFor(QColor::fromRgba(0xFF000000), false), QColor::fromRgba(0xFF000000));
        // The text colour is chosen against the background: white on the strong blue, dark slate
        // on the near-white.
        QCOMPARE(bestOnColor(QColor::fromRgba(0xFF1D4ED8)), QColor(Qt::white));
        QCOMPARE(bestOnColor(QColor::fromRgba(0xFFF8FAFC)), QColor::fromRgba(0xFF0F172A));
    }
};

// No GUI application is created; QColor is a plain value type and works without one.
QTEST_GUILESS_MAIN(MailScreenRulesTest)
#include "tst_mail_screen_rules.moc"

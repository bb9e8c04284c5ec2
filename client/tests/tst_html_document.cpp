#include "core/ecma_regex.h"
#include "core/html_document.h"

#include <QThread>
#include <QtTest>

#include <algorithm>
#include <memory>

using velmira::HtmlDocument;
using velmira::HtmlElement;

namespace {

const char kFixture[] = R"(<!DOCTYPE html>
<html><head><title>T</title></head><body id="b">
<div id="a" class="box main"><p id="p1" class="x">one<span id="s1">two</span></p>
<table class="tablestyle-2 wide" id="t1"><tr id="r1"><th id="h1">H</th><td id="d1" data-k="v1">x</td></tr></table>
</div>
<select id="semesterList"><option id="o1" value="1" selected>A</option><option id="o2">B</option></select>
<custom-tag id="c1"><span id="s2"></span></custom-tag>
<P ID="p2" CLASS="X main" Title='q "r"'>three</P>
</body></html>)";

QString ids(const QList<HtmlElement> &elements)
{
    QStringList out;
    for (const HtmlElement &e : elements)
        out << e.attributeOr(u"id", QStringLiteral("<") + e.tagName() + QStringLiteral(">"));
    return out.join(u',');
}

// The depth of the deepest element below <html>, walking up from each one.
int deepestNesting(const HtmlDocument &doc)
{
    int deepest = 0;
    for (const HtmlElement &element : doc.select(u"body *")) {
        int depth = 0;
        for (HtmlElement up = element; up; up = up.parent())
            ++depth;
        deepest = std::max(deepest, depth);
    }
    return deepest;
}

// Runs `work` on a thread with a small stack, as the mail worker's is
// small next to what a sender can nest.
template <typename Work>
void onSmallStack(Work work)
{
    std::unique_ptr<QThread> thread(QThread::create(work));
    thread->setStackSize(256 * 1024);
    thread->start();
    QVERIFY(thread->wait(120000));
}

} // namespace

class TstHtmlDocument : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void selectsInDocumentOrder_data()
    {
        QTest::addColumn<QString>("selector");
        QTest::addColumn<QString>("expected");
        QTest::newRow("type") << "p" << "p1,p2";
        QTest::newRow("type ignores case") << "CUSTOM-TAG" << "c1";
        QTest::newRow("id then descendant type") << "#semesterList option" << "o1,o2";
        QTest::newRow("rows under an implied tbody") << "table.tablestyle-2 tr" << "r1";
        QTest::newRow("class among several") << ".main" << "a,p2";
        QTest::newRow("class is case-sensitive") << ".x" << "p1";
        QTest::newRow("two classes") << "div.box.main" << "a";
        QTest::newRow("missing class") << "div.box.other" << "";
        QTest::newRow("attribute present") << "option[selected]" << "o1";
        QTest::newRow("attribute equals") << "[data-k=v1]" << "d1";
        QTest::newRow("attribute equals, quoted") << "[data-k='v2']" << "";
        QTest::newRow("attribute prefix") << "[id^=s]" << "s1,semesterList,s2";
        QTest::newRow("attribute suffix") << "[id$=\"2\"]" << "o2,s2,p2";
        QTest::newRow("attribute name ignores case") << "[TITLE]" << "p2";
        QTest::newRow("child combinator") << "div > p" << "p1";
        QTest::newRow("child is not grandchild") << "div > span" << "";
        QTest::newRow("descendant across levels") << "div span" << "s1";
        QTest::newRow("unknown element as ancestor") << "custom-tag span" << "s2";
        QTest::newRow("comma group in document order") << "span, p" << "p1,s1,s2,p2";
        QTest::newRow("comma group without duplicates") << "p, #p1" << "p1,p2";
        QTest::newRow("root element") << "html" << "<html>";
        QTest::newRow("universal with class") << "*.wide" << "t1";
        QTest::newRow("blanks around combinators") << "  div   >  p , #c1 " << "p1,c1";
    }
    void selectsInDocumentOrder()
    {
        QFETCH(QString, selector);
        QFETCH(QString, expected);
        const HtmlDocument doc = HtmlDocument::parse(QString::fromUtf8(kFixture));
        QCOMPARE(ids(doc.select(selector)), expected);
        const HtmlElement first = doc.selectFirst(selector);
        QCOMPARE(first.isNull(), expected.isEmpty());
        if (!first.isNull())
            QCOMPARE(ids({first}), expected.section(u',', 0, 0));
    }

    void elementScopeKeepsOutsideAncestors()
    {
        const HtmlDocument doc = HtmlDocument::parse(QString::fromUtf8(kFixture));
        const HtmlElement div = doc.selectFirst(u"#a");
        QCOMPARE(ids(div.select(u"p")), QStringLiteral("p1"));
        // The scope element itself is never a result, but may be an ancestor.
        QCOMPARE(ids(div.select(u"div")), QString());
        QCOMPARE(ids(div.select(u"body div p")), QStringLiteral("p1"));
        QCOMPARE(ids(div.select(u"#a > table td")), QStringLiteral("d1"));
        QCOMPARE(ids(div.children()), QStringLiteral("p1,t1"));
        QCOMPARE(div.parent().attributeOr(u"id"), QStringLiteral("b"));
        QVERIFY(HtmlElement().select(u"p").isEmpty());
    }

    void readsAttributesAndText()
    {
        const HtmlDocument doc = HtmlDocument::parse(QString::fromUtf8(kFixture));
        const HtmlElement p2 = doc.selectFirst(u"#p2");
        QCOMPARE(p2.tagName(), QStringLiteral("p"));
        QCOMPARE(p2.attribute(u"title"), std::optional<QString>(QStringLiteral("q \"r\"")));
        QCOMPARE(p2.attribute(u"lang"), std::nullopt);
        const HtmlElement o1 = doc.selectFirst(u"#o1");
        QVERIFY(o1.hasAttribute(u"selected"));
        QCOMPARE(o1.attributeOr(u"selected"), QString()); // present without a value
        QCOMPARE(doc.selectFirst(u"#p1").text(), QStringLiteral("onetwo"));
        QCOMPARE(doc.selectFirst(u"#c1").tagName(), QStringLiteral("custom-tag"));
    }

    void textBreaksAtEveryLineBreakElement()
    {
        const HtmlDocument doc = HtmlDocument::parse(QStringLiteral(
            "<table><tr><td id=c>Mon&nbsp;8:00<br>Tue<BR/>Wed<br />Thu<br   ><span>Fri<br class=k>Sat</span>"
            "<!-- hidden -->\nSun &lt;br&gt; x</td></tr></table>"));
        const HtmlElement cell = doc.selectFirst(u"#c");
        QCOMPARE(cell.textWithLineBreaks(),
                 QStringLiteral("Mon\u00A08:00\nTue\nWed\nThu\nFri\nSat\nSun <br> x"));
        QCOMPARE(cell.text(), QStringLiteral("Mon\u00A08:00TueWedThuFriSat\nSun <br> x"));
    }

    void repairsMalformedMarkup()
    {
        const HtmlDocument doc = HtmlDocument::parse(u"<table><tr><td>a<td>b</tr><tr><th>c</table><p>unclosed <b>x");
        QCOMPARE(doc.select(u"tr").size(), 2);
        QCOMPARE(doc.select(u"td").size(), 2);
        QCOMPARE(doc.selectFirst(u"p b").text(), QStringLiteral("x"));
        QCOMPARE(HtmlDocument::parse(u"").select(u"*").size(), 3); // html, head, body
        QCOMPARE(HtmlDocument::parseUtf8(QByteArray("<p>\xE4\xB8\xAD\xff</p>")).selectFirst(u"p").text(),
                 QStringLiteral("中\uFFFD"));
    }

    // Nesting a sender chose costs neither the stack nor time: every walk
    // is iterative, and elements past the bound are not built while their
    // text stays.
    void deepMarkupIsWalkedWithoutRecursion()
    {
        const QString closed = QStringLiteral("<div>").repeated(40000) + QStringLiteral("deep")
            + QStringLiteral("</div>").repeated(40000) + QStringLiteral("<p id=after>after</p>");
        const QString spans = QStringLiteral("<span>").repeated(15000) + QStringLiteral("deep");
        for (const QString &html : {closed, spans}) {
            QString text;
            QString inner;
            qsizetype found = 0;
            int deepest = 0;
            onSmallStack([&] {
                const HtmlDocument doc = HtmlDocument::parse(html);
                text = doc.body().text();
                inner = doc.body().innerHtml();
                found = doc.select(u"div, span").size();
                deepest = deepestNesting(doc);
            });
            QVERIFY(text.startsWith(QStringLiteral("deep")));
            QVERIFY(inner.contains(QStringLiteral("deep")));
            QVERIFY2(deepest <= 260, qPrintable(QString::number(deepest)));
            QVERIFY(found >= 250);
        }
        const HtmlDocument doc = HtmlDocument::parse(closed);
        QCOMPARE(doc.selectFirst(u"#after").parent(), doc.body());
    }

    // Markup that the parser nests deeper than a naive count of tags says:
    // every trick stays within the bound.
    void nestingStaysBounded_data()
    {
        QTest::addColumn<QString>("unit");
        QTest::newRow("unclosed") << "<div>";
        QTest::newRow("end tag past a block") << "<span><div></span>";
        QTest::newRow("formatting end past a block") << "<b><div></b>";
        QTest::newRow("list item inside a section") << "<li><section>";
        QTest::newRow("option around formatting") << "<option><b>";
        QTest::newRow("style dropped inside select") << "<select><style></select><div>";
        QTest::newRow("plaintext dropped inside select") << "<select><plaintext></select><div>";
        QTest::newRow("self-closing after leaving svg") << "<svg><b><div/>";
        QTest::newRow("end of form") << "<form><div></form>";
        QTest::newRow("cells without rows") << "<table><td>";
        QTest::newRow("end tag outside its table") << "<div><table><td></div>";
        QTest::newRow("comment ended by --!>") << "<!-- x --!><div>";
        QTest::newRow("after a style sheet") << "<style>p{}</style><div>";
        QTest::newRow("after a title") << "<title>t</title><div>";
    }
    void nestingStaysBounded()
    {
        QFETCH(QString, unit);
        const HtmlDocument doc = HtmlDocument::parse(unit.repeated(4000) + QStringLiteral("end"));
        const int deepest = deepestNesting(doc);
        QVERIFY2(deepest <= 600, qPrintable(QString::number(deepest)));
        QVERIFY(doc.body().text().contains(QStringLiteral("end")));
    }

    // What an element past the bound holds is not built either: rows and
    // cells of a table left out would otherwise end the rows and cells the
    // parser has open, and tables nested without end would build a table as
    // wide as the page is long. The text stays, and what follows the deep
    // part is built where it belongs.
    void elementsInsideALeftOutElementAreLeftOut()
    {
        const QList<std::pair<QString, QString>> shapes = {
            {QStringLiteral("<table><tr><th>Code</th><th>Date</th></tr><tr><td>C"),
             QStringLiteral("</td></tr></table>")},
            // Names the parser does not know are matched by their text.
            {QStringLiteral("<x-a>Code<x-b>"), QStringLiteral("</x-b></x-a>")},
        };
        for (const auto &[open, close] : shapes) {
            const HtmlDocument doc = HtmlDocument::parse(open.repeated(4000) + close.repeated(4000)
                                                         + QStringLiteral("<p id=after>after</p>"));
            const qsizetype built = doc.select(u"*").size();
            QVERIFY2(built < 2000, qPrintable(QString::number(built)));
            QCOMPARE(doc.body().text().count(QStringLiteral("Code")), 4000);
            QCOMPARE(doc.selectFirst(u"#after").parent(), doc.body());
        }
    }

    // An element's attributes past the bound are not given to the parser
    // (it compares each name with all before it); the tag itself, its end
    // and what it holds stay. <body> tags share one allowance: the parser
    // gives all their attributes to the one body.
    void attributesStayBounded()
    {
        QString many;
        for (int i = 0; i < 10000; ++i)
            many += QStringLiteral(" a%1=\"%2\"").arg(i).arg(i % 7 ? QStringLiteral("v") : QStringLiteral("x>y"));
        const HtmlDocument doc = HtmlDocument::parse(QStringLiteral("<div id=d") + many
                                                     + QStringLiteral(">in</div><p id=after>after</p>"
                                                                      "<svg><g") + many + QStringLiteral("/><text>t"));
        const HtmlElement div = doc.selectFirst(u"#d");
        QCOMPARE(div.attributes().size(), 128);
        QCOMPARE(div.text(), QStringLiteral("in"));
        QCOMPARE(doc.selectFirst(u"#after").parent(), doc.body());
        // A self-closing foreign element stays closed.
        QCOMPARE(doc.selectFirst(u"g").attributes().size(), 128);
        QVERIFY(doc.selectFirst(u"g").children().isEmpty());
        QCOMPARE(doc.selectFirst(u"text").parent().tagName(), QStringLiteral("svg"));

        QString bodies;
        for (int i = 0; i < 1000; ++i)
            bodies += QStringLiteral("<body b%1 c%1>").arg(i);
        QCOMPARE(HtmlDocument::parse(bodies).body().attributes().size(), 128);
    }

    // Elements and comments past the document's share are not built; their
    // text stays.
    void nodesStayBounded()
    {
        const HtmlDocument items = HtmlDocument::parse(QStringLiteral("<li>x").repeated(100000));
        const qsizetype built = items.select(u"li").size();
        QVERIFY2(built > 30000 && built <= 32768, qPrintable(QString::number(built)));
        QCOMPARE(items.body().text().size(), 100000);
        const HtmlDocument mixed = HtmlDocument::parse(QStringLiteral("<!--c--></p></br><style>s</style><br>")
                                                           .repeated(40000)
                                                       + QStringLiteral("<p id=end>end</p>"));
        QVERIFY(mixed.select(u"*").size() <= 32768 + 3);
        QVERIFY(mixed.body().text().endsWith(QStringLiteral("end")));
    }

    // Read up to the bound, a document ends there; read on from there, the
    // next piece starts inside the elements open at the cut, so that the
    // pieces hold every item once, in order, each in its list. Comments and
    // the bold the parser opens again count as they do in parse().
    void piecesPastTheBoundReadOnInPlace_data()
    {
        QTest::addColumn<QString>("markup");
        QTest::addColumn<int>("items");
        QString items;
        for (int i = 0; i < 80000; ++i)
            items += QStringLiteral("<li>%1</li>").arg(i);
        QTest::newRow("items") << QStringLiteral("<ul>") + items + QStringLiteral("</ul><p>end</p>") << 80000;
        QString commented;
        for (int i = 0; i < 40000; ++i)
            commented += QStringLiteral("<li><!--c-->%1").arg(i);
        QTest::newRow("comments") << QStringLiteral("<ol>") + commented + QStringLiteral("</ol><p>end</p>") << 40000;
        QString bold;
        for (int i = 0; i < 40000; ++i)
            bold += QStringLiteral("<li><b>%1</li>").arg(i);
        QTest::newRow("reopened bold") << QStringLiteral("<ul>") + bold + QStringLiteral("</ul><p>end</p>") << 40000;
    }
    void piecesPastTheBoundReadOnInPlace()
    {
        QFETCH(QString, markup);
        QFETCH(int, items);
        const QByteArray utf8 = markup.toUtf8();
        int next = 0;
        int pieces = 0;
        QString end;
        std::optional<HtmlDocument::Rest> rest;
        do {
            const HtmlDocument piece = rest ? HtmlDocument::parseRest(utf8, *rest) : HtmlDocument::parseUpToBound(utf8);
            ++pieces;
            QVERIFY(piece.select(u"*").size() <= 32768 + 300);
            for (const HtmlElement &item : piece.select(u"li")) {
                QVERIFY2(item.parent().tagName() == u"ul" || item.parent().tagName() == u"ol",
                         qPrintable(item.parent().tagName()));
                if (!item.text().isEmpty()) {
                    QCOMPARE(item.text(), QString::number(next));
                    ++next;
                }
            }
            end = piece.body().children().isEmpty() ? QString() : piece.body().children().last().text();
            const std::optional<HtmlDocument::Rest> after = piece.rest();
            QVERIFY(!after || !rest || after->offset() > rest->offset());
            rest = after;
        } while (rest);
        QCOMPARE(next, items);
        QVERIFY(pieces >= 2);
        QCOMPARE(end, QStringLiteral("end"));
        const HtmlDocument whole = HtmlDocument::parseUpToBound(QByteArrayLiteral("<ul><li>a</li></ul>"));
        QVERIFY(!whole.rest());
    }

    // The parser opens again, in every paragraph, each bold it closed before
    // its end, so paragraphs that each leave one more open would build as
    // many elements as the square of their number: the reopened ones count
    // towards the document's share and, past it, are forgotten. Below it
    // the document is what the parser alone makes of it.
    void reopenedFormattingStaysBounded()
    {
        QString paragraphs;
        for (int i = 0; i < 1500; ++i)
            paragraphs += QStringLiteral("<p><b class=c%1>x</p>").arg(i);
        const HtmlDocument doc = HtmlDocument::parse(paragraphs + QStringLiteral("<p id=end>end</p>"));
        const qsizetype bold = doc.select(u"b").size();
        QVERIFY2(bold <= 32768, qPrintable(QString::number(bold)));
        QVERIFY(deepestNesting(doc) <= 600);
        QVERIFY(doc.body().text().endsWith(QStringLiteral("end")));
        const HtmlDocument few = HtmlDocument::parse(QStringLiteral("<p><b>一</p><p>二</p><i>三</b>四</i>"));
        QCOMPARE(few.body().innerHtml(), QStringLiteral("<p><b>一</b></p><p><b>二</b></p><b><i>三</i></b><i>四</i>"));
    }

    // The name of an element the parser does not know is the name it read:
    // a vertical tab is no blank to HTML.
    void unknownNamesAreReadAsTheParserReadsThem()
    {
        const HtmlDocument doc = HtmlDocument::parse(
            QStringLiteral("<script\vx>a</script\vx><X-Card\x01>b</x-card\x01><o:p>c</o:p>"));
        const QList<HtmlElement> all = doc.body().children();
        QCOMPARE(all.size(), 3);
        QCOMPARE(all.first().tagName(), QStringLiteral("script\vx"));
        QVERIFY(doc.select(u"script").isEmpty());
        QCOMPARE(doc.body().innerHtml(),
                 QStringLiteral("<script\vx>a</script\vx><x-card\x01>b</x-card\x01><o:p>c</o:p>"));
    }

    // Written out, markup reads back as the same tree: the text of SVG's
    // <style> is escaped (it is markup there, not raw text), values escape
    // their angle brackets, and a line feed the parser drops after <pre> is
    // written twice.
    void serialisedMarkupReadsBackTheSame()
    {
        const QString source = QStringLiteral(
            "<svg><style>&lt;/style&gt;&lt;img src=x&gt;</style><a xlink:href=\"#k\"></a></svg>"
            "<p title=\"&lt;/p&gt;\">a &amp; b</p><pre>\n\nx</pre><style>p > a {}</style>");
        const QString once = HtmlDocument::parse(source).body().innerHtml();
        QCOMPARE(once, QStringLiteral("<svg><style>&lt;/style&gt;&lt;img src=x&gt;</style><a xlink:href=\"#k\"></a></svg>"
                                      "<p title=\"&lt;/p&gt;\">a &amp; b</p><pre>\n\nx</pre><style>p > a {}</style>"));
        QCOMPARE(HtmlDocument::parse(once).body().innerHtml(), once);
        QVERIFY(HtmlDocument::parse(once).select(u"img").isEmpty());
    }

    // Below the bound the document is what the parser alone makes of it;
    // raw text is never cut, wherever it sits.
    void shallowDocumentsAndRawTextStayWhole()
    {
        const QString nested = QStringLiteral("<div class=k>").repeated(250) + QStringLiteral("x")
            + QStringLiteral("</div>").repeated(250);
        QCOMPARE(deepestNesting(HtmlDocument::parse(nested)), 252); // with <html> and <body>
        const QString style = QStringLiteral("<style>") + QStringLiteral("<div>").repeated(100)
            + QStringLiteral("</style>");
        const HtmlDocument doc = HtmlDocument::parse(QStringLiteral("<div>").repeated(600) + style
                                                     + QStringLiteral("<textarea><b>t</b></textarea>"));
        QCOMPARE(doc.selectFirst(u"style").text(), QStringLiteral("<div>").repeated(100));
        QCOMPARE(doc.selectFirst(u"textarea").text(), QStringLiteral("<b>t</b>"));
        // The last element within the bound, with a tag-like attribute value
        // the bound must not cut.
        const HtmlDocument quoted = HtmlDocument::parse(QStringLiteral("<div>").repeated(255)
                                                        + QStringLiteral("<a title=\"x><div>\">q</a>"));
        QCOMPARE(quoted.selectFirst(u"a").attributeOr(u"title"), QStringLiteral("x><div>"));
    }

    void rejectsInvalidSelectors_data()
    {
        QTest::addColumn<QString>("selector");
        QTest::newRow("empty") << "";
        QTest::newRow("dangling child") << "p >";
        QTest::newRow("open attribute") << "[x";
        QTest::newRow("empty group") << "a,,b";
        QTest::newRow("unsupported character") << "p!";
        QTest::newRow("pseudo-class") << "p:first-child";
        QTest::newRow("bare dot") << "p .";
    }
    void rejectsInvalidSelectors()
    {
        QFETCH(QString, selector);
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, velmira::HtmlSelector{selector});
    }

    void translatesEcmaPatterns_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<bool>("caseInsensitive");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<bool>("matches");
        QTest::newRow("\\s takes a no-break space") << "^a\\s+b$" << false << "a\u00A0b" << true;
        QTest::newRow("\\s takes an ideographic space") << "^a\\s+b$" << false << "a\u3000\ufeffb" << true;
        QTest::newRow("\\s in a class") << "^a[\\s,]+b$" << false << "a,\u2003b" << true;
        QTest::newRow("\\S refuses a no-break space") << "^\\S+$" << false << "a\u00A0b" << false;
        QTest::newRow("$ is the very end") << "^x$" << false << "x\n" << false;
        QTest::newRow("dot stops at line separators") << "^a.b$" << false << "a\u2028b" << false;
        QTest::newRow("dot takes other characters") << "^a.b$" << false << "a\u00E9b" << true;
        QTest::newRow("\\b after digits") << "(20\\d{2})\\b" << false << "ay2026 s1" << true;
        QTest::newRow("\\b not inside a number") << "^20\\d{2}\\b" << false << "20261" << false;
        QTest::newRow("\\b before a Chinese character") << "2026\\b" << false << "2026学年" << true;
        QTest::newRow("\\B inside a word") << "a\\Bb" << false << "ab" << true;
        QTest::newRow("\\u escape") << "^9\\s*\\u2013\\s*1$" << false << "9 \u2013 1" << true;
        QTest::newRow("escaped dollar stays literal") << "^\\$5$" << false << "$5" << true;
        QTest::newRow("backspace in a class") << "^[\\b]$" << false << "\b" << true;
        QTest::newRow("case-insensitive words") << "^\\d+\\s*(?:AM|PM)$" << true << "9 pm" << true;
        QTest::newRow("empty class matches nothing") << "a[]" << false << "a" << false;
        QTest::newRow("negated empty class matches all") << "^a[^]$" << false << "a\n" << true;
    }
    void translatesEcmaPatterns()
    {
        QFETCH(QString, pattern);
        QFETCH(bool, caseInsensitive);
        QFETCH(QString, subject);
        QFETCH(bool, matches);
        const auto re = velmira::ecmaRegex(pattern, caseInsensitive ? QRegularExpression::CaseInsensitiveOption
                                                                    : QRegularExpression::NoPatternOption);
        QCOMPARE(re.match(subject).hasMatch(), matches);
    }

    void refusesUntranslatablePatterns()
    {
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, velmira::ecmaRegex(u"[\\S]"));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, velmira::ecmaRegex(u"[abc"));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, velmira::ecmaRegex(u"a\\"));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, velmira::ecmaRegex(u"(a"));
    }
};

QTEST_GUILESS_MAIN(TstHtmlDocument)
#include "tst_html_document.moc"

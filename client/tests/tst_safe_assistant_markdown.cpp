/*
 * Pins down how the assistant's Markdown is split into blocks and, within a text, into inline
 * spans. The data functions pair a source text with the exact list expected, and the slot of the
 * same name parses the text and compares. Small builders fill in the block and span fields, and
 * the toString() specialisations make a failed comparison readable. The last test covers the
 * lookup that turns an action id into its position in the action list.
 */
#include "assistant/widgets/safe_assistant_markdown.h"

#include <QtTest>

using namespace velmira;

using Type = AssistantMarkdownBlockType;
using Kind = AssistantMarkdownSpanKind;
using Blocks = QList<AssistantMarkdownBlock>;
using Spans = QList<AssistantMarkdownSpan>;

// The columns hold lists of these types, and Qt derives the metatype of a QList from that of its
// element.
Q_DECLARE_METATYPE(AssistantMarkdownBlock)
Q_DECLARE_METATYPE(AssistantMarkdownSpan)

namespace QTest {
// QTest frees the returned text with delete[], which matches the new[] inside qstrdup().
template <> char *toString(const AssistantMarkdownBlock &block)
{
    return qstrdup(QStringLiteral("{%1, \"%2\", [%3], %4}")
                       .arg(int(block.type))
                       .arg(block.text, block.items.join(QStringLiteral("|")))
                       .arg(block.level)
                       .toUtf8()
                       .constData());
}
template <> char *toString(const AssistantMarkdownSpan &span)
{
    return qstrdup(QStringLiteral("{%1, \"%2\", %3}").arg(int(span.kind)).arg(span.text, span.actionId).toUtf8().constData());
}
} // namespace QTest

namespace {

// The builders spell out the fields a type does not use: lists have no text, the other blocks have
// no items, and a level other than 0 belongs to headings.
AssistantMarkdownBlock para(const QString &text) { return {Type::paragraph, text, {}, 0}; }
AssistantMarkdownBlock heading(int level, const QString &text) { return {Type::heading, text, {}, level}; }
AssistantMarkdownBlock bullets(const QStringList &items) { return {Type::unorderedList, {}, items, 0}; }
AssistantMarkdownBlock numbers(const QStringList &items) { return {Type::orderedList, {}, items, 0}; }
AssistantMarkdownBlock quote(const QString &text) { return {Type::quote, text, {}, 0}; }
AssistantMarkdownBlock code(const QString &text) { return {Type::code, text, {}, 0}; }

AssistantMarkdownSpan plain(const QString &text) { return {Kind::plain, text, {}}; }

AssistantAction actionWithId(const QString &id)
{
    AssistantAction action;
    action.actionId = id;
    return action;
}

} // namespace

class SafeAssistantMarkdownTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void blocks_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Blocks>("expected");

        // Empty input still gives one block, a paragraph without text, and not an empty list.
        QTest::newRow("empty") << "" << Blocks{para("")};
        // QString::trimmed() does not count U+FEFF as white space, so the parser has to treat it
        // as blank itself for this row and the trimmed paragraph below to hold.
        QTest::newRow("blank lines only, incl. U+FEFF and U+3000")
            << QStringLiteral("  \n\t\n\uFEFF\n\u3000") << Blocks{para("")};
        QTest::newRow("CRLF joins a paragraph") << "one\r\ntwo" << Blocks{para("one two")};
        QTest::newRow("lone CR joins a paragraph") << "one\rtwo" << Blocks{para("one two")};
        QTest::newRow("paragraph trimmed with U+FEFF") << QStringLiteral("\uFEFFword\uFEFF") << Blocks{para("word")};
        // Three levels exist. A fourth mark, or a missing space after the marks, leaves the line a
        // paragraph with its marks kept, as the next two rows show.
        QTest::newRow("heading levels") << "# A\n## B\n### C" << Blocks{heading(1, "A"), heading(2, "B"), heading(3, "C")};
        QTest::newRow("four marks are a paragraph") << "#### word" << Blocks{para("#### word")};
        QTest::newRow("no space after marks") << "###word" << Blocks{para("###word")};
        QTest::newRow("bullets, indented and starred make one list")
            << "- a\n  - b\n* c" << Blocks{bullets({"a", "b", "c"})};
        // The written numbers are lost: 3 and 9 give the same block as 1 and 2 would.
        QTest::newRow("numbers drop their digits") << "3. x\n9. y" << Blocks{numbers({"x", "y"})};
        QTest::newRow("blank line splits lists") << "- a\n\n- b" << Blocks{bullets({"a"}), bullets({"b"})};
        QTest::newRow("bullets then numbers are two lists") << "- a\n1. b" << Blocks{bullets({"a"}), numbers({"b"})};
        // Quote lines are joined with a line break, where paragraph lines are joined with a space.
        QTest::newRow("quote lines join, second without a blank") << "> one\n>two" << Blocks{quote("one\ntwo")};
        QTest::newRow("paragraph ended by a bullet") << "text\n- item" << Blocks{para("text"), bullets({"item"})};
        // Unlike the bullet in the row above, this line starts no block of its own, so it cannot
        // end the paragraph.
        QTest::newRow("four marks join a paragraph") << "text\n#### more" << Blocks{para("text #### more")};
        // The word after the fence is dropped, while indentation and the blank line survive and "#
        // y" does not become a heading.
        QTest::newRow("unclosed fence runs to the end")
            << "```python\n  x = 1\n\n# y" << Blocks{code("  x = 1\n\n# y")};
        QTest::newRow("closed fence, then text") << "```\nraw **b**\n```\nafter" << Blocks{code("raw **b**"), para("after")};
        QTest::newRow("html stays a paragraph") << "<img src=x>\n<b>bold</b>" << Blocks{para("<img src=x> <b>bold</b>")};
        // Lines that pass a list's start test but not its item test.
        QTest::newRow("marker and one blank") << "- " << Blocks{para("-")};
        QTest::newRow("numbered marker and one blank") << "1. " << Blocks{para("1.")};
        // The middle line ends the list because it looks like a start, then fails as an item and
        // becomes a paragraph trimmed to "-". The last line therefore opens a second list.
        QTest::newRow("marker alone after items") << "- a\n- \n- b" << Blocks{bullets({"a"}), para("-"), bullets({"b"})};
        QTest::newRow("item holding a line separator")
            << QStringLiteral("- a\u2028b") << Blocks{para(QStringLiteral("- a\u2028b"))};
        QTest::newRow("item holding a paragraph separator after an item")
            << QStringLiteral("- x\n- a\u2029b") << Blocks{bullets({"x"}), para(QStringLiteral("- a\u2029b"))};
    }

    void blocks()
    {
        QFETCH(QString, text);
        QTEST(parseAssistantMarkdownBlocks(text), "expected");
    }

    void inlineSpans_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("actionIds");
        QTest::addColumn<Spans>("expected");

        // The marker that opens first wins and its content is not parsed again; the next row shows
        // the same with the roles swapped.
        QTest::newRow("bold with backticks stays bold")
            << "a **x `y` z** b" << QStringList{} << Spans{plain("a "), {Kind::bold, "x `y` z", {}}, plain(" b")};
        QTest::newRow("code with asterisks stays code")
            << "`**n**`" << QStringList{} << Spans{{Kind::code, "**n**", {}}};
        // The label is merged with the text on both sides, so the result is one plain span and not
        // three.
        QTest::newRow("web link keeps only its label")
            << "see [site](https://example.com) now" << QStringList{} << Spans{plain("see site now")};
        // The address of an image stays in the text, whereas that of a web link is dropped.
        QTest::newRow("image reference stays literal")
            << "![pic](http://127.0.0.1/x.png)" << QStringList{} << Spans{plain("![pic](http://127.0.0.1/x.png)")};
        // A link becomes an action only if its id is in the list passed in; otherwise the label
        // alone is left, as in the next row.
        QTest::newRow("action link") << "do [it](assistant-action:a1)." << QStringList{"a1"}
                                     << Spans{plain("do "), {Kind::actionLink, "it", "a1"}, plain(".")};
        QTest::newRow("unknown action id is a label") << "[it](assistant-action:zz)" << QStringList{"a1"}
                                                      << Spans{plain("it")};
        QTest::newRow("blank after the colon never matches")
            << "[it](assistant-action: a1)" << QStringList{"a1"} << Spans{plain("it")};
        QTest::newRow("scheme is case-sensitive") << "[it](Assistant-Action:a1)" << QStringList{"a1"}
                                                  << Spans{plain("it")};
        QTest::newRow("html is text") << "<b>x</b> &lt;" << QStringList{} << Spans{plain("<b>x</b> &lt;")};
        QTest::newRow("unclosed markers are text") << "**a and `b" << QStringList{} << Spans{plain("**a and `b")};
    }

    void inlineSpans()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, actionIds);
        QTEST(parseAssistantMarkdownInline(text, actionIds), "expected");
    }

    void actionLookup()
    {
        // A padded id is found by its bare form.
        QHash<QString, int> lookup = assistantActionLinkLookup({actionWithId(QStringLiteral("  a1 \uFEFF"))});
        // The value is the position in the action list, so -1 is needed to tell a missing id from
        // position 0.
        QCOMPARE(lookup.value(QStringLiteral("a1"), -1), 0);
        // Ids shared after trimming are not entered at all; blank ids never.
        lookup = assistantActionLinkLookup(
            {actionWithId("a1"), actionWithId(" a1"), actionWithId("  "), actionWithId("b2")});
        QCOMPARE(lookup.size(), 1);
        // Positions count the entries left out: the two "a1" at 0 and 1 cancel each other, 2 is
        // blank, and "b2" keeps 3.
        QCOMPARE(lookup.value(QStringLiteral("b2"), -1), 3);
    }
};

// No application object is created, so the functions tested here have to work without one.
QTEST_APPLESS_MAIN(SafeAssistantMarkdownTest)
#include "tst_safe_assistant_markdown.moc"

#include "core/html_document.h"

#include <QDebug>

#include <gumbo.h>

#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdlib>
#include <initializer_list>
#include <stdexcept>
#include <vector>

namespace velmira {

// ---------------------------------------------------------------------------
// Nodes

namespace {

const GumboVector *childrenOf(const GumboNode *node)
{
    switch (node->type) {
    case GUMBO_NODE_DOCUMENT:
        return &node->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
        return &node->v.element.children;
    default:
        return nullptr;
    }
}

bool isElement(const GumboNode *node)
{
    return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

QString elementTagName(const GumboNode *node)
{
    if (!isElement(node))
        return {};
    const GumboElement &element = node->v.element;
    if (element.tag != GUMBO_TAG_UNKNOWN && element.tag < GUMBO_TAG_LAST) {
        // Known names are made once: every walk and selector asks each node
        // for its name, and a page has hundreds of thousands of them.
        static const std::array<QString, GUMBO_TAG_LAST> known = [] {
            std::array<QString, GUMBO_TAG_LAST> names;
            for (int tag = 0; tag < GUMBO_TAG_LAST; ++tag)
                names[tag] = QString::fromLatin1(gumbo_normalized_tagname(GumboTag(tag)));
            return names;
        }();
        return known[element.tag];
    }
    // The name as the tokenizer read it: up to HTML white space, "/" or
    // ">", ASCII letters lower-cased. (gumbo_tag_from_original_text cuts at
    // C isspace, which also takes "\v" for a blank: "<script\vx>" would be
    // named "script".)
    const GumboStringPiece &tag = element.original_tag;
    if (!tag.data || tag.length < 2 || tag.data[0] != '<')
        return {};
    QByteArray name;
    for (size_t i = 1; i < tag.length; ++i) {
        char c = tag.data[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '/' || c == '>')
            break;
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c == '\0')
            name += "\xEF\xBF\xBD";
        else
            name += c;
    }
    return QString::fromUtf8(name);
}

// gumbo lower-cases attribute names while parsing, so `lowerName` must be lower-case.
const GumboAttribute *findAttribute(const GumboNode *node, const QByteArray &lowerName)
{
    if (!node || !isElement(node))
        return nullptr;
    const GumboVector &attrs = node->v.element.attributes;
    for (unsigned i = 0; i < attrs.length; ++i) {
        const auto *attr = static_cast<const GumboAttribute *>(attrs.data[i]);
        if (lowerName == attr->name)
            return attr;
    }
    return nullptr;
}

const GumboAttribute *findAttribute(const GumboNode *node, QStringView name)
{
    return findAttribute(node, name.toString().toLower().toUtf8());
}

// Walks below `top` in document order without recursion: a sender decides
// how deep the tree goes. `enter` sees each node and answers whether to go
// below it; `leave` sees each node whose children were walked, after them.
template <typename Enter, typename Leave>
void walkTree(const GumboNode *top, Enter &&enter, Leave &&leave)
{
    struct Frame {
        const GumboNode *node;
        const GumboVector *children;
        unsigned next;
    };
    std::vector<Frame> stack;
    const GumboVector *topChildren = childrenOf(top);
    if (!topChildren)
        return;
    stack.push_back({top, topChildren, 0});
    while (!stack.empty()) {
        Frame &frame = stack.back();
        if (frame.next >= frame.children->length) {
            const GumboNode *done = frame.node;
            stack.pop_back();
            if (!stack.empty())
                leave(done);
            continue;
        }
        const auto *child = static_cast<const GumboNode *>(frame.children->data[frame.next++]);
        if (!enter(child))
            continue;
        if (const GumboVector *kids = childrenOf(child))
            stack.push_back({child, kids, 0});
        else
            leave(child);
    }
}

void appendText(const GumboNode *node, QByteArray &out, bool breakAtBr,
                const std::function<bool(const GumboNode *)> &omit = {})
{
    const auto visit = [&](const GumboNode *n) {
        switch (n->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
            out += n->v.text.text;
            return false;
        case GUMBO_NODE_COMMENT:
            return false;
        default:
            break;
        }
        if (breakAtBr && n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == GUMBO_TAG_BR) {
            out += '\n';
            return false;
        }
        return !(omit && n != node && omit(n));
    };
    if (visit(node))
        walkTree(node, visit, [](const GumboNode *) {});
}

} // namespace

QString HtmlElement::tagName() const
{
    return m_node ? elementTagName(m_node) : QString();
}

bool HtmlElement::hasAttribute(QStringView name) const
{
    return findAttribute(m_node, name) != nullptr;
}

std::optional<QString> HtmlElement::attribute(QStringView name) const
{
    if (const GumboAttribute *attr = findAttribute(m_node, name))
        return QString::fromUtf8(attr->value);
    return std::nullopt;
}

QString HtmlElement::attributeOr(QStringView name, const QString &fallback) const
{
    return attribute(name).value_or(fallback);
}

QString HtmlElement::text() const
{
    if (!m_node)
        return {};
    QByteArray out;
    appendText(m_node, out, false);
    return QString::fromUtf8(out);
}

QString HtmlElement::textWithLineBreaks() const
{
    if (!m_node)
        return {};
    QByteArray out;
    appendText(m_node, out, true);
    return QString::fromUtf8(out);
}

QString HtmlElement::textOmitting(const std::function<bool(HtmlElement)> &omit) const
{
    if (!m_node)
        return {};
    QByteArray out;
    appendText(m_node, out, false, [&omit](const GumboNode *n) { return omit(HtmlElement(n)); });
    return QString::fromUtf8(out);
}

QList<HtmlElement> HtmlElement::children() const
{
    QList<HtmlElement> result;
    if (!m_node)
        return result;
    if (const GumboVector *kids = childrenOf(m_node)) {
        for (unsigned i = 0; i < kids->length; ++i) {
            const auto *child = static_cast<const GumboNode *>(kids->data[i]);
            if (isElement(child))
                result.append(HtmlElement(child));
        }
    }
    return result;
}

QList<HtmlNode> HtmlElement::childNodes() const
{
    QList<HtmlNode> result;
    const GumboVector *kids = m_node ? childrenOf(m_node) : nullptr;
    if (!kids)
        return result;
    for (unsigned i = 0; i < kids->length; ++i) {
        const auto *child = static_cast<const GumboNode *>(kids->data[i]);
        switch (child->type) {
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE:
            result.append({HtmlNodeKind::element, {}, HtmlElement(child)});
            break;
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
            result.append({HtmlNodeKind::text, QString::fromUtf8(child->v.text.text), {}});
            break;
        case GUMBO_NODE_COMMENT:
            result.append({HtmlNodeKind::comment, QString::fromUtf8(child->v.text.text), {}});
            break;
        default:
            break;
        }
    }
    return result;
}

namespace {

// Elements that never have content or an end tag.
bool isVoidElement(GumboTag tag)
{
    switch (tag) {
    case GUMBO_TAG_AREA: case GUMBO_TAG_BASE: case GUMBO_TAG_BASEFONT: case GUMBO_TAG_BGSOUND:
    case GUMBO_TAG_BR: case GUMBO_TAG_COL: case GUMBO_TAG_EMBED: case GUMBO_TAG_FRAME:
    case GUMBO_TAG_HR: case GUMBO_TAG_IMG: case GUMBO_TAG_INPUT: case GUMBO_TAG_KEYGEN:
    case GUMBO_TAG_LINK: case GUMBO_TAG_META: case GUMBO_TAG_PARAM: case GUMBO_TAG_SOURCE:
    case GUMBO_TAG_TRACK: case GUMBO_TAG_WBR:
        return true;
    default:
        return false;
    }
}

// Elements whose text is written as it stands, without escaping.
bool isRawTextElement(const GumboNode *node)
{
    // Only HTML's own: the text of an SVG or MathML <style> is markup to the
    // parser and must be escaped like any other.
    if (!node || !isElement(node) || node->v.element.tag_namespace != GUMBO_NAMESPACE_HTML)
        return false;
    switch (node->v.element.tag) {
    case GUMBO_TAG_STYLE: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_XMP: case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_NOEMBED: case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_PLAINTEXT:
        return true;
    default:
        return false;
    }
}

void appendEscaped(QString &out, const QString &text, bool inAttribute)
{
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&': out += QLatin1String("&amp;"); break;
        case 0x00A0: out += QLatin1String("&nbsp;"); break;
        case '"':
            out += inAttribute ? QLatin1String("&quot;") : QLatin1String("\"");
            break;
        // Escaped in values too: the tree is the same, and no reader that
        // looks at the text (or a parser in another mode) takes "</style>"
        // in a value for a tag.
        case '<': out += QLatin1String("&lt;"); break;
        case '>': out += QLatin1String("&gt;"); break;
        default: out += c;
        }
    }
}

} // namespace

struct HtmlSerializer {
    static void serializeChildren(const GumboNode *node, QString &out, const std::function<bool(HtmlElement)> &omit,
                                  const HtmlElement::AttributeFilter &omitAttribute);
};

namespace {

QString attributeName(const GumboAttribute *attr)
{
    const QString name = QString::fromUtf8(attr->name);
    switch (attr->attr_namespace) {
    case GUMBO_ATTR_NAMESPACE_XLINK: return QStringLiteral("xlink:") + name;
    case GUMBO_ATTR_NAMESPACE_XML: return QStringLiteral("xml:") + name;
    case GUMBO_ATTR_NAMESPACE_XMLNS:
        return name == QLatin1String("xmlns") ? name : QStringLiteral("xmlns:") + name;
    default: return name;
    }
}

// The parser drops one line feed right after these start tags, so one that
// the text starts with is written twice.
bool dropsLeadingLineFeed(const GumboNode *node)
{
    if (node->v.element.tag_namespace != GUMBO_NAMESPACE_HTML)
        return false;
    switch (node->v.element.tag) {
    case GUMBO_TAG_PRE: case GUMBO_TAG_TEXTAREA: case GUMBO_TAG_LISTING: {
        const GumboVector &kids = node->v.element.children;
        if (kids.length == 0)
            return false;
        const auto *first = static_cast<const GumboNode *>(kids.data[0]);
        return (first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE)
            && first->v.text.text[0] == '\n';
    }
    default:
        return false;
    }
}

} // namespace

void HtmlSerializer::serializeChildren(const GumboNode *top, QString &out,
                                       const std::function<bool(HtmlElement)> &omit,
                                       const HtmlElement::AttributeFilter &omitAttribute)
{
    const auto enter = [&](const GumboNode *node) {
        switch (node->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
            if (isRawTextElement(node->parent))
                out += QString::fromUtf8(node->v.text.text);
            else
                appendEscaped(out, QString::fromUtf8(node->v.text.text), false);
            return false;
        case GUMBO_NODE_CDATA:
            out += QLatin1String("<![CDATA[") + QString::fromUtf8(node->v.text.text) + QLatin1String("]]>");
            return false;
        case GUMBO_NODE_COMMENT:
            out += QLatin1String("<!--") + QString::fromUtf8(node->v.text.text) + QLatin1String("-->");
            return false;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE:
            break;
        default:
            return false;
        }
        if (omit && omit(HtmlElement(node)))
            return false;
        out += QLatin1Char('<') + elementTagName(node);
        const GumboVector &attrs = node->v.element.attributes;
        for (unsigned i = 0; i < attrs.length; ++i) {
            const auto *attr = static_cast<const GumboAttribute *>(attrs.data[i]);
            const QString name = attributeName(attr);
            const QString value = QString::fromUtf8(attr->value);
            if (omitAttribute && omitAttribute(name, value))
                continue;
            out += QLatin1Char(' ') + name + QLatin1String("=\"");
            appendEscaped(out, value, true);
            out += QLatin1Char('"');
        }
        out += QLatin1Char('>');
        if (dropsLeadingLineFeed(node))
            out += QLatin1Char('\n');
        return !(node->v.element.tag != GUMBO_TAG_UNKNOWN && isVoidElement(node->v.element.tag));
    };
    const auto leave = [&](const GumboNode *node) {
        if (isElement(node))
            out += QLatin1String("</") + elementTagName(node) + QLatin1Char('>');
    };
    walkTree(top, enter, leave);
}

QString HtmlElement::innerHtml(const std::function<bool(HtmlElement)> &omit) const
{
    return innerHtml(omit, {});
}

QString HtmlElement::innerHtml(const std::function<bool(HtmlElement)> &omit, const AttributeFilter &omitAttribute) const
{
    QString out;
    if (m_node)
        HtmlSerializer::serializeChildren(m_node, out, omit, omitAttribute);
    return out;
}

bool HtmlElement::isHtml() const
{
    return m_node && isElement(m_node) && m_node->v.element.tag_namespace == GUMBO_NAMESPACE_HTML;
}

QList<std::pair<QString, QString>> HtmlElement::attributes() const
{
    QList<std::pair<QString, QString>> result;
    if (!m_node || !isElement(m_node))
        return result;
    const GumboVector &attrs = m_node->v.element.attributes;
    for (unsigned i = 0; i < attrs.length; ++i) {
        const auto *attr = static_cast<const GumboAttribute *>(attrs.data[i]);
        result.append({attributeName(attr), QString::fromUtf8(attr->value)});
    }
    return result;
}

std::optional<HtmlElement::SourceSpan> HtmlElement::endTagSpan() const
{
    if (!m_node || !isElement(m_node))
        return std::nullopt;
    const GumboStringPiece &tag = m_node->v.element.original_end_tag;
    if (!tag.data || tag.length == 0)
        return std::nullopt;
    // The parser also records the end tag of another element that closed
    // this one ("</body>" closing the head): only the element's own counts.
    const QByteArray text = QByteArray::fromRawData(tag.data, qsizetype(tag.length));
    qsizetype nameEnd = 2;
    const auto endsName = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '/' || c == '>';
    };
    while (nameEnd < text.size() && !endsName(text.at(nameEnd)))
        ++nameEnd;
    if (!text.startsWith("</") || text.mid(2, nameEnd - 2).toLower() != elementTagName(m_node).toUtf8())
        return std::nullopt;
    return SourceSpan{qsizetype(m_node->v.element.end_pos.offset), qsizetype(tag.length)};
}

HtmlElement HtmlElement::parent() const
{
    if (!m_node || !m_node->parent || !isElement(m_node->parent))
        return {};
    return HtmlElement(m_node->parent);
}

QList<HtmlElement> HtmlElement::select(QStringView selector) const
{
    return select(HtmlSelector(selector));
}

HtmlElement HtmlElement::selectFirst(QStringView selector) const
{
    return selectFirst(HtmlSelector(selector));
}

namespace {

// Elements below `node`, depth-first in document order, without recursion;
// stops early when visit returns false.
template <typename Visit>
void walkDescendants(const GumboNode *node, Visit &&visit)
{
    bool stopped = false;
    walkTree(
        node,
        [&](const GumboNode *child) {
            if (stopped || !isElement(child))
                return false;
            stopped = !visit(child);
            return !stopped;
        },
        [](const GumboNode *) {});
}

} // namespace

QList<HtmlElement> HtmlElement::select(const HtmlSelector &selector) const
{
    QList<HtmlElement> result;
    if (!m_node)
        return result;
    walkDescendants(m_node, [&](const GumboNode *node) {
        if (selector.matches(HtmlElement(node)))
            result.append(HtmlElement(node));
        return true;
    });
    return result;
}

HtmlElement HtmlElement::selectFirst(const HtmlSelector &selector) const
{
    HtmlElement found;
    if (!m_node)
        return found;
    walkDescendants(m_node, [&](const GumboNode *node) {
        if (selector.matches(HtmlElement(node))) {
            found = HtmlElement(node);
            return false;
        }
        return true;
    });
    return found;
}

// ---------------------------------------------------------------------------
// Selectors

struct HtmlSelector::Compiled {
    enum class AttrOp { Exists, Equals, Includes, Prefix, Suffix, Contains };
    struct AttrTest {
        QByteArray name; // lower-case UTF-8
        AttrOp op = AttrOp::Exists;
        QString value;
    };
    struct Compound {
        QString type; // lower-case; empty for any
        GumboTag tag = GUMBO_TAG_UNKNOWN; // the parser's tag for `type`, when it knows one
        QStringList ids;
        QStringList classes;
        std::vector<AttrTest> attrs;
    };
    enum class Combinator { Descendant, Child };
    // Compounds left to right; combinators[i] joins compounds[i] and [i + 1].
    struct Complex {
        std::vector<Compound> compounds;
        std::vector<Combinator> combinators;
    };
    std::vector<Complex> groups;
};

namespace {

using Compiled = HtmlSelector::Compiled;

bool isIdentChar(QChar c)
{
    return c.isLetterOrNumber() || c == u'-' || c == u'_' || c.unicode() >= 0x80;
}

bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f';
}

class SelectorParser {
public:
    explicit SelectorParser(QStringView text) : m_text(text) {}

    Compiled parse()
    {
        Compiled compiled;
        for (;;) {
            skipBlanks();
            compiled.groups.push_back(parseComplex());
            skipBlanks();
            if (atEnd())
                break;
            expect(u',');
        }
        return compiled;
    }

private:
    Compiled::Complex parseComplex()
    {
        Compiled::Complex complex;
        complex.compounds.push_back(parseCompound());
        for (;;) {
            const bool hadBlank = skipBlanks();
            if (atEnd() || peek() == u',')
                break;
            if (peek() == u'>') {
                ++m_pos;
                skipBlanks();
                complex.combinators.push_back(Compiled::Combinator::Child);
            } else if (hadBlank) {
                complex.combinators.push_back(Compiled::Combinator::Descendant);
            } else {
                fail("unexpected character");
            }
            complex.compounds.push_back(parseCompound());
        }
        return complex;
    }

    Compiled::Compound parseCompound()
    {
        Compiled::Compound compound;
        bool any = false;
        if (!atEnd() && peek() == u'*') {
            ++m_pos;
            any = true;
        } else if (!atEnd() && isIdentChar(peek())) {
            compound.type = ident().toLower();
            compound.tag = gumbo_tag_enum(compound.type.toUtf8().constData());
            any = true;
        }
        while (!atEnd()) {
            const QChar c = peek();
            if (c == u'#') {
                ++m_pos;
                compound.ids.append(ident());
            } else if (c == u'.') {
                ++m_pos;
                compound.classes.append(ident());
            } else if (c == u'[') {
                ++m_pos;
                compound.attrs.push_back(attributeTest());
            } else {
                break;
            }
            any = true;
        }
        if (!any)
            fail("expected a simple selector");
        return compound;
    }

    Compiled::AttrTest attributeTest()
    {
        Compiled::AttrTest test;
        skipBlanks();
        test.name = ident().toLower().toUtf8();
        skipBlanks();
        if (atEnd())
            fail("unterminated attribute selector");
        if (peek() == u']') {
            ++m_pos;
            return test;
        }
        const QChar op = peek();
        if (op == u'=') {
            test.op = Compiled::AttrOp::Equals;
            ++m_pos;
        } else {
            if (op == u'~')
                test.op = Compiled::AttrOp::Includes;
            else if (op == u'^')
                test.op = Compiled::AttrOp::Prefix;
            else if (op == u'$')
                test.op = Compiled::AttrOp::Suffix;
            else if (op == u'*')
                test.op = Compiled::AttrOp::Contains;
            else
                fail("unknown attribute operator");
            ++m_pos;
            expect(u'=');
        }
        skipBlanks();
        if (!atEnd() && (peek() == u'"' || peek() == u'\'')) {
            const QChar quote = peek();
            ++m_pos;
            const qsizetype start = m_pos;
            while (!atEnd() && peek() != quote)
                ++m_pos;
            if (atEnd())
                fail("unterminated string");
            test.value = m_text.mid(start, m_pos - start).toString();
            ++m_pos;
        } else {
            test.value = ident();
        }
        skipBlanks();
        expect(u']');
        return test;
    }

    QString ident()
    {
        const qsizetype start = m_pos;
        while (!atEnd() && isIdentChar(peek()))
            ++m_pos;
        if (m_pos == start)
            fail("expected a name");
        return m_text.mid(start, m_pos - start).toString();
    }

    bool skipBlanks()
    {
        const qsizetype start = m_pos;
        while (!atEnd() && isBlank(peek()))
            ++m_pos;
        return m_pos != start;
    }

    void expect(QChar c)
    {
        if (atEnd() || peek() != c)
            fail("unexpected character");
        ++m_pos;
    }

    [[noreturn]] void fail(const char *what) const
    {
        throw std::invalid_argument(std::string("invalid selector \"") + m_text.toString().toStdString()
                                    + "\" at " + std::to_string(m_pos) + ": " + what);
    }

    bool atEnd() const { return m_pos >= m_text.size(); }
    QChar peek() const { return m_text.at(m_pos); }

    QStringView m_text;
    qsizetype m_pos = 0;
};

bool classListContains(const QString &classes, const QString &name)
{
    qsizetype i = 0;
    const qsizetype n = classes.size();
    while (i < n) {
        while (i < n && isBlank(classes.at(i)))
            ++i;
        const qsizetype start = i;
        while (i < n && !isBlank(classes.at(i)))
            ++i;
        if (i > start && QStringView(classes).mid(start, i - start) == name)
            return true;
    }
    return false;
}

bool matchesCompound(const GumboNode *node, const Compiled::Compound &compound)
{
    if (!isElement(node))
        return false;
    if (!compound.type.isEmpty()) {
        if (compound.tag != GUMBO_TAG_UNKNOWN ? node->v.element.tag != compound.tag
                                              : elementTagName(node) != compound.type)
            return false;
    }
    for (const QString &id : compound.ids) {
        const GumboAttribute *attr = findAttribute(node, QByteArrayLiteral("id"));
        if (!attr || QString::fromUtf8(attr->value) != id)
            return false;
    }
    if (!compound.classes.isEmpty()) {
        const GumboAttribute *attr = findAttribute(node, QByteArrayLiteral("class"));
        if (!attr)
            return false;
        const QString classes = QString::fromUtf8(attr->value);
        for (const QString &name : compound.classes) {
            if (!classListContains(classes, name))
                return false;
        }
    }
    for (const Compiled::AttrTest &test : compound.attrs) {
        const GumboAttribute *attr = findAttribute(node, test.name);
        if (!attr)
            return false;
        const QString value = QString::fromUtf8(attr->value);
        switch (test.op) {
        case Compiled::AttrOp::Exists:
            break;
        case Compiled::AttrOp::Equals:
            if (value != test.value)
                return false;
            break;
        case Compiled::AttrOp::Includes:
            if (!classListContains(value, test.value))
                return false;
            break;
        case Compiled::AttrOp::Prefix:
            if (test.value.isEmpty() || !value.startsWith(test.value))
                return false;
            break;
        case Compiled::AttrOp::Suffix:
            if (test.value.isEmpty() || !value.endsWith(test.value))
                return false;
            break;
        case Compiled::AttrOp::Contains:
            if (test.value.isEmpty() || !value.contains(test.value))
                return false;
            break;
        }
    }
    return true;
}

// Does `node` match compounds[0..index] of the complex selector, with
// compounds[index] tested against `node` itself?
bool matchesFrom(const GumboNode *node, const Compiled::Complex &complex, size_t index)
{
    if (!matchesCompound(node, complex.compounds[index]))
        return false;
    if (index == 0)
        return true;
    const Compiled::Combinator combinator = complex.combinators[index - 1];
    for (const GumboNode *up = node->parent; up && isElement(up); up = up->parent) {
        if (matchesFrom(up, complex, index - 1))
            return true;
        if (combinator == Compiled::Combinator::Child)
            return false;
    }
    return false;
}

} // namespace

HtmlSelector::HtmlSelector(QStringView text)
    : m_compiled(std::make_unique<Compiled>(SelectorParser(text).parse()))
{
}

HtmlSelector::~HtmlSelector() = default;
HtmlSelector::HtmlSelector(const HtmlSelector &other) : m_compiled(std::make_unique<Compiled>(*other.m_compiled)) {}
HtmlSelector &HtmlSelector::operator=(const HtmlSelector &other)
{
    if (this != &other)
        m_compiled = std::make_unique<Compiled>(*other.m_compiled);
    return *this;
}
HtmlSelector::HtmlSelector(HtmlSelector &&) noexcept = default;
HtmlSelector &HtmlSelector::operator=(HtmlSelector &&) noexcept = default;

bool HtmlSelector::matches(HtmlElement element) const
{
    if (!element.m_node || !m_compiled)
        return false;
    for (const Compiled::Complex &complex : m_compiled->groups) {
        if (matchesFrom(element.m_node, complex, complex.compounds.size() - 1))
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Nesting bound

namespace {

// Elements nested deeper than this are not built: their start tags are left
// out of what the parser sees, their content stays. The parser looks through
// the open elements for most tags it meets, so an unbounded depth costs time
// quadratic in the input. Mail and pages written by people nest a few dozen
// deep.
constexpr int kMaxHtmlNesting = 256;

// Elements and comments past this many in one document are not built:
// their start tags (and comments) are left out, their text stays. Each node
// of the tree costs the parser a few hundred bytes and every walk over the
// tree its time: a sender's page of empty list items would otherwise cost a
// hundred megabytes. A long newsletter has a few thousand elements, a
// university page of tables some ten thousand.
constexpr int kMaxHtmlNodes = 32768;

// Attributes past this many on one tag are left out of what the parser sees.
// The parser compares each attribute's name with every one before it on
// its tag, and merges those of every <html> and <body> tag into one element,
// so many distinct attributes cost time quadratic in their number. Elements
// written by people carry a dozen or two.
constexpr int kMaxHtmlAttributes = 128;

bool isAsciiAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isTagSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// A set of the parser's tags, given by name.
class TagSet {
public:
    TagSet(std::initializer_list<const char *> names)
    {
        for (const char *name : names) {
            const GumboTag tag = gumbo_tag_enum(name);
            if (tag != GUMBO_TAG_UNKNOWN)
                m_tags.set(size_t(tag));
        }
    }
    bool has(GumboTag tag) const { return tag != GUMBO_TAG_UNKNOWN && m_tags.test(size_t(tag)); }

private:
    std::bitset<size_t(GUMBO_TAG_LAST) + 1> m_tags;
};

// Follows the markup as the parser's tokenizer does (tags with their quoted
// attributes, comments, raw text) and keeps a model of the open elements with
// the parser's common implied ends. The model errs towards counting too many
// open elements: an element it wrongly takes for open costs at most some
// nesting of a document already that deep, one it missed could let a sender
// past the bound.
class NestingBound {
public:
    struct Open {
        GumboTag tag = GUMBO_TAG_UNKNOWN;
        QByteArray name; // for tags the parser does not know
        bool foreign = false;
        quint32 formatting = 0; // its entry among the active formatting elements
    };

    // From `from` on, with the elements `open` open there (as a piece read
    // after an earlier one finds them); with `cutAtBound`, the input ends
    // where the first node past the document's share would be left out.
    NestingBound(const QByteArray &in, qsizetype from, bool cutAtBound, const std::vector<Open> &open = {})
        : m_in(in), m_pos(from), m_copied(from), m_from(from), m_cutAtBound(cutAtBound), m_resumed(from > 0)
    {
        for (Open element : open) {
            element.formatting = 0;
            ++m_openCount[size_t(element.tag)];
            m_open.push_back(std::move(element));
        }
    }

    // The elements open where the input was cut, for the piece after it:
    // HTML's own, outermost first, up to the first foreign one.
    std::vector<Open> openAtCut() const
    {
        std::vector<Open> out;
        for (const Open &open : m_open) {
            if (open.foreign)
                break;
            if (carriedOver(open))
                out.push_back(open);
        }
        return out;
    }

    // The input itself when nothing had to be left out.
    QByteArray run()
    {
        const qsizetype n = m_in.size();
        while (m_pos < n && m_cutAt < 0) {
            const qsizetype lt = m_in.indexOf('<', m_pos);
            if (lt < 0)
                break;
            // Text makes the parser open again the formatting elements that
            // an end tag closed before their own (<b> across paragraphs).
            if (lt > m_pos && !foreignContext())
                reopenFormatting(m_pos);
            m_pos = lt;
            if (!markup())
                break;
        }
        const qsizetype end = m_cutAt >= 0 ? m_cutAt : n;
        if (!m_changed)
            return m_from == 0 && end == n ? m_in : m_in.mid(m_from, end - m_from);
        if (m_copied < end)
            copyUpTo(end);
        return m_out;
    }

    // Where the input was cut; none when it was read to its end.
    std::optional<qsizetype> cutAt() const
    {
        return m_cutAt >= 0 ? std::optional<qsizetype>(m_cutAt) : std::nullopt;
    }

    // Start tags that open again the HTML elements open at the cut, outermost
    // first, up to the first foreign one: what follows the cut, read after
    // them, is read in the same place of the tree.
    QByteArray openTags() const
    {
        QByteArray out;
        for (const Open &open : m_open) {
            if (open.foreign)
                break;
            if (!carriedOver(open) || open.tag == GUMBO_TAG_HTML || open.tag == GUMBO_TAG_HEAD
                || open.tag == GUMBO_TAG_BODY)
                continue;
            out += '<' + (open.tag == GUMBO_TAG_UNKNOWN ? open.name : QByteArray(gumbo_normalized_tagname(open.tag)))
                + '>';
        }
        return out;
    }

private:
    // Formatting elements (b, a, font, …) are not opened again in the next
    // piece: the parser would put each on its list of elements to reopen at
    // every paragraph, which this model, starting afresh, would not count.
    // What they held keeps its place; only its formatting goes.
    static bool carriedOver(const Open &open) { return !sets().formatting.has(open.tag); }

    // The parser's list of active formatting elements: each entry names its
    // element while that is open; a marker (cells, captions, objects,
    // templates) starts a new scope.
    struct Entry {
        GumboTag tag = GUMBO_TAG_UNKNOWN;
        quint32 serial = 0; // 0 for a marker
        bool open = false;
    };
    struct Tag {
        GumboTag tag = GUMBO_TAG_UNKNOWN;
        QByteArray name; // for tags the parser does not know
        bool is(GumboTag t) const { return tag == t; }
    };

    struct Sets {
        TagSet voids{"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img", "image",
                     "input", "keygen", "link", "meta", "param", "source", "track", "wbr", "html", "head", "body",
                     "frameset"};
        TagSet rawInSelect{"style", "xmp", "iframe", "noembed", "noframes", "title"};
        TagSet closesParagraph{"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir",
                               "div", "dl", "fieldset", "figcaption", "figure", "footer", "header", "hgroup",
                               "main", "menu", "nav", "ol", "p", "section", "summary", "ul", "h1", "h2", "h3",
                               "h4", "h5", "h6", "pre", "listing", "form", "table", "li", "dd", "dt"};
        TagSet headings{"h1", "h2", "h3", "h4", "h5", "h6"};
        TagSet definitions{"dd", "dt"};
        TagSet cells{"td", "th"};
        TagSet sections{"tbody", "thead", "tfoot", "caption", "colgroup"};
        TagSet tableParts{"table", "tbody", "thead", "tfoot", "tr", "td", "th", "caption", "colgroup"};
        TagSet ignoredEnds{"html", "head", "body", "br"};
        // End tags that do something even when no such element is open: the
        // formatting elements' also end their reopening.
        TagSet keptEnds{"html", "head", "body", "br", "p", "a", "b", "big", "code", "em", "font", "i", "nobr",
                        "s", "small", "strike", "strong", "tt", "u", "template"};
        TagSet boundaries{"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template", "mi",
                          "mo", "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc", "title"};
        TagSet integration{"foreignobject", "desc", "title", "mi", "mo", "mn", "ms", "mtext", "annotation-xml"};
        TagSet listItemPassable{"address", "div", "p"};
        TagSet formatting{"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt",
                          "u"};
        TagSet markers{"applet", "marquee", "object", "td", "th", "caption", "template"};
        // Start tags before which the parser does not open the formatting
        // elements again; every other start tag (and text) has it do so.
        TagSet keepsFormattingClosed{
            "address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div", "dl",
            "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main", "menu", "nav", "ol", "p",
            "section", "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "listing", "form", "li", "dd",
            "dt", "plaintext", "table", "hr", "html", "head", "body", "frameset", "frame", "caption", "col",
            "colgroup", "tbody", "thead", "tfoot", "tr", "td", "th", "base", "basefont", "bgsound", "link", "meta",
            "noframes", "script", "style", "template", "title", "textarea", "iframe", "noembed", "param", "source",
            "track"};
        TagSet breakout{"b", "big", "blockquote", "body", "br", "center", "code", "dd", "div", "dl", "dt", "em",
                        "embed", "h1", "h2", "h3", "h4", "h5", "h6", "head", "hr", "i", "img", "li", "listing",
                        "menu", "meta", "nobr", "ol", "p", "pre", "ruby", "s", "small", "span", "strong",
                        "strike", "sub", "sup", "table", "tt", "u", "ul", "var", "font"};
        // Elements that end the parser's search for the open element an end
        // tag of another name closes.
        TagSet special{"address", "applet", "area", "article", "aside", "base", "basefont", "bgsound",
                       "blockquote", "body", "br", "button", "caption", "center", "col", "colgroup", "dd",
                       "details", "dir", "div", "dl", "dt", "embed", "fieldset", "figcaption", "figure", "footer",
                       "form", "frame", "frameset", "h1", "h2", "h3", "h4", "h5", "h6", "head", "header",
                       "hgroup", "hr", "html", "iframe", "img", "input", "keygen", "li", "link", "listing", "main",
                       "marquee", "menu", "meta", "nav", "noembed", "noframes", "noscript", "object", "ol", "p",
                       "param", "plaintext", "pre", "script", "section", "select", "source", "style", "summary",
                       "table", "tbody", "td", "template", "textarea", "tfoot", "th", "thead", "title", "tr",
                       "track", "ul", "wbr", "xmp", "mi", "mo", "mn", "ms", "mtext", "annotation-xml",
                       "foreignobject", "desc"};
    };
    static const Sets &sets()
    {
        static const Sets s;
        return s;
    }

    // False when everything from m_pos is a token the parser never ends (or
    // plain text): nothing more to model.
    bool markup()
    {
        const qsizetype n = m_in.size();
        const qsizetype start = m_pos;
        m_tokenStart = start;
        const char next = start + 1 < n ? m_in.at(start + 1) : '\0';
        if (isAsciiAlpha(next))
            return tag(start, false);
        if (next == '/' && start + 2 < n && isAsciiAlpha(m_in.at(start + 2)))
            return tag(start, true);
        if (next == '!') {
            if (m_in.mid(start, 4) == "<!--")
                return node(start, comment(start));
            if (foreignContext() && m_in.mid(start, 9) == "<![CDATA[")
                return node(start, skipPast(start + 9, "]]>"));
            return node(start, skipPast(start + 2, ">"));
        }
        if (next == '?' || next == '/')
            return node(start, skipPast(start + 2, ">"));
        m_pos = start + 1;
        return true;
    }

    // A comment (or the like) from `start` to m_pos, when it ended: left
    // out once the document has its share of nodes.
    bool node(qsizetype start, bool ended)
    {
        if (ended && !keepNode())
            leaveOut(start);
        return ended;
    }

    // Counts one node more; false when the document already has its share.
    bool keepNode()
    {
        if (m_nodes >= kMaxHtmlNodes) {
            if (m_cutAtBound && m_cutAt < 0)
                m_cutAt = m_tokenStart;
            return false;
        }
        ++m_nodes;
        return true;
    }

    bool comment(qsizetype start)
    {
        // "<!-->" and "<!--->" end at once.
        for (const QByteArray &abrupt : {QByteArrayLiteral("<!-->"), QByteArrayLiteral("<!--->")}) {
            if (m_in.mid(start, abrupt.size()) == abrupt) {
                m_pos = start + abrupt.size();
                return true;
            }
        }
        for (qsizetype i = m_in.indexOf("--", start + 4); i >= 0; i = m_in.indexOf("--", i + 1)) {
            if (i + 2 < m_in.size() && m_in.at(i + 2) == '>') {
                m_pos = i + 3;
                return true;
            }
            if (i + 3 < m_in.size() && m_in.at(i + 2) == '!' && m_in.at(i + 3) == '>') {
                m_pos = i + 4;
                return true;
            }
        }
        return false;
    }

    bool skipPast(qsizetype from, const char *end)
    {
        const qsizetype found = m_in.indexOf(end, from);
        if (found < 0)
            return false;
        m_pos = found + qsizetype(qstrlen(end));
        return true;
    }

    // A tag from `start` (its "<"). Ends where the tokenizer ends it: at the
    // first ">" outside a quoted attribute value.
    bool tag(qsizetype start, bool endTag)
    {
        const qsizetype n = m_in.size();
        qsizetype i = start + (endTag ? 2 : 1);
        const qsizetype nameStart = i;
        while (i < n && !isTagSpace(m_in.at(i)) && m_in.at(i) != '/' && m_in.at(i) != '>')
            ++i;
        Tag t;
        t.tag = gumbo_tagn_enum(m_in.constData() + nameStart, unsigned(i - nameStart));
        // Only names the parser does not know are compared by their text.
        if (t.tag == GUMBO_TAG_UNKNOWN)
            t.name = m_in.mid(nameStart, i - nameStart).toLower();
        enum State { beforeName, attrName, afterName, beforeValue, doubleQuoted, singleQuoted, unquoted,
                     afterQuoted, selfClosingStart };
        State state = beforeName;
        bool selfClosing = false;
        qsizetype end = -1;
        // Where the first attribute past the tag's share starts.
        const int allowed = attributesAllowed(t, endTag);
        int attributes = 0;
        qsizetype cutFrom = -1;
        for (; i < n && end < 0; ++i) {
            const char c = m_in.at(i);
            switch (state) {
            case beforeName:
            case afterName:
                if (c == '>')
                    end = i + 1;
                else if (c == '/')
                    state = selfClosingStart;
                else if (c == '=' && state == afterName)
                    state = beforeValue;
                else if (!isTagSpace(c)) {
                    state = attrName;
                    if (++attributes > allowed && cutFrom < 0)
                        cutFrom = i;
                }
                break;
            case attrName:
                if (c == '>')
                    end = i + 1;
                else if (c == '/')
                    state = selfClosingStart;
                else if (c == '=')
                    state = beforeValue;
                else if (isTagSpace(c))
                    state = afterName;
                break;
            case beforeValue:
                if (c == '>')
                    end = i + 1;
                else if (c == '"')
                    state = doubleQuoted;
                else if (c == '\'')
                    state = singleQuoted;
                else if (!isTagSpace(c))
                    state = unquoted;
                break;
            case doubleQuoted:
                if (c == '"')
                    state = afterQuoted;
                break;
            case singleQuoted:
                if (c == '\'')
                    state = afterQuoted;
                break;
            case unquoted:
                if (c == '>')
                    end = i + 1;
                else if (isTagSpace(c))
                    state = beforeName;
                break;
            case afterQuoted:
                if (c == '>')
                    end = i + 1;
                else if (c == '/')
                    state = selfClosingStart;
                else {
                    state = beforeName;
                    --i; // read again: it starts the next attribute
                }
                break;
            case selfClosingStart:
                if (c == '>') {
                    selfClosing = true;
                    end = i + 1;
                } else {
                    state = beforeName;
                    --i; // read again as the start of an attribute
                }
                break;
            }
        }
        if (end < 0)
            return false; // the tokenizer drops a tag the input ends in
        m_pos = end;
        countAttributes(t, endTag, std::min(attributes, allowed));
        m_tagLeftOut = false;
        const bool more = tagEnds(t, endTag, selfClosing, start);
        // The attributes past the share go, unless the whole tag went; what
        // ends the tag ("/>" or ">") stays.
        if (cutFrom >= 0 && !m_tagLeftOut) {
            const qsizetype cutTo = end - (selfClosing ? 2 : 1);
            copyUpTo(cutFrom);
            m_changed = true;
            m_copied = cutTo;
        }
        return more;
    }

    // The attributes the tag may keep: those of every <html> and of every
    // <body> tag go to one element each, and share one allowance.
    int attributesAllowed(const Tag &t, bool endTag) const
    {
        if (!endTag && t.is(GUMBO_TAG_HTML))
            return kMaxHtmlAttributes - m_htmlAttributes;
        if (!endTag && t.is(GUMBO_TAG_BODY))
            return kMaxHtmlAttributes - m_bodyAttributes;
        return kMaxHtmlAttributes;
    }

    void countAttributes(const Tag &t, bool endTag, int kept)
    {
        if (!endTag && t.is(GUMBO_TAG_HTML))
            m_htmlAttributes += kept;
        else if (!endTag && t.is(GUMBO_TAG_BODY))
            m_bodyAttributes += kept;
    }

    // What the tag from `start` to m_pos does to the open elements; false
    // when everything after it is text.
    bool tagEnds(const Tag &t, bool endTag, bool selfClosing, qsizetype start)
    {
        // The end of raw text is the parser's, whatever the model holds open.
        if (endTag && start == m_rawTextEnd)
            return true;
        if (endTag) {
            if (!m_leftOut.empty()) {
                // The end of an element left out is left out with it. Any
                // other end tag reaches what the parser has open, and ends
                // what was left out inside that too.
                qsizetype unknownAbove = 0;
                for (qsizetype i = qsizetype(m_leftOut.size()) - 1; i >= 0; --i) {
                    const GumboTag out = m_leftOut[size_t(i)];
                    const bool unknown = out == GUMBO_TAG_UNKNOWN;
                    if (out == t.tag
                        && (!unknown || m_leftOutNames[m_leftOutNames.size() - 1 - size_t(unknownAbove)] == t.name)) {
                        m_leftOut.resize(size_t(i));
                        m_leftOutNames.resize(m_leftOutNames.size() - size_t(unknownAbove) - (unknown ? 1 : 0));
                        leaveOut(start);
                        return true;
                    }
                    unknownAbove += unknown ? 1 : 0;
                }
                m_leftOut.clear();
                m_leftOutNames.clear();
            }
            if (!closeElement(t))
                leaveOut(start);
            return true;
        }
        return startElement(t, selfClosing, start);
    }

    bool startElement(const Tag &t, bool selfClosing, qsizetype start)
    {
        const Sets &s = sets();
        if (m_leftOut.empty() && foreignContext() && s.breakout.has(t.tag)) {
            while (!m_open.empty() && m_open.back().foreign)
                popTo(m_open.size() - 1);
        }
        const bool nowForeign = foreignContext() || t.is(GUMBO_TAG_SVG) || t.is(GUMBO_TAG_MATH);
        if ((nowForeign && selfClosing) || (!nowForeign && s.voids.has(t.tag))) {
            if (!keepNode())
                leaveOut(start);
            return true;
        }
        if (!nowForeign) {
            const bool select = inSelect();
            // Their content is text up to their own end tag: never left out
            // alone, or the text would be read as markup. Inside a select
            // list the parser drops most of them, and their content is
            // markup again.
            if (t.is(GUMBO_TAG_SCRIPT) || t.is(GUMBO_TAG_TEXTAREA) || (!select && s.rawInSelect.has(t.tag))) {
                const QByteArray name(gumbo_normalized_tagname(t.tag));
                if (keepNode())
                    return rawText(name);
                // Past the share, the element goes with its text and end tag.
                const bool closed = rawText(name);
                const qsizetype gt = closed ? m_in.indexOf('>', m_pos) : -1;
                m_pos = gt < 0 ? m_in.size() : gt + 1;
                leaveOut(start);
                return gt >= 0;
            }
            if (t.is(GUMBO_TAG_PLAINTEXT)) {
                ++m_nodes;
                return select; // elsewhere all that follows is text
            }
            if (m_leftOut.empty())
                impliedEnds(t);
            if (!s.keepsFormattingClosed.has(t.tag))
                reopenFormatting(start);
        }
        // What a left-out element holds lies deeper still: its own start
        // tags are left out too, or a row or cell inside a table left out
        // would end the cells and rows the parser has open, and a page of
        // tables nested without end would grow as wide as it could not grow
        // deep.
        if (m_cutAtBound && m_nodes >= kMaxHtmlNodes) {
            m_cutAt = start;
            leaveOut(start);
            return false;
        }
        if (!m_leftOut.empty() || qsizetype(m_open.size()) >= kMaxHtmlNesting || m_nodes >= kMaxHtmlNodes) {
            leaveOut(start);
            m_leftOut.push_back(t.tag);
            if (t.tag == GUMBO_TAG_UNKNOWN)
                m_leftOutNames.push_back(t.name);
            return true;
        }
        if (!nowForeign && (s.cells.has(t.tag) || t.is(GUMBO_TAG_TR)) && topIs(GUMBO_TAG_TABLE)) {
            push({GUMBO_TAG_TBODY, {}, false});
            if (!t.is(GUMBO_TAG_TR))
                push({GUMBO_TAG_TR, {}, false});
        }
        Open open{t.tag, t.tag == GUMBO_TAG_UNKNOWN ? t.name : QByteArray(), nowForeign && !s.integration.has(t.tag)};
        if (!nowForeign && s.formatting.has(t.tag)) {
            open.formatting = ++m_serial;
            m_entries.push_back({t.tag, open.formatting, true});
        } else if (!nowForeign && s.markers.has(t.tag)) {
            m_entries.push_back({});
        }
        push(std::move(open));
        return true;
    }

    // The parser opens again, at text or most start tags, the formatting
    // elements of the current scope that were closed before their own end
    // (each a new element). Where that would pass the document's share of
    // nodes or the nesting bound, end tags written in front make the parser
    // forget them instead: every such reopening would otherwise cost the
    // whole list again, and a sender's list grows with every paragraph.
    void reopenFormatting(qsizetype at)
    {
        size_t first = m_entries.size();
        while (first > 0 && m_entries[first - 1].serial != 0 && !m_entries[first - 1].open)
            --first;
        const size_t count = m_entries.size() - first;
        if (count == 0)
            return;
        if (m_resumed || m_nodes + qsizetype(count) > kMaxHtmlNodes || m_open.size() + count > size_t(kMaxHtmlNesting)) {
            copyUpTo(at);
            for (size_t i = m_entries.size(); i > first; --i)
                m_out += "</" + QByteArray(gumbo_normalized_tagname(m_entries[i - 1].tag)) + '>';
            m_entries.resize(first);
            return;
        }
        for (size_t i = first; i < m_entries.size(); ++i) {
            Entry &entry = m_entries[i];
            entry.serial = ++m_serial;
            entry.open = true;
            push({entry.tag, {}, false, entry.serial});
        }
    }

    // The last entry of `tag` in the current scope; none past a marker.
    Entry *lastEntry(GumboTag tag)
    {
        for (size_t i = m_entries.size(); i > 0; --i) {
            Entry &entry = m_entries[i - 1];
            if (entry.serial == 0)
                return nullptr;
            if (entry.tag == tag)
                return &entry;
        }
        return nullptr;
    }

    void removeEntry(const Entry *entry)
    {
        m_entries.erase(m_entries.begin() + (entry - m_entries.data()));
    }

    bool rawText(const QByteArray &name)
    {
        const QByteArray close = "</" + name;
        for (qsizetype i = m_in.indexOf("</", m_pos); i >= 0; i = m_in.indexOf("</", i + 1)) {
            // The first close.size() bytes only (the buffer ends in a NUL).
            if (qstrnicmp(m_in.constData() + i, close.constData(), uint(close.size())) != 0)
                continue;
            const qsizetype after = i + close.size();
            if (after < m_in.size() && (isTagSpace(m_in.at(after)) || m_in.at(after) == '/' || m_in.at(after) == '>')) {
                m_pos = i;
                m_rawTextEnd = i;
                return true;
            }
        }
        return false;
    }

    // The open elements a start tag ends first, as the parser ends them.
    void impliedEnds(const Tag &t)
    {
        const Sets &s = sets();
        if (s.closesParagraph.has(t.tag) && anyOpen({GUMBO_TAG_P}))
            popThrough([](const Open &o) { return o.tag == GUMBO_TAG_P; }, Scope::button);
        if (s.headings.has(t.tag) && !m_open.empty() && s.headings.has(m_open.back().tag))
            popTo(m_open.size() - 1);
        if (t.is(GUMBO_TAG_LI) && anyOpen({GUMBO_TAG_LI}))
            popThrough([](const Open &o) { return o.tag == GUMBO_TAG_LI; }, Scope::listItem);
        else if (s.definitions.has(t.tag) && anyOpen({GUMBO_TAG_DD, GUMBO_TAG_DT}))
            popThrough([&s](const Open &o) { return s.definitions.has(o.tag); }, Scope::listItem);
        else if (s.cells.has(t.tag) && anyOpen({GUMBO_TAG_TD, GUMBO_TAG_TH}))
            popThrough([&s](const Open &o) { return s.cells.has(o.tag); }, Scope::table);
        else if (t.is(GUMBO_TAG_TR) && anyOpen({GUMBO_TAG_TR}))
            popThrough([](const Open &o) { return o.tag == GUMBO_TAG_TR; }, Scope::table);
        else if (s.sections.has(t.tag) && anyOpen({GUMBO_TAG_TABLE}))
            popAboveTable();
        else if ((t.is(GUMBO_TAG_OPTION) || t.is(GUMBO_TAG_OPTGROUP)) && topIs(GUMBO_TAG_OPTION))
            popTo(m_open.size() - 1);
        else if ((t.is(GUMBO_TAG_A) || t.is(GUMBO_TAG_NOBR)) && (anyOpen({t.tag}) || lastEntry(t.tag))) {
            popThrough([&t](const Open &o) { return o.tag == t.tag; }, Scope::formatting);
            if (const Entry *entry = lastEntry(t.tag))
                removeEntry(entry);
        }
        else if (t.is(GUMBO_TAG_BUTTON) && anyOpen({GUMBO_TAG_BUTTON}))
            popThrough([](const Open &o) { return o.tag == GUMBO_TAG_BUTTON; }, Scope::element);
    }

    // False for an end tag that closes nothing the parser has open and that
    // it would ignore: a sender's endless end tags cost the parser nothing.
    bool closeElement(const Tag &t)
    {
        const Sets &s = sets();
        if (s.formatting.has(t.tag) && !foreignContext()) {
            if (Entry *entry = lastEntry(t.tag)) {
                // One closed already: the parser only forgets it.
                if (!entry->open) {
                    removeEntry(entry);
                    return true;
                }
                closeKnown(t);
                if ((entry = lastEntry(t.tag)))
                    removeEntry(entry);
                return true;
            }
        }
        // "</br>" is read as a <br>, and "</p>" with no paragraph to end
        // as an empty one: elements like any other.
        if ((t.is(GUMBO_TAG_BR) || (t.is(GUMBO_TAG_P) && !paragraphInButtonScope())) && !keepNode())
            return false;
        if (s.keptEnds.has(t.tag) || t.tag == GUMBO_TAG_UNKNOWN) {
            if (!s.ignoredEnds.has(t.tag))
                closeKnown(t);
            return true;
        }
        if (s.headings.has(t.tag) ? !anyOpen({GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5,
                                              GUMBO_TAG_H6})
                                  : !anyOpen({t.tag}))
            return false;
        closeKnown(t);
        return true;
    }

    void closeKnown(const Tag &t)
    {
        const Sets &s = sets();
        const auto same = [&t](const Open &o) {
            return o.tag == t.tag && (t.tag != GUMBO_TAG_UNKNOWN || o.name == t.name);
        };
        if (t.is(GUMBO_TAG_P))
            return popThrough(same, Scope::button);
        if (t.is(GUMBO_TAG_LI))
            return popThrough(same, Scope::listItem);
        if (s.headings.has(t.tag))
            return popThrough([&s](const Open &o) { return s.headings.has(o.tag); }, Scope::element);
        if (s.tableParts.has(t.tag))
            return popThrough(same, Scope::table);
        if (t.is(GUMBO_TAG_FORM)) {
            // The parser takes the form out of the open elements, leaving
            // what was opened inside it open.
            for (qsizetype i = qsizetype(m_open.size()) - 1; i >= 0; --i) {
                if (m_open[size_t(i)].tag == GUMBO_TAG_FORM) {
                    --m_openCount[size_t(GUMBO_TAG_FORM)];
                    m_open.erase(m_open.begin() + i);
                    return;
                }
                if (isBoundary(m_open[size_t(i)]))
                    return;
            }
            return;
        }
        popThrough(same, s.special.has(t.tag) ? Scope::element : Scope::formatting);
    }

    enum class Scope {
        element,    // up to a scope boundary
        button,     // also up to a button
        listItem,   // also up to a special element other than address, div and p
        table,      // up to a table only
        formatting, // up to any special element
    };

    // Pops through the nearest open element `target` accepts when it lies
    // within `scope`; otherwise the parser ignores the tag, and so does this.
    template <typename Target>
    void popThrough(Target &&target, Scope scope)
    {
        const Sets &s = sets();
        for (qsizetype i = qsizetype(m_open.size()) - 1; i >= 0; --i) {
            const Open &open = m_open[size_t(i)];
            if (target(open)) {
                popTo(size_t(i));
                return;
            }
            bool stop = false;
            switch (scope) {
            case Scope::element: stop = isBoundary(open); break;
            case Scope::button: stop = isBoundary(open) || open.tag == GUMBO_TAG_BUTTON; break;
            case Scope::listItem:
                stop = isBoundary(open) || (!open.foreign && s.special.has(open.tag) && !s.listItemPassable.has(open.tag));
                break;
            case Scope::table: stop = !open.foreign && (open.tag == GUMBO_TAG_TABLE || open.tag == GUMBO_TAG_TEMPLATE); break;
            case Scope::formatting: stop = !open.foreign && s.special.has(open.tag); break;
            }
            if (stop)
                return;
        }
    }

    void popAboveTable()
    {
        for (qsizetype i = qsizetype(m_open.size()) - 1; i >= 0; --i) {
            if (m_open[size_t(i)].tag == GUMBO_TAG_TABLE) {
                popTo(size_t(i) + 1);
                return;
            }
            if (m_open[size_t(i)].tag == GUMBO_TAG_TEMPLATE)
                return;
        }
    }

    bool paragraphInButtonScope() const
    {
        if (!anyOpen({GUMBO_TAG_P}))
            return false;
        for (auto it = m_open.rbegin(); it != m_open.rend(); ++it) {
            if (it->tag == GUMBO_TAG_P && !it->foreign)
                return true;
            if (isBoundary(*it) || it->tag == GUMBO_TAG_BUTTON)
                return false;
        }
        return false;
    }

    bool inSelect() const
    {
        if (!anyOpen({GUMBO_TAG_SELECT}))
            return false;
        for (auto it = m_open.rbegin(); it != m_open.rend(); ++it) {
            if (it->tag == GUMBO_TAG_SELECT)
                return true;
            if (it->tag == GUMBO_TAG_TEMPLATE)
                return false;
        }
        return false;
    }

    static bool isBoundary(const Open &open) { return !open.foreign && sets().boundaries.has(open.tag); }
    bool topIs(GumboTag tag) const { return !m_open.empty() && m_open.back().tag == tag; }
    bool foreignContext() const { return !m_open.empty() && m_open.back().foreign; }

    void copyUpTo(qsizetype end)
    {
        if (!m_changed) {
            m_out.reserve(m_in.size() - m_from);
            m_changed = true;
        }
        m_out.append(m_in.constData() + m_copied, end - m_copied);
        m_copied = end;
    }

    // The tag from `start` to m_pos is not passed on.
    void leaveOut(qsizetype start)
    {
        m_tagLeftOut = true;
        copyUpTo(start);
        m_copied = m_pos;
    }

    void push(Open open)
    {
        ++m_nodes;
        ++m_openCount[size_t(open.tag)];
        m_open.push_back(std::move(open));
    }

    void popTo(size_t size)
    {
        const Sets &s = sets();
        while (m_open.size() > size) {
            const Open &open = m_open.back();
            if (open.formatting != 0) {
                for (size_t i = m_entries.size(); i > 0; --i) {
                    if (m_entries[i - 1].serial == open.formatting) {
                        m_entries[i - 1].open = false;
                        break;
                    }
                    if (m_entries[i - 1].serial == 0)
                        break;
                }
            } else if (!open.foreign && s.markers.has(open.tag)) {
                while (!m_entries.empty() && m_entries.back().serial != 0)
                    m_entries.pop_back();
                if (!m_entries.empty())
                    m_entries.pop_back();
            }
            --m_openCount[size_t(open.tag)];
            m_open.pop_back();
        }
    }

    // Whether an element of one of these tags is open: most tags look for
    // one that is not, and need not search the open elements at all.
    bool anyOpen(std::initializer_list<GumboTag> tags) const
    {
        for (const GumboTag tag : tags) {
            if (m_openCount[size_t(tag)] > 0)
                return true;
        }
        return false;
    }

    const QByteArray &m_in;
    QByteArray m_out;
    qsizetype m_pos = 0;
    qsizetype m_copied = 0;
    const qsizetype m_from = 0;
    const bool m_cutAtBound = false;
    // A piece after the first opens no formatting element again: each
    // piece would otherwise build its share anew from what a few
    // paragraphs leave open, and a long document cost many shares per
    // kilobyte. The text stays where it stood; only formatting goes.
    const bool m_resumed = false;
    qsizetype m_cutAt = -1;
    qsizetype m_tokenStart = 0;
    bool m_changed = false;
    std::vector<Open> m_open;
    // Elements whose start tags were left out, innermost last, and the
    // names of those the parser does not know, in the same order: a sender
    // can leave out a few hundred thousand, so each costs four bytes.
    std::vector<GumboTag> m_leftOut;
    std::vector<QByteArray> m_leftOutNames;
    std::array<int, size_t(GUMBO_TAG_LAST) + 1> m_openCount{};
    qsizetype m_rawTextEnd = -1;
    bool m_tagLeftOut = false;
    std::vector<Entry> m_entries;
    quint32 m_serial = 0;
    int m_nodes = 0;
    int m_htmlAttributes = 0;
    int m_bodyAttributes = 0;
};

} // namespace

// ---------------------------------------------------------------------------
// Documents

namespace {

// The memory of one parsed tree. A page of many elements is hundreds of
// thousands of small blocks: handing each back to the heap one by one
// costs a tenth of the parse, while dropping the pool's chunks costs next
// to nothing. Blocks the parser frees while it works are used again, so the
// pool holds no more than the heap would. Under AddressSanitizer what is not
// handed out stays poisoned, so a read past a block or after its release is
// still caught.
class TreeMemory {
public:
    TreeMemory() = default;
    TreeMemory(const TreeMemory &) = delete;
    TreeMemory &operator=(const TreeMemory &) = delete;
    ~TreeMemory()
    {
        for (char *chunk : m_chunks)
            std::free(chunk);
        while (m_large) {
            Large *next = m_large->next;
            std::free(m_large);
            m_large = next;
        }
    }

    static void *allocate(void *self, size_t size) { return static_cast<TreeMemory *>(self)->take(size); }
    static void release(void *self, void *block) { static_cast<TreeMemory *>(self)->give(block); }

private:
    // Every block starts with its size class; the largest class is the
    // limit of what comes from the chunks.
    static constexpr size_t kHeader = 16;
    static constexpr size_t kGrain = 16;
    static constexpr size_t kClasses = 16;
    static constexpr size_t kChunk = 64 * 1024;
    static constexpr size_t kLargeClass = kClasses;

    struct Large {
        Large *previous;
        Large *next;
        size_t sizeClass; // kLargeClass, where small blocks keep theirs
        size_t padding;
    };
    static_assert(sizeof(Large) % kHeader == 0);

    void *take(size_t size)
    {
        const size_t sizeClass = (std::max<size_t>(size, 1) + kGrain - 1) / kGrain - 1;
        if (sizeClass >= kClasses) {
            auto *large = static_cast<Large *>(std::malloc(sizeof(Large) + size));
            if (!large)
                return nullptr;
            *large = {nullptr, m_large, kLargeClass, 0};
            if (m_large)
                m_large->previous = large;
            m_large = large;
            return large + 1;
        }
        char *block = nullptr;
        if (void *reused = m_free[sizeClass]) {
            ASAN_UNPOISON_MEMORY_REGION(reused, sizeof(void *));
            m_free[sizeClass] = *static_cast<void **>(reused);
            block = static_cast<char *>(reused) - kHeader;
        } else {
            const size_t span = kHeader + (sizeClass + 1) * kGrain;
            if (m_chunks.empty() || m_used + span > kChunk) {
                char *chunk = static_cast<char *>(std::malloc(kChunk));
                if (!chunk)
                    return nullptr;
                ASAN_POISON_MEMORY_REGION(chunk, kChunk);
                m_chunks.push_back(chunk);
                m_used = 0;
            }
            block = m_chunks.back() + m_used;
            m_used += span;
            ASAN_UNPOISON_MEMORY_REGION(block, kHeader);
            *reinterpret_cast<size_t *>(block) = sizeClass;
        }
        ASAN_UNPOISON_MEMORY_REGION(block + kHeader, std::max<size_t>(size, 1));
        return block + kHeader;
    }

    void give(void *payload)
    {
        if (!payload)
            return;
        const size_t sizeClass = *reinterpret_cast<size_t *>(static_cast<char *>(payload) - kHeader);
        if (sizeClass == kLargeClass) {
            Large *large = static_cast<Large *>(payload) - 1;
            if (large->previous)
                large->previous->next = large->next;
            else
                m_large = large->next;
            if (large->next)
                large->next->previous = large->previous;
            std::free(large);
            return;
        }
        ASAN_POISON_MEMORY_REGION(payload, (sizeClass + 1) * kGrain);
        ASAN_UNPOISON_MEMORY_REGION(payload, sizeof(void *));
        *static_cast<void **>(payload) = m_free[sizeClass];
        ASAN_POISON_MEMORY_REGION(payload, sizeof(void *));
        m_free[sizeClass] = payload;
    }

    std::vector<char *> m_chunks;
    size_t m_used = 0;
    std::array<void *, kClasses> m_free{};
    Large *m_large = nullptr;
};

} // namespace

struct HtmlDocument::RestState {
    qsizetype offset = 0;
    QByteArray openTags;
    std::vector<NestingBound::Open> open;
};

struct HtmlDocument::Output {
    // gumbo keeps pointers into the source text, so it lives as long as the tree.
    QByteArray source;
    std::shared_ptr<const RestState> rest;
    // The tree is given back with this memory, never node by node.
    TreeMemory memory;
    GumboOutput *output = nullptr;
};

HtmlDocument HtmlDocument::parse(QStringView html)
{
    return parseUtf8(html.toUtf8());
}

HtmlDocument HtmlDocument::parseUtf8(const QByteArray &utf8)
{
    return parse(utf8, nullptr, false);
}

HtmlDocument HtmlDocument::parseUpToBound(const QByteArray &utf8)
{
    return parse(utf8, nullptr, true);
}

HtmlDocument HtmlDocument::parseRest(const QByteArray &utf8, const Rest &rest)
{
    return parse(utf8, rest.m_state.get(), true);
}

std::optional<HtmlDocument::Rest> HtmlDocument::rest() const
{
    if (!m_output || !m_output->rest)
        return std::nullopt;
    Rest rest;
    rest.m_state = m_output->rest;
    return rest;
}

qsizetype HtmlDocument::Rest::offset() const
{
    return m_state ? m_state->offset : 0;
}

HtmlDocument HtmlDocument::parse(const QByteArray &utf8, const RestState *after, bool cutAtBound)
{
    HtmlDocument document;
    document.m_output = std::make_unique<Output>();
    NestingBound bound(utf8, after ? after->offset : 0, cutAtBound,
                       after ? after->open : std::vector<NestingBound::Open>());
    document.m_output->source = (after ? after->openTags : QByteArray()) + bound.run();
    if (const std::optional<qsizetype> cut = bound.cutAt()) {
        auto rest = std::make_shared<RestState>();
        rest->offset = *cut;
        rest->openTags = bound.openTags();
        rest->open = bound.openAtCut();
        document.m_output->rest = std::move(rest);
    }
    // The parser's error list keeps a copy of the open elements with every
    // error: for unclosed markup that grows with the square of the input.
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    options.allocator = &TreeMemory::allocate;
    options.deallocator = &TreeMemory::release;
    options.userdata = &document.m_output->memory;
    document.m_output->output = gumbo_parse_with_options(
        &options, document.m_output->source.constData(), size_t(document.m_output->source.size()));
    if (!document.m_output->output)
        throw std::bad_alloc();
    return document;
}

HtmlDocument::HtmlDocument(HtmlDocument &&) noexcept = default;
HtmlDocument &HtmlDocument::operator=(HtmlDocument &&) noexcept = default;
HtmlDocument::~HtmlDocument() = default;

HtmlElement HtmlDocument::documentElement() const
{
    return m_output ? HtmlElement(m_output->output->root) : HtmlElement();
}

HtmlElement HtmlDocument::head() const
{
    for (const HtmlElement &child : documentElement().children()) {
        if (child.m_node->v.element.tag == GUMBO_TAG_HEAD)
            return child;
    }
    return {};
}

HtmlElement HtmlDocument::body() const
{
    for (const HtmlElement &child : documentElement().children()) {
        if (child.m_node->v.element.tag == GUMBO_TAG_BODY)
            return child;
    }
    return {};
}

QByteArray HtmlDocument::sourceUtf8() const
{
    return m_output ? m_output->source : QByteArray();
}

HtmlElement HtmlDocument::root() const
{
    return m_output ? HtmlElement(m_output->output->document) : HtmlElement();
}

} // namespace velmira

#include "core/html_document.h"

#include "core/runtime_library.h"

#include <QDebug>

#include <gumbo.h>

#include <mutex>
#include <stdexcept>

namespace velmira {

// ---------------------------------------------------------------------------
// The parser library, opened when the first document is parsed: most starts
// never parse HTML before the user signs in.

namespace {

struct GumboFunctions {
    VELMIRA_RUNTIME_FUNCTION(gumbo_parse_with_options);
    VELMIRA_RUNTIME_FUNCTION(gumbo_destroy_output);
    VELMIRA_RUNTIME_FUNCTION(gumbo_normalized_tagname);
    VELMIRA_RUNTIME_FUNCTION(gumbo_tag_enum);
    VELMIRA_RUNTIME_FUNCTION(gumbo_tag_from_original_text);
    // The library's default options are data, not a function: copied once
    // the library is open.
    GumboOptions defaultOptions{};
};

bool bindGumbo(RuntimeLibrary &library, GumboFunctions &f)
{
    const GumboOptions *defaults = nullptr;
    const bool all = allResolved({VELMIRA_RESOLVE(library, f, gumbo_parse_with_options),
                                  VELMIRA_RESOLVE(library, f, gumbo_destroy_output),
                                  VELMIRA_RESOLVE(library, f, gumbo_normalized_tagname),
                                  VELMIRA_RESOLVE(library, f, gumbo_tag_enum),
                                  VELMIRA_RESOLVE(library, f, gumbo_tag_from_original_text),
                                  library.resolve(defaults, "kGumboDefaultOptions")});
    if (defaults)
        f.defaultOptions = *defaults;
    return all;
}

RuntimeTable<GumboFunctions> &gumboTable()
{
    static RuntimeTable<GumboFunctions> table({"libgumbo.so.1"}, &bindGumbo);
    return table;
}

// The table, or nullptr when the library cannot be used (said once in the log).
const GumboFunctions *gumboOrNull()
{
    const GumboFunctions *loaded = gumboTable().get();
    if (!loaded) {
        static std::once_flag logged;
        std::call_once(logged, [] { qWarning().noquote() << "HTML parser unavailable:" << gumboTable().errorString(); });
    }
    return loaded;
}

// Nodes exist only once a document was parsed, so the library is open
// wherever a node is looked at.
const GumboFunctions &gumbo()
{
    return *gumboTable().get();
}

} // namespace

HtmlParserUnavailable::HtmlParserUnavailable(const QString &reason)
    : std::runtime_error((QStringLiteral("HTML parser unavailable: ") + reason).toStdString())
{
}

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
    if (element.tag != GUMBO_TAG_UNKNOWN)
        return QString::fromLatin1(gumbo().gumbo_normalized_tagname(element.tag));
    GumboStringPiece piece = element.original_tag;
    gumbo().gumbo_tag_from_original_text(&piece);
    return QString::fromUtf8(piece.data, qsizetype(piece.length)).toLower();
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

void appendText(const GumboNode *node, QByteArray &out, bool breakAtBr)
{
    switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
        out += node->v.text.text;
        return;
    case GUMBO_NODE_COMMENT:
        return;
    default:
        break;
    }
    if (breakAtBr && node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_BR) {
        out += '\n';
        return;
    }
    if (const GumboVector *children = childrenOf(node)) {
        for (unsigned i = 0; i < children->length; ++i)
            appendText(static_cast<const GumboNode *>(children->data[i]), out, breakAtBr);
    }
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
    if (!node || !isElement(node))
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
        case '<':
            out += inAttribute ? QLatin1String("<") : QLatin1String("&lt;");
            break;
        case '>':
            out += inAttribute ? QLatin1String(">") : QLatin1String("&gt;");
            break;
        default: out += c;
        }
    }
}

} // namespace

struct HtmlSerializer {
    static void serializeChildren(const GumboNode *node, QString &out, const std::function<bool(HtmlElement)> &omit);
    static void serializeNode(const GumboNode *node, QString &out, const std::function<bool(HtmlElement)> &omit);
};

void HtmlSerializer::serializeNode(const GumboNode *node, QString &out, const std::function<bool(HtmlElement)> &omit)
{
    switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
        if (isRawTextElement(node->parent))
            out += QString::fromUtf8(node->v.text.text);
        else
            appendEscaped(out, QString::fromUtf8(node->v.text.text), false);
        return;
    case GUMBO_NODE_CDATA:
        out += QLatin1String("<![CDATA[") + QString::fromUtf8(node->v.text.text) + QLatin1String("]]>");
        return;
    case GUMBO_NODE_COMMENT:
        out += QLatin1String("<!--") + QString::fromUtf8(node->v.text.text) + QLatin1String("-->");
        return;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
        break;
    default:
        return;
    }
    if (omit && omit(HtmlElement(node)))
        return;
    const QString name = elementTagName(node);
    out += QLatin1Char('<') + name;
    const GumboVector &attrs = node->v.element.attributes;
    for (unsigned i = 0; i < attrs.length; ++i) {
        const auto *attr = static_cast<const GumboAttribute *>(attrs.data[i]);
        out += QLatin1Char(' ') + QString::fromUtf8(attr->name) + QLatin1String("=\"");
        appendEscaped(out, QString::fromUtf8(attr->value), true);
        out += QLatin1Char('"');
    }
    out += QLatin1Char('>');
    if (node->v.element.tag != GUMBO_TAG_UNKNOWN && isVoidElement(node->v.element.tag))
        return;
    serializeChildren(node, out, omit);
    out += QLatin1String("</") + name + QLatin1Char('>');
}

void HtmlSerializer::serializeChildren(const GumboNode *node, QString &out,
                                       const std::function<bool(HtmlElement)> &omit)
{
    if (const GumboVector *kids = childrenOf(node)) {
        for (unsigned i = 0; i < kids->length; ++i)
            serializeNode(static_cast<const GumboNode *>(kids->data[i]), out, omit);
    }
}

QString HtmlElement::innerHtml(const std::function<bool(HtmlElement)> &omit) const
{
    QString out;
    if (m_node)
        HtmlSerializer::serializeChildren(m_node, out, omit);
    return out;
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

// Depth-first, document order; stops early when visit returns false.
template <typename Visit>
bool walkDescendants(const GumboNode *node, Visit &&visit)
{
    const GumboVector *kids = childrenOf(node);
    if (!kids)
        return true;
    for (unsigned i = 0; i < kids->length; ++i) {
        const auto *child = static_cast<const GumboNode *>(kids->data[i]);
        if (!isElement(child))
            continue;
        if (!visit(child))
            return false;
        if (!walkDescendants(child, visit))
            return false;
    }
    return true;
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
            // Without the parser library no document exists for the
            // selector to meet: the name alone will do.
            if (const GumboFunctions *parser = gumboOrNull())
                compound.tag = parser->gumbo_tag_enum(compound.type.toUtf8().constData());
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
// Documents

struct HtmlDocument::Output {
    // gumbo keeps pointers into the source text, so it lives as long as the tree.
    QByteArray source;
    GumboOutput *output = nullptr;

    ~Output()
    {
        if (output)
            gumbo().gumbo_destroy_output(&gumbo().defaultOptions, output);
    }
};

HtmlDocument HtmlDocument::parse(QStringView html)
{
    return parseUtf8(html.toUtf8());
}

HtmlDocument HtmlDocument::parseUtf8(const QByteArray &utf8)
{
    const GumboFunctions *parser = gumboOrNull();
    if (!parser)
        throw HtmlParserUnavailable(gumboTable().errorString());
    HtmlDocument document;
    document.m_output = std::make_unique<Output>();
    document.m_output->source = utf8;
    document.m_output->output = parser->gumbo_parse_with_options(
        &parser->defaultOptions, document.m_output->source.constData(), size_t(document.m_output->source.size()));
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

HtmlElement HtmlDocument::root() const
{
    return m_output ? HtmlElement(m_output->output->document) : HtmlElement();
}

} // namespace velmira

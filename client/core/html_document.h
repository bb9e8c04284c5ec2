#pragma once

#include <QList>
#include <QString>
#include <QStringView>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

struct GumboInternalNode;
struct GumboInternalOutput;

namespace velmira {

class HtmlSelector;
struct HtmlNode;

// A handle to one element of an HtmlDocument. It does not own the element and
// is valid only while its document lives; a default-constructed handle is
// null and answers every question with an empty result.
class HtmlElement {
public:
    HtmlElement() = default;

    bool isNull() const { return m_node == nullptr; }
    explicit operator bool() const { return m_node != nullptr; }

    // Lower-case tag name ("td"), also for elements the parser does not know.
    QString tagName() const;
    bool hasAttribute(QStringView name) const;
    // The attribute's value; none when the element has no such attribute.
    std::optional<QString> attribute(QStringView name) const;
    // The value, or an empty string when absent.
    QString attributeOr(QStringView name, const QString &fallback = QString()) const;

    // The text of every text node below the element, in document order
    // (comments excluded), as the DOM's textContent.
    QString text() const;
    // Like text(), with a "\n" in place of every <br> element, so the visual
    // lines of a cell can be split apart. Line breaks already in the text stay.
    QString textWithLineBreaks() const;
    // Like text(), leaving out the elements for which `omit` holds with all
    // inside them.
    QString textOmitting(const std::function<bool(HtmlElement)> &omit) const;

    // Matching descendants in document order (the element itself excluded);
    // an ancestor in the selector may lie above this element, as in the DOM's
    // querySelectorAll. An invalid selector throws std::invalid_argument.
    QList<HtmlElement> select(QStringView selector) const;
    QList<HtmlElement> select(const HtmlSelector &selector) const;
    HtmlElement selectFirst(QStringView selector) const;
    HtmlElement selectFirst(const HtmlSelector &selector) const;

    QList<HtmlElement> children() const;
    // Every child node (elements, text and comments) in document order.
    QList<HtmlNode> childNodes() const;
    HtmlElement parent() const;

    // The markup of the element's children as a browser serialises it
    // (innerHTML). Elements for which `omit` holds are left out with
    // everything inside them, as if they had been removed from the tree.
    QString innerHtml(const std::function<bool(HtmlElement)> &omit = {}) const;
    // Also leaves out the attributes (name as written, value) for which
    // `omitAttribute` holds.
    using AttributeFilter = std::function<bool(const QString &name, const QString &value)>;
    QString innerHtml(const std::function<bool(HtmlElement)> &omit, const AttributeFilter &omitAttribute) const;

    // Whether the element is HTML's own, not SVG or MathML.
    bool isHtml() const;
    // Every attribute (name as written, value) in source order.
    QList<std::pair<QString, QString>> attributes() const;

    // Where the element's end tag stands in the source of its document
    // (HtmlDocument::sourceUtf8, in bytes); none when the markup left it
    // implied. Markup inserted there lands inside the element, whatever
    // text before it looks like a tag.
    struct SourceSpan {
        qsizetype offset = 0;
        qsizetype length = 0;
    };
    std::optional<SourceSpan> endTagSpan() const;

    friend bool operator==(HtmlElement a, HtmlElement b) { return a.m_node == b.m_node; }

private:
    friend class HtmlDocument;
    friend class HtmlSelector;
    friend struct HtmlSerializer;
    explicit HtmlElement(const GumboInternalNode *node) : m_node(node) {}

    const GumboInternalNode *m_node = nullptr;
};

enum class HtmlNodeKind {
    element,
    text,
    comment,
};

// One child node: an element, or the text of a text or comment node.
struct HtmlNode {
    HtmlNodeKind kind = HtmlNodeKind::text;
    QString text;
    HtmlElement element;
};

// A parsed selector: type names, "*", "#id", ".class", "[attr]",
// "[attr=value]" (also ~=, ^=, $=, *=, with the value bare or quoted),
// descendant (blank) and child (">") combinators, and comma groups.
class HtmlSelector {
public:
    // Throws std::invalid_argument on a selector outside that grammar.
    explicit HtmlSelector(QStringView text);
    ~HtmlSelector();
    HtmlSelector(const HtmlSelector &);
    HtmlSelector &operator=(const HtmlSelector &);
    HtmlSelector(HtmlSelector &&) noexcept;
    HtmlSelector &operator=(HtmlSelector &&) noexcept;

    bool matches(HtmlElement element) const;

    struct Compiled;

private:
    std::unique_ptr<Compiled> m_compiled;
};

// An HTML5 document parsed by gumbo. Malformed markup is repaired the way
// browsers repair it, so no markup fails to parse. Elements nested more than
// 256 deep are not built (their content is), nor elements and comments past
// the 32,768th, nor attributes past the 128th of a tag (or of all <html>
// and all <body> tags), so parsing and every walk over the tree take time
// and memory linear in the input and bounded.
class HtmlDocument {
    struct RestState;

public:
    static HtmlDocument parse(QStringView html);
    static HtmlDocument parseUtf8(const QByteArray &utf8);

    // The document up to its bound, in the order it was written: past the
    // 32,768th element or comment the source ends (where parse() would
    // build no more elements but keep their text, which the parser then
    // moves: out of a table, to above it). rest() says where it goes on;
    // parseRest() reads the next piece, each in bounded memory.
    static HtmlDocument parseUpToBound(const QByteArray &utf8);

    // Where a document read up to its bound goes on: the offset in its
    // input, and the elements open there.
    class Rest {
    public:
        qsizetype offset() const;

    private:
        friend class HtmlDocument;
        std::shared_ptr<const RestState> m_state;
    };
    // None when the document was read to its end.
    std::optional<Rest> rest() const;
    // The piece of `utf8` (the same input) from `rest` on, up to the bound
    // again, read inside the elements open there (their start tags, names
    // only, lead its source), so that its content lands where it stood.
    // Formatting (b, a, font, …) does not carry over from piece to piece,
    // nor is it opened again across paragraphs inside one: pieces are for
    // reading a document's text in order.
    static HtmlDocument parseRest(const QByteArray &utf8, const Rest &rest);

    HtmlDocument(HtmlDocument &&) noexcept;
    HtmlDocument &operator=(HtmlDocument &&) noexcept;
    ~HtmlDocument();

    // The <html> element.
    HtmlElement documentElement() const;
    // The <head> and <body> elements (the parser always makes both).
    HtmlElement head() const;
    HtmlElement body() const;
    // Every matching element of the document in document order.
    QList<HtmlElement> select(QStringView selector) const { return root().select(selector); }
    QList<HtmlElement> select(const HtmlSelector &selector) const { return root().select(selector); }
    HtmlElement selectFirst(QStringView selector) const { return root().selectFirst(selector); }
    HtmlElement selectFirst(const HtmlSelector &selector) const { return root().selectFirst(selector); }

    // The UTF-8 text the document was read from: the input, less the start
    // tags of elements nested past the parser's bound.
    QByteArray sourceUtf8() const;

private:
    HtmlDocument() = default;
    static HtmlDocument parse(const QByteArray &utf8, const RestState *after, bool cutAtBound);
    // The document node itself, above <html>, so that <html> can match too.
    HtmlElement root() const;
    struct Output;
    std::unique_ptr<Output> m_output;
};

} // namespace velmira

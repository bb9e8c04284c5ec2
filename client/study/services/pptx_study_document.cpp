#include "study/services/pptx_study_document.h"

#include "core/bounded_xml_reader.h"
#include "core/bounded_zip_reader.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmira {

namespace {

// Deeper than any slide nests (the deepest groups of real decks sit a few
// dozen levels down); a part that nests deeper is read up to there.
constexpr int kMaxXmlDepth = 256;
// Elements and characters kept of one part, and read over the whole package
// (a presentation may name one slide part many times over). A slide of a
// few hundred boxes and a long table holds some tens of thousands of
// elements.
constexpr qint64 kMaxPartElements = 200'000;
constexpr qint64 kMaxPackageElements = 4'000'000;
constexpr qint64 kMaxPartCharacters = 4'000'000;
constexpr qint64 kMaxPackageCharacters = 16'000'000;
constexpr qsizetype kMaxAttributes = 32;
constexpr qsizetype kMaxSlideElements = 1000;
constexpr qsizetype kMaxSlides = 1000;

const QString kTooLarge = QStringLiteral("PPTX 解压后内容过大，无法在学业模式中展开");
const QString kNoSlides = QStringLiteral("PPTX 中没有可读取的幻灯片");
const QString kDamaged = QStringLiteral("PPTX 无法读取：文件不完整或已损坏");
const QColor kInk(0x17, 0x17, 0x15);
const QColor kFrameFill(0xF4, 0xF4, 0xF1);
const QString kChartLabel = QStringLiteral("图表");
const QString kDiagramLabel = QStringLiteral("SmartArt 图形");
const QString kEmfLabel = QStringLiteral("EMF 图片");
const QString kWmfLabel = QStringLiteral("WMF 图片");
const QString kNotesHeading = QStringLiteral("备注：\n");

using Parts = QHash<QString, QByteArray>;

struct XmlAttribute {
    QString prefix;
    QString name;
    QString value;
};

struct XmlNode {
    QString name; // local name
    QList<XmlAttribute> attributes;
    QString text; // character data directly inside this element
    int end = 0;  // one past the last node of this element's subtree
};

// An XML part flattened in document order: the descendants of node i are
// the nodes i + 1 up to nodes[i].end, so every query walks a range instead of
// recursing through a tree that a hostile part could make arbitrarily deep.
class XmlPart {
public:
    std::vector<XmlNode> nodes;
    // The part holds more than was kept: it nests deeper, or holds more
    // elements or characters, than the reader follows.
    bool incomplete = false;

    // First descendant of `node` (or of the whole part for -1) named `name`.
    int first(int node, QStringView name) const
    {
        for (int i = begin(node); i < finish(node); ++i) {
            if (nodes[size_t(i)].name == name)
                return i;
        }
        return -1;
    }
    QList<int> all(int node, QStringView name) const
    {
        QList<int> found;
        for (int i = begin(node); i < finish(node); ++i) {
            if (nodes[size_t(i)].name == name)
                found.append(i);
        }
        return found;
    }
    // Direct children only.
    int firstChild(int node, QStringView name) const
    {
        for (int i = node + 1; i < finish(node); i = nodes[size_t(i)].end) {
            if (nodes[size_t(i)].name == name)
                return i;
        }
        return -1;
    }
    QString innerText(int node) const
    {
        QString text;
        for (int i = node; i < finish(node); ++i)
            text += nodes[size_t(i)].text;
        return text;
    }
    std::optional<QString> attribute(int node, QStringView name, QStringView prefix = {}) const
    {
        if (node < 0)
            return std::nullopt;
        for (const XmlAttribute &a : nodes[size_t(node)].attributes) {
            if (a.name == name && (prefix.isNull() || a.prefix == prefix))
                return a.value;
        }
        return std::nullopt;
    }
    double number(int node, QStringView name, double fallback = 0) const
    {
        const std::optional<QString> value = attribute(node, name);
        if (!value)
            return fallback;
        bool ok = false;
        const double n = value->trimmed().toDouble(&ok);
        return ok && std::isfinite(n) ? n : fallback;
    }

private:
    int begin(int node) const { return node < 0 ? 0 : node + 1; }
    int finish(int node) const { return node < 0 ? int(nodes.size()) : nodes[size_t(node)].end; }
};

// What one package may cost, whatever it inflates to: the reader keeps no
// more than this of it, and says so where it stopped.
struct Package {
    Parts parts;
    qint64 elementBudget = kMaxPackageElements;
    qint64 characterBudget = kMaxPackageCharacters;
    // Parts read only in part so far: a slide that adds to it is incomplete.
    int cutParts = 0;
};

XmlPart parseXml(Package &package, const QByteArray &bytes)
{
    XmlPart part;
    qint64 elements = std::min<qint64>(kMaxPartElements, package.elementBudget);
    const qint64 elementsAtStart = elements;
    qint64 characters = std::min(kMaxPartCharacters, package.characterBudget);
    const qint64 charactersAtStart = characters;
    // Names repeat on every element: one copy of each is shared.
    QSet<QString> names;
    const auto intern = [&names](QStringView name) {
        const auto found = names.constFind(name.toString());
        return found != names.constEnd() ? *found : *names.insert(name.toString());
    };
    std::vector<int> open;
    BoundedXmlReader reader(bytes, kMaxXmlDepth, elements);
    while (true) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::EndDocument)
            break;
        if (token == QXmlStreamReader::StartElement) {
            XmlNode node;
            node.name = intern(reader.xml().name());
            for (const QXmlStreamAttribute &a : reader.xml().attributes()) {
                if (node.attributes.size() >= kMaxAttributes)
                    break;
                characters -= a.value().size();
                node.attributes.append({intern(a.prefix()), intern(a.name()), a.value().toString()});
            }
            open.push_back(int(part.nodes.size()));
            part.nodes.push_back(std::move(node));
        } else if (token == QXmlStreamReader::EndElement) {
            part.nodes[size_t(open.back())].end = int(part.nodes.size());
            open.pop_back();
        } else if (token == QXmlStreamReader::Characters && !open.empty()) {
            characters -= reader.xml().text().size();
            part.nodes[size_t(open.back())].text += reader.xml().text();
        }
        if (characters < 0) {
            part.incomplete = true;
            break;
        }
    }
    if (reader.invalidUtf8())
        throw PptxFormatError(QStringLiteral("PPTX 部件不是有效的 UTF-8 文本"));
    if (reader.hasError())
        throw PptxFormatError(reader.errorString());
    package.elementBudget -= elementsAtStart - elements;
    package.characterBudget -= charactersAtStart - std::max<qint64>(characters, 0);
    if (reader.stop() != BoundedXmlReader::Stop::none)
        part.incomplete = true;
    if (part.incomplete)
        ++package.cutParts;
    // Elements still open where reading stopped end with what was kept.
    for (const int node : open)
        part.nodes[size_t(node)].end = int(part.nodes.size());
    return part;
}

XmlPart readPart(Package &package, const QString &name)
{
    const auto it = package.parts.constFind(name);
    if (it == package.parts.constEnd())
        throw PptxFormatError(QStringLiteral("PPTX 缺少 ") + name);
    return parseXml(package, *it);
}

QString directoryOf(const QString &name)
{
    const qsizetype slash = name.lastIndexOf(u'/');
    return slash < 0 ? QString() : name.left(slash);
}

QString basenameOf(const QString &name)
{
    const qsizetype slash = name.lastIndexOf(u'/');
    return slash < 0 ? name : name.mid(slash + 1);
}

QString resolvePath(const QString &source, const QString &target)
{
    if (target.startsWith(u'/'))
        return target.mid(1);
    QStringList kept;
    const QStringList segments = directoryOf(source).split(u'/') + target.split(u'/');
    for (const QString &segment : segments) {
        if (segment.isEmpty() || segment == u".")
            continue;
        if (segment == u"..") {
            if (!kept.isEmpty())
                kept.removeLast();
            continue;
        }
        kept.append(segment);
    }
    return kept.join(u'/');
}

QHash<QString, QString> relationships(Package &package, const QString &relsName, const QString &source)
{
    QHash<QString, QString> map;
    if (!package.parts.contains(relsName))
        return map;
    const XmlPart rels = parseXml(package, package.parts.value(relsName));
    for (int node : rels.all(-1, u"Relationship")) {
        if (rels.attribute(node, u"TargetMode").value_or(QString()).compare(u"external", Qt::CaseInsensitive) == 0)
            continue;
        map.insert(rels.attribute(node, u"Id").value_or(QString()),
                   resolvePath(source, rels.attribute(node, u"Target").value_or(QString())));
    }
    map.remove(QString());
    return map;
}

// Where a shape's coordinates land on the slide: x' = scaleX * x + shiftX
// (and the same for y). Shapes inside a group are written in the group's own
// child space; its transform maps them onto the group's box.
struct GroupTransform {
    double scaleX = 1;
    double shiftX = 0;
    double scaleY = 1;
    double shiftY = 0;

    // This transform applied after `inner`.
    GroupTransform after(const GroupTransform &inner) const
    {
        return {scaleX * inner.scaleX, scaleX * inner.shiftX + shiftX, scaleY * inner.scaleY,
                scaleY * inner.shiftY + shiftY};
    }
};

// A group's child space: its `chOff`/`chExt` are mapped onto its `off`/`ext`.
// A group that gives no child space (or an empty one) places its members as
// they are written.
GroupTransform groupTransformOf(const XmlPart &xml, int group)
{
    const int properties = xml.firstChild(group, u"grpSpPr");
    const int xfrm = properties < 0 ? -1 : xml.firstChild(properties, u"xfrm");
    if (xfrm < 0)
        return {};
    const int off = xml.firstChild(xfrm, u"off");
    const int ext = xml.firstChild(xfrm, u"ext");
    const int chOff = xml.firstChild(xfrm, u"chOff");
    const int chExt = xml.firstChild(xfrm, u"chExt");
    const double x = xml.number(off, u"x");
    const double y = xml.number(off, u"y");
    const double cx = xml.number(ext, u"cx");
    const double cy = xml.number(ext, u"cy");
    const double childX = xml.number(chOff, u"x", x);
    const double childY = xml.number(chOff, u"y", y);
    const double childCx = xml.number(chExt, u"cx", cx);
    const double childCy = xml.number(chExt, u"cy", cy);
    GroupTransform transform;
    transform.scaleX = childCx > 0 && cx > 0 ? cx / childCx : 1;
    transform.scaleY = childCy > 0 && cy > 0 ? cy / childCy : 1;
    transform.shiftX = x - childX * transform.scaleX;
    transform.shiftY = y - childY * transform.scaleY;
    return transform;
}

PptxStudyRect rectOf(const XmlPart &xml, int element, double w, double h, const GroupTransform &transform = {})
{
    const int xfrm = xml.first(element, u"xfrm");
    const int off = xfrm < 0 ? -1 : xml.firstChild(xfrm, u"off");
    const int ext = xfrm < 0 ? -1 : xml.firstChild(xfrm, u"ext");
    const double x = transform.scaleX * xml.number(off, u"x") + transform.shiftX;
    const double y = transform.scaleY * xml.number(off, u"y") + transform.shiftY;
    const double cx = transform.scaleX * xml.number(ext, u"cx", 0.4 * w);
    const double cy = transform.scaleY * xml.number(ext, u"cy", 0.15 * h);
    // Groups inside groups multiply their scales: past the range of a double
    // a position is infinite or not a number, and lands at the low end.
    const auto within = [](double value, double low, double high) {
        return std::isnan(value) ? low : std::clamp(value, low, high);
    };
    const double left = within(x / w, 0.0, 1.0);
    const double top = within(y / h, 0.0, 1.0);
    const double width = within(cx / w, 0.01, 1.0);
    const double height = within(cy / h, 0.01, 1.0);
    return {left, top, left + width, top + height};
}

// How deep groups inside groups are followed; the members of groups nested
// deeper take the transform of the deepest group followed.
constexpr int kMaxGroupDepth = 32;

// For every node of a slide, the transform that places it: the composition
// of the groups around it. -1 for a node that is not drawn: an alternative
// of markup-compatibility content that has a fallback (a reader that knows
// none of the optional extensions takes the fallback, which holds the same
// content in plain form, such as a chart's cached picture). One pass over
// the nodes, with a stack no deeper than kMaxGroupDepth.
struct SlideLayout {
    std::vector<GroupTransform> transforms;
    std::vector<int> transformOf;
};

SlideLayout slideLayoutOf(const XmlPart &xml)
{
    SlideLayout layout;
    layout.transforms.push_back({});
    layout.transformOf.assign(xml.nodes.size(), 0);
    struct Open {
        int end;
        int transform;
    };
    std::vector<Open> groups;
    for (int i = 0; i < int(xml.nodes.size()); ++i) {
        while (!groups.empty() && groups.back().end <= i)
            groups.pop_back();
        const XmlNode &node = xml.nodes[size_t(i)];
        if (node.name == u"AlternateContent" && xml.firstChild(i, u"Fallback") >= 0) {
            for (int child = i + 1; child < node.end; child = xml.nodes[size_t(child)].end) {
                if (xml.nodes[size_t(child)].name != u"Choice")
                    continue;
                std::fill(layout.transformOf.begin() + child, layout.transformOf.begin() + xml.nodes[size_t(child)].end,
                          -1);
            }
        }
        if (layout.transformOf[size_t(i)] < 0) {
            // Skipped whole: go on after it.
            int next = i;
            while (next < int(xml.nodes.size()) && layout.transformOf[size_t(next)] < 0)
                ++next;
            i = next - 1;
            continue;
        }
        const int outer = groups.empty() ? 0 : groups.back().transform;
        layout.transformOf[size_t(i)] = outer;
        if (node.name == u"grpSp" && groups.size() < size_t(kMaxGroupDepth)) {
            layout.transforms.push_back(layout.transforms[size_t(outer)].after(groupTransformOf(xml, i)));
            groups.push_back({node.end, int(layout.transforms.size()) - 1});
        }
    }
    return layout;
}

double fontSizeOf(const XmlPart &xml, int element)
{
    const XmlNode &root = xml.nodes[size_t(element)];
    for (int i = element + 1; i < root.end; ++i) {
        const XmlNode &node = xml.nodes[size_t(i)];
        if (node.name != u"rPr" && node.name != u"defRPr")
            continue;
        const double sz = xml.number(i, u"sz", std::nan(""));
        if (std::isfinite(sz))
            return std::clamp(sz / 100, 8.0, 48.0);
    }
    return 20;
}

std::optional<QColor> rgbOf(const QString &value)
{
    bool ok = false;
    const uint rgb = value.toUInt(&ok, 16);
    if (value.size() != 6 || !ok)
        return std::nullopt;
    return QColor::fromRgb(QRgb(0xFF000000u | rgb));
}

// The presentation's colour scheme (dark 1, light 1, accents, ...), keyed by
// the names slides use for them.
using SchemeColors = QHash<QString, QColor>;

// The colour a fill element names directly: an RGB value, a system colour's
// last value, or a scheme colour of the presentation's theme.
std::optional<QColor> fillColorOf(const XmlPart &xml, int fill, const SchemeColors &scheme)
{
    if (fill < 0)
        return std::nullopt;
    for (int node = fill + 1; node < xml.nodes[size_t(fill)].end; node = xml.nodes[size_t(node)].end) {
        const QString &name = xml.nodes[size_t(node)].name;
        if (name == u"srgbClr")
            return rgbOf(xml.attribute(node, u"val").value_or(QString()));
        if (name == u"sysClr")
            return rgbOf(xml.attribute(node, u"lastClr").value_or(QString()));
        if (name == u"schemeClr") {
            static const QHash<QString, QString> mapped{{QStringLiteral("tx1"), QStringLiteral("dk1")},
                                                        {QStringLiteral("tx2"), QStringLiteral("dk2")},
                                                        {QStringLiteral("bg1"), QStringLiteral("lt1")},
                                                        {QStringLiteral("bg2"), QStringLiteral("lt2")}};
            const QString value = xml.attribute(node, u"val").value_or(QString());
            const auto found = scheme.constFind(mapped.value(value, value));
            return found == scheme.constEnd() ? std::nullopt : std::optional<QColor>(*found);
        }
    }
    return std::nullopt;
}

SchemeColors schemeColorsOf(Package &package, const QString &themeName)
{
    SchemeColors scheme;
    if (themeName.isEmpty() || !package.parts.contains(themeName))
        return scheme;
    const XmlPart theme = parseXml(package, package.parts.value(themeName));
    const int colors = theme.first(-1, u"clrScheme");
    if (colors < 0)
        return scheme;
    for (int node = colors + 1; node < theme.nodes[size_t(colors)].end; node = theme.nodes[size_t(node)].end) {
        // Each entry holds its colour the way a fill does.
        if (const std::optional<QColor> color = fillColorOf(theme, node, {}))
            scheme.insert(theme.nodes[size_t(node)].name, *color);
    }
    return scheme;
}

// The first part of the given relationship type (its last path segment,
// such as "/theme") that the source names, or "".
QString relatedPartOf(Package &package, const QString &relsName, const QString &source, QStringView type)
{
    if (!package.parts.contains(relsName))
        return {};
    const XmlPart rels = parseXml(package, package.parts.value(relsName));
    for (int node : rels.all(-1, u"Relationship")) {
        if (rels.attribute(node, u"TargetMode").value_or(QString()).compare(u"external", Qt::CaseInsensitive) == 0)
            continue;
        if (rels.attribute(node, u"Type").value_or(QString()).endsWith(type))
            return resolvePath(source, rels.attribute(node, u"Target").value_or(QString()));
    }
    return {};
}

// The colour the text asks for itself: its runs first, then the paragraph
// and list defaults, then the end-of-paragraph properties. The shape's fill
// and outline are not the text's colour, whatever order they come in.
std::optional<QColor> textColorOf(const XmlPart &xml, int shape, const SchemeColors &scheme)
{
    const int body = xml.first(shape, u"txBody");
    if (body < 0)
        return std::nullopt;
    for (QStringView properties : {u"rPr", u"defRPr", u"endParaRPr"}) {
        for (int node : xml.all(body, properties)) {
            if (const std::optional<QColor> color = fillColorOf(xml, xml.firstChild(node, u"solidFill"), scheme))
                return color;
        }
    }
    return std::nullopt;
}

double luminance(const QColor &color)
{
    const auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Text that names no colour of its own takes the theme's text colour; on a
// fill too dark for it, the theme's light colour, as the slide's own style
// would draw it.
QColor defaultTextColor(const SchemeColors &scheme, const std::optional<QColor> &fill)
{
    const QColor dark = scheme.value(QStringLiteral("dk1"), kInk);
    if (!fill)
        return dark;
    const QColor light = scheme.value(QStringLiteral("lt1"), QColor(Qt::white));
    return contrast(light, *fill) > contrast(dark, *fill) ? light : dark;
}

bool isBold(const XmlPart &xml, int element)
{
    const XmlNode &root = xml.nodes[size_t(element)];
    for (int i = element + 1; i < root.end; ++i) {
        const XmlNode &node = xml.nodes[size_t(i)];
        if ((node.name == u"rPr" || node.name == u"defRPr") && xml.attribute(i, u"b") == QStringLiteral("1"))
            return true;
    }
    return false;
}

QStringList textsOf(const XmlPart &xml, int element)
{
    QStringList texts;
    for (int node : xml.all(element, u"t")) {
        const QString text = xml.innerText(node).trimmed();
        if (!text.isEmpty())
            texts.append(text);
    }
    return texts;
}

// The texts of the "t" elements that hold no other: a diagram's data part
// wraps its runs' "a:t" in a "dgm:t" of the same local name.
QStringList leafTextsOf(const XmlPart &xml, int element)
{
    QStringList texts;
    for (int node : xml.all(element, u"t")) {
        if (xml.first(node, u"t") >= 0)
            continue;
        const QString text = xml.innerText(node).trimmed();
        if (!text.isEmpty())
            texts.append(text);
    }
    return texts;
}

// A SmartArt diagram's text, one line per run of text: from its drawing
// part, which holds the diagram as laid out (what a slide shows), else from
// its data part. Empty when the frame is no diagram or names no data part.
std::optional<QString> diagramTextOf(Package &package, const XmlPart &xml, int frame,
                                     const QHash<QString, QString> &rels)
{
    const int data = xml.first(frame, u"graphicData");
    const std::optional<QString> uri = xml.attribute(data, u"uri");
    if (!uri || !uri->endsWith(u"/diagram"))
        return std::nullopt;
    const std::optional<QString> dataId = xml.attribute(xml.first(data, u"relIds"), u"dm", u"r");
    const QString dataName = dataId ? rels.value(*dataId) : QString();
    if (dataName.isEmpty() || !package.parts.contains(dataName))
        return QString();
    const XmlPart model = parseXml(package, package.parts.value(dataName));
    // The drawing part is named from the data part's extension, through the
    // slide's relationships.
    const std::optional<QString> drawingId = model.attribute(model.first(-1, u"dataModelExt"), u"relId");
    const QString drawingName = drawingId ? rels.value(*drawingId) : QString();
    if (!drawingName.isEmpty() && package.parts.contains(drawingName)) {
        const XmlPart drawing = parseXml(package, package.parts.value(drawingName));
        QStringList lines;
        for (int shape : drawing.all(-1, u"sp"))
            lines += leafTextsOf(drawing, shape);
        if (!lines.isEmpty())
            return lines.join(u'\n');
    }
    return leafTextsOf(model, -1).join(u'\n');
}

// Windows metafiles (equations and pasted charts of decks made on Windows)
// are pictures no image reader here draws: by their header, or by name.
std::optional<QString> metafileLabelOf(const QString &partName, const QByteArray &bytes)
{
    const auto le32 = [&bytes](qsizetype at) {
        return quint32(uchar(bytes[at])) | quint32(uchar(bytes[at + 1])) << 8 | quint32(uchar(bytes[at + 2])) << 16 |
               quint32(uchar(bytes[at + 3])) << 24;
    };
    const QString lower = partName.toLower();
    if (lower.endsWith(QLatin1String(".emf")) || (bytes.size() >= 44 && le32(0) == 1 && bytes.mid(40, 4) == " EMF"))
        return kEmfLabel;
    const bool placeable = bytes.startsWith("\xD7\xCD\xC6\x9A");
    const bool plain = bytes.size() >= 4 && (bytes.startsWith(QByteArray("\x01\x00\x09\x00", 4)) ||
                                             bytes.startsWith(QByteArray("\x02\x00\x09\x00", 4)));
    if (lower.endsWith(QLatin1String(".wmf")) || placeable || plain)
        return kWmfLabel;
    return std::nullopt;
}

bool isChartFrame(const XmlPart &xml, int frame)
{
    const std::optional<QString> uri = xml.attribute(xml.first(frame, u"graphicData"), u"uri");
    return uri && (uri->endsWith(u"/chart") || uri->endsWith(u"/chartex"));
}

// The speaker notes of a slide: the text of its notes page's body
// placeholder (not the slide image, the number or the header lines).
QString notesOf(Package &package, const QString &slideRels, const QString &slide)
{
    const QString name = relatedPartOf(package, slideRels, slide, u"/notesSlide");
    if (name.isEmpty() || !package.parts.contains(name))
        return {};
    const XmlPart xml = parseXml(package, package.parts.value(name));
    QStringList texts;
    for (int shape : xml.all(-1, u"sp")) {
        const std::optional<QString> type = xml.attribute(xml.first(shape, u"ph"), u"type");
        if (type != QStringLiteral("body"))
            continue;
        const QString text = textsOf(xml, shape).join(u'\n');
        if (!text.isEmpty())
            texts.append(text);
    }
    return texts.join(u'\n');
}

// The slide says itself that it was read only in part, on screen and in the
// text the assistant reads.
void markIncomplete(PptxStudyPage &page, const QString &notice)
{
    page.notice = notice;
    page.text += (page.text.isEmpty() ? QString() : QStringLiteral("\n\n")) + u'（' + notice + u'）';
}

PptxStudyPage parseSlide(Package &package, const QString &name, double w, double h, const SchemeColors &scheme)
{
    const int cutBefore = package.cutParts;
    const Parts &parts = package.parts;
    const XmlPart xml = readPart(package, name);
    const QString relsName = directoryOf(name) + QStringLiteral("/_rels/") + basenameOf(name) + QStringLiteral(".rels");
    const QHash<QString, QString> rels = relationships(package, relsName, name);
    const SlideLayout layout = slideLayoutOf(xml);
    const auto drawn = [&layout](int node) { return layout.transformOf[size_t(node)] >= 0; };
    const auto placed = [&](int node) {
        return rectOf(xml, node, w, h, layout.transforms[size_t(layout.transformOf[size_t(node)])]);
    };
    QStringList texts;
    QList<PptxStudyElement> pictures;
    QList<PptxStudyElement> textElements;
    // No slide a person made holds this many boxes; the rest of one that does
    // is left out (and the slide says so).
    bool crowded = false;
    const auto room = [&] {
        crowded = crowded || pictures.size() + textElements.size() >= kMaxSlideElements;
        return !crowded;
    };

    for (int shape : xml.all(-1, u"sp")) {
        if (!drawn(shape) || !room())
            continue;
        const QString text = textsOf(xml, shape).join(u'\n');
        if (text.isEmpty())
            continue;
        texts.append(text);
        PptxStudyElement element;
        element.rect = placed(shape);
        element.text = text;
        element.fontSize = fontSizeOf(xml, shape);
        // The box's own fill is the solid fill of its shape properties, not
        // one of its outline or of its text.
        const int properties = xml.firstChild(shape, u"spPr");
        element.fillColor =
            properties < 0 ? std::nullopt : fillColorOf(xml, xml.firstChild(properties, u"solidFill"), scheme);
        element.color = textColorOf(xml, shape, scheme).value_or(defaultTextColor(scheme, element.fillColor));
        element.bold = isBold(xml, shape);
        textElements.append(element);
    }

    for (int picture : xml.all(-1, u"pic")) {
        if (!drawn(picture) || !room())
            continue;
        const std::optional<QString> id = xml.attribute(xml.first(picture, u"blip"), u"embed", u"r");
        if (!id || !rels.contains(*id))
            continue;
        const auto bytes = parts.constFind(rels.value(*id));
        if (bytes == parts.constEnd())
            continue;
        PptxStudyElement element;
        element.rect = placed(picture);
        element.color = kInk;
        // A metafile would leave an empty box: it stands as a grey one that
        // says what kind of picture is there, as a chart without a picture
        // does.
        if (const std::optional<QString> label = metafileLabelOf(rels.value(*id), *bytes)) {
            element.text = *label;
            element.fontSize = 18;
            element.fillColor = kFrameFill;
        } else {
            element.imageBytes = *bytes;
        }
        pictures.append(element);
    }

    for (int frame : xml.all(-1, u"graphicFrame")) {
        if (!drawn(frame) || !room())
            continue;
        QString text = textsOf(xml, frame).join(QStringLiteral("  "));
        // A SmartArt diagram keeps its text in parts of its own: the slide
        // shows a box of its kind with that text, and the text goes with the
        // slide's.
        const std::optional<QString> diagram = text.isEmpty() ? diagramTextOf(package, xml, frame, rels) : std::nullopt;
        // A chart without a cached picture (which comes as the fallback
        // picture of its alternate content) still shows where it stands.
        const bool chart = text.isEmpty() && !diagram && isChartFrame(xml, frame);
        if (text.isEmpty() && !chart && !diagram)
            continue;
        if (diagram) {
            if (!diagram->isEmpty())
                texts.append(*diagram);
            text = diagram->isEmpty() ? kDiagramLabel : kDiagramLabel + u'\n' + *diagram;
        } else if (!chart) {
            texts.append(text);
        }
        PptxStudyElement element;
        element.rect = placed(frame);
        element.text = chart ? kChartLabel : text;
        element.fontSize = 18;
        element.color = kInk;
        element.fillColor = kFrameFill;
        textElements.append(element);
    }

    PptxStudyPage page;
    page.notes = notesOf(package, relsName, name);
    page.text = texts.join(QStringLiteral("\n\n"));
    if (!page.notes.isEmpty())
        page.text += (page.text.isEmpty() ? QString() : QStringLiteral("\n\n")) + kNotesHeading + page.notes;
    if (crowded || package.cutParts != cutBefore)
        markIncomplete(page, QString::fromUtf16(PptxStudyDocument::kSlideIncomplete));
    page.elements = pictures + textElements;
    return page;
}

Parts readPackage(const QByteArray &bytes)
{
    Parts parts;
    try {
        BoundedZipReader zip(bytes);
        for (qsizetype i = 0; i < zip.entries().size(); ++i) {
            if (zip.entries().at(i).isDirectory)
                continue;
            parts.insert(zip.entries().at(i).name, zip.read(i, PptxStudyDocument::kMaxInflatedBytes, kTooLarge));
        }
    } catch (const ZipLimitError &) {
        throw PptxFormatError(kTooLarge);
    } catch (const std::runtime_error &) {
        // The ZIP reader's own words name no cause a student can act on; a
        // package it cannot read was cut short or damaged.
        throw PptxFormatError(kDamaged);
    }
    return parts;
}

} // namespace

bool PptxStudyDocument::isPasswordProtected(const QByteArray &bytes)
{
    static const QByteArray compoundFile("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    if (!bytes.startsWith(compoundFile))
        return false;
    // The stream's name as the compound file's directory writes it: UTF-16,
    // little-endian.
    static const QByteArray streamName = [] {
        QByteArray name;
        for (const char c : QByteArrayView("EncryptedPackage")) {
            name += c;
            name += '\0';
        }
        return name;
    }();
    return bytes.contains(streamName);
}

PptxStudyDocument PptxStudyDocument::parse(const QByteArray &bytes)
{
    if (isPasswordProtected(bytes))
        throw PptxFormatError(QStringLiteral("PPTX 无法读取：文件受密码保护"));
    Package package;
    package.parts = readPackage(bytes);
    const Parts &parts = package.parts;
    const QString presentationName = QStringLiteral("ppt/presentation.xml");
    const XmlPart presentation = readPart(package, presentationName);

    PptxStudyDocument document;
    const int size = presentation.first(-1, u"sldSz");
    // A slide size of zero or less would turn every position into a division
    // by zero; it counts as missing.
    const double w = presentation.number(size, u"cx", 12192000);
    const double h = presentation.number(size, u"cy", 6858000);
    document.width = w > 0 ? w : 12192000;
    document.height = h > 0 ? h : 6858000;

    const QHash<QString, QString> rels =
        relationships(package, QStringLiteral("ppt/_rels/presentation.xml.rels"), presentationName);
    const SchemeColors scheme = schemeColorsOf(
        package, relatedPartOf(package, QStringLiteral("ppt/_rels/presentation.xml.rels"), presentationName, u"/theme"));
    // Slides past the package's budget, or past the number a deck may have,
    // are not read; nor are those a presentation list cut short would name.
    bool cut = presentation.incomplete;
    for (int slide : presentation.all(-1, u"sldId")) {
        const std::optional<QString> id = presentation.attribute(slide, u"id", u"r");
        if (!id || !rels.contains(*id) || !parts.contains(rels.value(*id)))
            continue;
        if (document.pages.size() >= kMaxSlides || package.elementBudget <= 0 || package.characterBudget <= 0) {
            cut = true;
            break;
        }
        document.pages.append(parseSlide(package, rels.value(*id), document.width, document.height, scheme));
    }
    if (document.pages.isEmpty())
        throw PptxFormatError(kNoSlides);
    if (cut) {
        document.incomplete = true;
        // The last slide read says so; when it was cut itself, the
        // document's words stand for both.
        PptxStudyPage &last = document.pages.last();
        const QString own = u'（' + last.notice + u'）';
        if (!last.notice.isEmpty() && last.text.endsWith(own)) {
            last.text.chop(own.size());
            if (last.text.endsWith(QStringLiteral("\n\n")))
                last.text.chop(2);
        }
        markIncomplete(last, QString::fromUtf16(kDocumentIncomplete).arg(document.pages.size()));
    }
    for (const PptxStudyPage &page : document.pages)
        document.incomplete = document.incomplete || !page.notice.isEmpty();
    return document;
}

} // namespace velmira

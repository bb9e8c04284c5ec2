/*
 * Turns message content of several shapes into one line of text and shows it as a toast card over
 * a window. The messenger reduces a request to plain text, picks a kind from the words in it and
 * passes both to the single ZuviToast object. That object creates a card from a QML component
 * cached per engine, places it clear of the controls on screen and starts a timed dismissal.
 * Sessions are keyed by the window's content item, so a window has one current toast and a new one
 * replaces it. The session also tells a late dismissal of an old card from that of the current
 * one.
 */
#include "widgets/zuvi_notice.h"

#include "core/clock.h"
#include "core/logging.h"

#include <QCoreApplication>
#include <QJSValue>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTextDocumentFragment>

#include <algorithm>
#include <array>
#include <functional>
#include <utility>

namespace velmira {

namespace {

// Both name conversions read this table, so a kind turned into a name and back stays the same. The
// names are also what the card gets in its kind property.
constexpr std::array kKinds{
    std::pair{ZuviToastKind::success, "success"},
    std::pair{ZuviToastKind::warning, "warning"},
    std::pair{ZuviToastKind::danger, "danger"},
    std::pair{ZuviToastKind::info, "info"},
};

// Stands in for content that can't be read as text. It contains 已 and no danger or warning word,
// so zuviToastKindFor() makes it a success.
const QString kFallbackText = QStringLiteral("操作状态已更新");
const QUrl kCardUrl(QStringLiteral("qrc:/qt-project.org/imports/Velmira/Theme/widgets/ZuviNoticeCard.qml"));
// Above the content and above popups (the Qt Quick overlay sits at 1000001).
constexpr qreal kToastZ = 2000000;

bool containsAny(const QString &text, std::initializer_list<const char16_t *> words)
{
    for (const char16_t *word : words) {
        if (text.contains(QStringView(word)))
            return true;
    }
    return false;
}

// A JavaScript object or array can arrive wrapped in a QJSValue. Unwrapping turns it into a
// variant map or list, which the exact type comparisons in the callers depend on; other values
// pass through unchanged.
QVariant unwrapJs(const QVariant &value)
{
    if (value.metaType() == QMetaType::fromType<QJSValue>())
        return value.value<QJSValue>().toVariant();
    return value;
}

// Accepts a string, a list of spans or a map with text and children, and recurses into nested
// ones. For example {text: "a", children: ["b", "c"]} flattens to "abc". A value of another type
// gives an empty span.
ZuviTextSpan spanFromVariant(const QVariant &raw)
{
    const QVariant value = unwrapJs(raw);
    ZuviTextSpan span;
    if (value.metaType() == QMetaType::fromType<QString>()) {
        span.text = value.toString();
    } else if (value.metaType() == QMetaType::fromType<QVariantList>()) {
        for (const QVariant &child : value.toList())
            span.children << spanFromVariant(child);
    } else if (value.metaType() == QMetaType::fromType<QVariantMap>()) {
        const QVariantMap map = value.toMap();
        span.text = map.value(QStringLiteral("text")).toString();
        for (const QVariant &child : map.value(QStringLiteral("children")).toList())
            span.children << spanFromVariant(child);
    }
    return span;
}

QList<ZuviMessageContent> contentList(const QVariant &value)
{
    QList<ZuviMessageContent> list;
    for (const QVariant &child : unwrapJs(value).toList())
        list << ZuviMessageContent::fromVariant(child);
    return list;
}

// Reads a live QML item by class name, since these Qt Quick classes are private. inherits() also
// matches derived types, so a Label counts as a Text. Rows and columns are read recursively
// through their child items; another kind of item becomes other().
ZuviMessageContent contentFromItem(QObject *object)
{
    if (object->inherits("QQuickText")) {
        const QString text = object->property("text").toString();
        // Text.RichText is 1, Text.StyledText 4; AutoText (2) guesses.
        const int format = object->property("textFormat").toInt();
        const bool rich = format == 1 || format == 4 || (format == 2 && Qt::mightBeRichText(text));
        if (!rich)
            return ZuviMessageContent::text(text);
        // Markup is stripped here, so tags never reach the toast's text.
        return ZuviMessageContent::textRich({QTextDocumentFragment::fromHtml(text).toPlainText(), {}});
    }
    const bool row = object->inherits("QQuickRow") || object->inherits("QQuickRowLayout");
    const bool column = object->inherits("QQuickColumn") || object->inherits("QQuickColumnLayout");
    if (row || column) {
        QList<ZuviMessageContent> children;
        if (auto *item = qobject_cast<QQuickItem *>(object)) {
            for (QQuickItem *child : item->childItems())
                children << contentFromItem(child);
        }
        return row ? ZuviMessageContent::row(children) : ZuviMessageContent::column(children);
    }
    return ZuviMessageContent::other();
}

// Runs a callback when a QML signal without arguments fires.
class SignalRelay : public QObject {
    Q_OBJECT
public:
    // A signal declared in QML has no C++ member pointer to connect to, so the string-based
    // connect needs a real slot, which this object supplies. Being a child of the given parent, it
    // is deleted along with it.
    SignalRelay(QObject *parent, std::function<void()> callback) : QObject(parent), m_callback(std::move(callback)) {}

public Q_SLOTS:
    void fire()
    {
        if (m_callback)
            m_callback();
    }

private:
    std::function<void()> m_callback;
};

} // namespace

QString zuviToastKindName(ZuviToastKind kind)
{
    for (const auto &[value, name] : kKinds) {
        if (value == kind)
            return QString::fromLatin1(name);
    }
    return QStringLiteral("info");
}

// The match is exact and case-sensitive; a name not in the table gives info.
ZuviToastKind zuviToastKindFromName(const QString &name)
{
    for (const auto &[value, text] : kKinds) {
        if (name == QLatin1String(text))
            return value;
    }
    return ZuviToastKind::info;
}

// Depth first: a span's own text comes before that of its children, with no separator added.
QString ZuviTextSpan::toPlainText() const
{
    QString result = text;
    for (const ZuviTextSpan &child : children)
        result += child.toPlainText();
    return result;
}

ZuviMessageContent ZuviMessageContent::text(QString plain)
{
    ZuviMessageContent content;
    content.type = Type::text;
    content.plain = std::move(plain);
    return content;
}

// Has the same type as text() but fills rich instead of plain; zuviMessagePlainText() falls back
// to rich when plain is unset.
ZuviMessageContent ZuviMessageContent::textRich(ZuviTextSpan span)
{
    ZuviMessageContent content;
    content.type = Type::text;
    content.rich = std::move(span);
    return content;
}

ZuviMessageContent ZuviMessageContent::richText(ZuviTextSpan span)
{
    ZuviMessageContent content;
    content.type = Type::richText;
    content.rich = std::move(span);
    return content;
}

ZuviMessageContent ZuviMessageContent::row(QList<ZuviMessageContent> children)
{
    ZuviMessageContent content;
    content.type = Type::row;
    content.children = std::move(children);
    return content;
}

ZuviMessageContent ZuviMessageContent::column(QList<ZuviMessageContent> children)
{
    ZuviMessageContent content;
    content.type = Type::column;
    content.children = std::move(children);
    return content;
}

// Map keys are tried in the order row, column, richText, then text or rich, and the first one
// present wins: a map with both row and text is read as a row. Null objects and unknown shapes
// become other().
ZuviMessageContent ZuviMessageContent::fromVariant(const QVariant &raw)
{
    const QVariant value = unwrapJs(raw);
    if (value.metaType() == QMetaType::fromType<QString>())
        return text(value.toString());
    if (value.metaType().flags().testFlag(QMetaType::PointerToQObject)) {
        if (QObject *object = value.value<QObject *>())
            return contentFromItem(object);
        return other();
    }
    if (value.metaType() != QMetaType::fromType<QVariantMap>())
        return other();

    const QVariantMap map = value.toMap();
    if (map.contains(QStringLiteral("row")))
        return row(contentList(map.value(QStringLiteral("row"))));
    if (map.contains(QStringLiteral("column")))
        return column(contentList(map.value(QStringLiteral("column"))));
    if (map.contains(QStringLiteral("richText")))
        return richText(spanFromVariant(map.value(QStringLiteral("richText"))));
    if (map.contains(QStringLiteral("text")) || map.contains(QStringLiteral("rich"))) {
        ZuviMessageContent content;
        content.type = Type::text;
        // Only a real string sets plain. With {text: 5} both plain and rich stay unset, the
        // message comes out empty and show() displays nothing.
        const QVariant plain = unwrapJs(map.value(QStringLiteral("text")));
        if (plain.metaType() == QMetaType::fromType<QString>())
            content.plain = plain.toString();
        if (map.contains(QStringLiteral("rich")))
            content.rich = spanFromVariant(map.value(QStringLiteral("rich")));
        return content;
    }
    return other();
}

// A map with a content key is read as a full request; any other value is taken as the content
// itself.
ZuviMessageRequest ZuviMessageRequest::fromVariant(const QVariant &raw)
{
    const QVariant value = unwrapJs(raw);
    ZuviMessageRequest request;
    const QVariantMap map = value.toMap();
    if (value.metaType() == QMetaType::fromType<QVariantMap>() && map.contains(QStringLiteral("content"))) {
        request.content = ZuviMessageContent::fromVariant(map.value(QStringLiteral("content")));
        bool ok = false;
        const qint64 ms = map.value(QStringLiteral("duration")).toLongLong(&ok);
        // A missing, non-numeric or negative duration leaves the request's default in place; zero
        // is accepted.
        if (ok && ms >= 0)
            request.duration = std::chrono::milliseconds(ms);
        return request;
    }
    request.content = ZuviMessageContent::fromVariant(value);
    return request;
}

// A row or column joins its children with single spaces and skips empty ones, so "A", "" and "B"
// give "A B". Content of type other yields the fallback text rather than an empty string, which
// show() would ignore.
QString zuviMessagePlainText(const ZuviMessageContent &content)
{
    switch (content.type) {
    case ZuviMessageContent::Type::text:
        if (content.plain)
            return *content.plain;
        return content.rich ? content.rich->toPlainText() : QString();
    case ZuviMessageContent::Type::richText:
        return content.rich ? content.rich->toPlainText() : QString();
    case ZuviMessageContent::Type::row:
    case ZuviMessageContent::Type::column: {
        QStringList parts;
        for (const ZuviMessageContent &child : content.children) {
            const QString part = zuviMessagePlainText(child);
            if (!part.isEmpty())
                parts << part;
        }
        return parts.join(QLatin1Char(' '));
    }
    case ZuviMessageContent::Type::other:
        break;
    }
    return kFallbackText;
}

// The order of the tests matters because the words overlap in real messages: 保存失败 holds both 保存
// and 失败 and must come out as danger, not success. Text that matches no list is info.
ZuviToastKind zuviToastKindFor(const QString &text)
{
    if (containsAny(text, {u"失败", u"错误", u"无法", u"不可用", u"无效", u"失效", u"过期"}))
        return ZuviToastKind::danger;
    if (containsAny(text, {u"请", u"需要", u"暂时", u"没有", u"不能"}))
        return ZuviToastKind::warning;
    if (containsAny(text, {u"已", u"成功", u"完成", u"保存"}))
        return ZuviToastKind::success;
    return ZuviToastKind::info;
}

// The height is left at 0 for zuviToastPlacements() to fill in. A window 400 wide gives x 12 and
// width 376; one 1000 wide gives x 620 and width 360, which leaves 20 at the right.
QRectF zuviToastPlacement(double windowWidth, double topInset)
{
    // Below the band of the pages' app bars, whose buttons sit at its right:
    // a toast there would cover the very button that started it.
    const double top = topInset + kZuviAppBarBand + 12;
    if (windowWidth < 600)
        return {12, top, std::max(0.0, windowWidth - 24), 0};
    return {windowWidth - 20 - 360, top, 360, 0};
}

// Lists the places in order of preference, the usual one first. Narrow windows get top and bottom;
// wider ones get top right, top centre, top left and bottom centre, at x 620, 320, 20 and 320 for
// a width of 1000. The index into this list is what the card receives as placeIndex, so the order
// is part of the contract with the card.
QList<QRectF> zuviToastPlacements(double windowWidth, double windowHeight, double topInset, double cardHeight)
{
    const QRectF usual = zuviToastPlacement(windowWidth, topInset);
    const double height = std::max(0.0, cardHeight);
    QList<QRectF> places{QRectF(usual.x(), usual.y(), usual.width(), height)};
    // Widths from 600 to 699 use the wide layout but still keep this space free at the bottom.
    const double bottomReserve = windowWidth <= 699 ? 76 : 0;
    // With height 700, width 500 and a card 60 high this gives 700 - 76 - 20 - 60 = 544. The
    // maximum keeps the bottom place from rising above the top one in a very low window.
    const double bottom = std::max(usual.y(), windowHeight - bottomReserve - 20 - height);
    if (windowWidth < 600) {
        places.append(QRectF(usual.x(), bottom, usual.width(), height));
        return places;
    }
    places.append(QRectF((windowWidth - usual.width()) / 2, usual.y(), usual.width(), height));
    places.append(QRectF(20, usual.y(), usual.width(), height));
    places.append(QRectF((windowWidth - usual.width()) / 2, bottom, usual.width(), height));
    return places;
}

// Returns the first place that overlaps no control; touching edges don't count as overlap. When
// every place is covered it falls back to 0, the usual one.
int zuviToastFreePlacement(const QList<QRectF> &controls, double windowWidth, double windowHeight, double cardHeight)
{
    const QList<QRectF> places = zuviToastPlacements(windowWidth, windowHeight, 0, cardHeight);
    for (int i = 0; i < places.size(); ++i) {
        if (std::none_of(controls.cbegin(), controls.cend(),
                         [&](const QRectF &control) { return control.intersects(places[i]); }))
            return i;
    }
    return 0;
}

// Collects the visible rectangles of controls below root in scene coordinates, the space in which
// the toast places are compared with them. A hidden or nearly transparent item is skipped with its
// whole subtree, and so is except.
QList<QRectF> ZuviToast::shownControls(QQuickItem *root, const QQuickItem *except)
{
    QList<QRectF> controls;
    if (!root || !root->window())
        return controls;
    const QRectF window(QPointF(0, 0), root->window()->size());
    // Sets the size limit for tap areas: in a window of 1000 by 800 the limit is 100000, so an
    // area of 200 by 100 counts as a control and one that fills the page doesn't.
    const double windowArea = window.width() * window.height();
    // Walked with an explicit stack: a page may nest deeply.
    struct Step {
        QQuickItem *item;
        // What the clipping items above leave visible, starting with the whole window. A control
        // scrolled out of its view ends up with an empty rectangle and isn't counted.
        QRectF clip;
    };
    QList<Step> pending{{root, window}};
    while (!pending.isEmpty()) {
        const Step step = pending.takeLast();
        QQuickItem *item = step.item;
        if (item == except || !item->isVisible() || item->opacity() <= 0.01)
            continue;
        const QRectF rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        const QRectF shown = rect.intersected(step.clip);
        const bool enabled = item->isEnabled();
        bool control = false;
        double below = 0;
        if (item->inherits("QQuickPopupItem")) {
            // A tooltip, a menu or a dialog that is open.
            control = true;
        } else if (enabled && (item->inherits("QQuickAbstractButton") || item->inherits("QQuickTextInput") ||
                               item->inherits("QQuickTextEdit") || item->inherits("QQuickComboBox"))) {
            // A read-only text edit merely displays text, so a toast may cover it.
            control = !item->inherits("QQuickTextEdit") || !item->property("readOnly").toBool();
        } else if (enabled && item->inherits("QQuickMouseArea")) {
            // Tap areas of control size; page-wide ones (scrims, whole
            // lists) cover what they hold rather than being a control.
            control = rect.width() * rect.height() < windowArea / 8;
        }
        if (control && !shown.isEmpty()) {
            // A control with a tooltip shows it just below itself.
            const QVariant tooltip = item->property("tooltip");
            if (tooltip.metaType() == QMetaType::fromType<QString>() && !tooltip.toString().isEmpty())
                below = 40;
            // Adds a margin of 4 on each side. A button from y 10 to 50 with a tooltip therefore
            // blocks 6 to 94.
            controls.append(shown.adjusted(-4, -4, 4, 4 + below));
        }
        // Only an item with clip set narrows the area for its children; others may draw children
        // outside their own bounds, so the inherited clip is passed on.
        const QRectF childClip = item->clip() ? shown : step.clip;
        if (childClip.isEmpty())
            continue;
        for (QQuickItem *child : item->childItems())
            pending.append({child, childClip});
    }
    return controls;
}

ZuviToast::ZuviToast(QObject *parent) : QObject(parent), m_clock(&SystemClock::instance()) {}

// The object is a child of the application and is deleted with it. The QPointer then turns null,
// so a later call makes a new object instead of returning a dangling one.
ZuviToast *ZuviToast::instance()
{
    static QPointer<ZuviToast> toast;
    if (!toast) {
        toast = new ZuviToast(QCoreApplication::instance());
        // Without this the QML engine could take ownership of the object it gets from create() and
        // delete it while C++ still uses it.
        QQmlEngine::setObjectOwnership(toast.data(), QQmlEngine::CppOwnership);
    }
    return toast.data();
}

// Gives each QML engine the same object C++ callers use, so both sides share one set of sessions.
ZuviToast *ZuviToast::create(QQmlEngine *, QJSEngine *)
{
    return instance();
}

// Null goes back to the system clock. The clock isn't owned here, so it must outlive the delays
// started on it.
void ZuviToast::setClock(Clock *clock)
{
    m_clock = clock ? clock : &SystemClock::instance();
}

void ZuviToast::setAnimationsEnabled(bool enabled)
{
    if (m_animationsEnabled == enabled)
        return;
    m_animationsEnabled = enabled;
    Q_EMIT animationsEnabledChanged();
}

// The content item returned here is also the session key. It is null for an item that is in no
// window, and show() then does nothing.
QQuickItem *ZuviToast::overlayOf(QQuickItem *context)
{
    QQuickWindow *window = context ? context->window() : nullptr;
    return window ? window->contentItem() : nullptr;
}

void ZuviToast::show(QQuickItem *context, const QString &text, ZuviToastKind kind,
                     std::chrono::milliseconds duration)
{
    QQuickItem *overlay = overlayOf(context);
    if (!overlay || text.trimmed().isEmpty())
        return;
    showInOverlay(overlay, qmlEngine(context), text, kind, duration);
}

// For calls with plain values: an unknown kind becomes info and a negative duration becomes 0.
void ZuviToast::show(QQuickItem *context, const QString &text, const QString &kind, int durationMs)
{
    show(context, text, zuviToastKindFromName(kind), std::chrono::milliseconds(qMax(0, durationMs)));
}

// Loads the card once per engine. A failed load is logged but not cached, so the next toast tries
// again.
QQmlComponent *ZuviToast::cardComponent(QQmlEngine *engine)
{
    if (QQmlComponent *component = m_components.value(engine))
        return component;
    auto *component = new QQmlComponent(engine, kCardUrl, QQmlComponent::PreferSynchronous, engine);
    if (component->isError()) {
        qCWarning(lcApp, "velmira: toast card failed to load: %s", qPrintable(component->errorString()));
        delete component;
        return nullptr;
    }
    m_components.insert(engine, component);
    // The component is a child of the engine and dies with it; this drops the cache entry so no
    // dangling pointer is found later. The engine pointer serves only as a key here.
    connect(engine, &QObject::destroyed, this, [this, engine] { m_components.remove(engine); });
    return component;
}

void ZuviToast::showInOverlay(QQuickItem *overlay, QQmlEngine *engine, const QString &text, ZuviToastKind kind,
                              std::chrono::milliseconds duration)
{
    const QString message = text.trimmed();
    if (!overlay || !engine || message.isEmpty())
        return;

    // The old record leaves the map before its card is removed, so at most one session per overlay
    // remains. This happens before the component is loaded, so the previous toast goes even if the
    // new card can't be made.
    if (const std::shared_ptr<Session> previous = m_sessions.take(overlay))
        removeImmediately(previous);

    QQmlComponent *component = cardComponent(engine);
    if (!component)
        return;
    // Split creation lets the properties below be set before the card completes, so its completion
    // handlers already see the message and kind.
    QObject *object = component->beginCreate(engine->rootContext());
    auto *card = qobject_cast<QQuickItem *>(object);
    if (!card) {
        delete object;
        return;
    }
    card->setProperty("message", message);
    card->setProperty("kind", zuviToastKindName(kind));
    card->setProperty("animated", m_animationsEnabled);
    card->setParent(overlay); // goes away with its window
    // The QObject parent above governs lifetime only; the card is drawn only once it has a visual
    // parent too.
    card->setParentItem(overlay);
    card->setZ(kToastZ);
    component->completeCreate();
    // Placed where it covers no control the page shows: a toast over the
    // button that made it would hide the next press.
    const double cardHeight = card->implicitHeight() > 0 ? card->implicitHeight() : card->height();
    // Measured after completion, when the message has shaped the card's height. The card is
    // already below the overlay by now, so it is excluded from the search or it could count as an
    // obstacle to itself.
    card->setProperty("placeIndex", zuviToastFreePlacement(shownControls(overlay, card), overlay->width(),
                                                            overlay->height(), cardHeight));

    auto session = std::make_shared<Session>();
    session->entry = card;
    m_sessions.insert(overlay, session);
    // The overlay outlives many toasts, so the set keeps this to one connection per overlay
    // instead of one per toast.
    if (!m_sessionCleanup.contains(overlay)) {
        m_sessionCleanup.insert(overlay);
        connect(overlay, &QObject::destroyed, this, [this, overlay] {
            m_sessions.remove(overlay);
            m_sessionCleanup.remove(overlay);
        });
    }

    // The callback holds this card's own session, which lets afterDismiss() tell it from a newer
    // one.
    auto *relay = new SignalRelay(card, [this, overlay, session] { afterDismiss(overlay, session); });
    connect(card, SIGNAL(dismissed()), relay, SLOT(fire()));
    // The returned task is dropped on purpose: a QCoro coroutine keeps running without it.
    dismissAfter(card, duration);
}

// The card is taken by value so that the coroutine keeps its own QPointer, which turns null if the
// card is deleted during the wait.
QCoro::Task<> ZuviToast::dismissAfter(QPointer<QQuickItem> card, std::chrono::milliseconds duration)
{
    co_await m_clock->delay(duration);
    // A card that was replaced or already dismissed is gone or ignores this.
    if (card)
        QMetaObject::invokeMethod(card.data(), "dismiss");
}

// The removed flag makes a second call do nothing, as when a replaced card still reports its
// dismissal. Hiding and detaching take the card off screen at once, while deletion is deferred
// because this can run inside the card's own dismissed() signal.
void ZuviToast::removeImmediately(const std::shared_ptr<Session> &session)
{
    if (session->removed)
        return;
    session->removed = true;
    if (QQuickItem *entry = session->entry) {
        entry->setVisible(false);
        entry->setParentItem(nullptr);
        entry->deleteLater();
    }
}

// Example: card B replaces card A, then A reports dismissed(). The map holds B's session, which
// differs from A's, so B's record stays, and removing A again has no effect.
void ZuviToast::afterDismiss(QQuickItem *overlay, const std::shared_ptr<Session> &session)
{
    // A card that finishes late must not remove a newer card's record.
    const auto it = m_sessions.constFind(overlay);
    if (it != m_sessions.cend() && *it == session)
        m_sessions.remove(overlay);
    removeImmediately(session);
}

// Only asks the card to dismiss itself; its record stays until dismissed() arrives and
// afterDismiss() clears it. Without a window the lookup finds no session and nothing happens.
void ZuviToast::hide(QQuickItem *context)
{
    QQuickItem *overlay = overlayOf(context);
    const std::shared_ptr<Session> session = m_sessions.value(overlay);
    if (!session || session->removed || !session->entry)
        return;
    QMetaObject::invokeMethod(session->entry.data(), "dismiss");
}

// Null when there is no window, no session, or the session's card is already removed.
QQuickItem *ZuviToast::currentCard(QQuickItem *context) const
{
    QQuickItem *overlay = overlayOf(context);
    const std::shared_ptr<Session> session = m_sessions.value(overlay);
    return session && !session->removed ? session->entry.data() : nullptr;
}

// The kind is judged from the flattened text, so the wording of a message decides how its toast
// looks.
void ZuviNoticeMessenger::showSnackBar(QQuickItem *context, const ZuviMessageRequest &request)
{
    const QString text = zuviMessagePlainText(request.content);
    ZuviToast::instance()->show(context, text, zuviToastKindFor(text), request.duration);
}

void ZuviNoticeMessenger::hideCurrentSnackBar(QQuickItem *context)
{
    ZuviToast::instance()->hide(context);
}

void ZuviNoticeMessenger::showSnackBar(QQuickItem *context, const QVariant &request) const
{
    // The converted argument selects the overload that takes a ZuviMessageRequest, so this doesn't
    // call itself.
    showSnackBar(context, ZuviMessageRequest::fromVariant(request));
}

} // namespace velmira

#include "zuvi_notice.moc"

// Toasts and snack bars, and their kinds.
#pragma once

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QHash>
#include <QList>
#include <QObject>
#include <QQuickItem>
#include <QPointer>
#include <QRectF>
#include <QSet>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <memory>
#include <optional>

class QJSEngine;
class QQmlComponent;
class QQmlEngine;

namespace velmira {

class Clock;

enum class ZuviToastKind { success, warning, danger, info };

QString zuviToastKindName(ZuviToastKind kind);
// Unknown names read as info.
ZuviToastKind zuviToastKindFromName(const QString &name);

// A run of rich text: its own text followed by its children's.
struct ZuviTextSpan {
    QString text;
    QList<ZuviTextSpan> children;

    QString toPlainText() const;
};

// What a page hands to the messenger as a message's content: a text (plain,
// or rich when it has no plain text), a rich text, a row or column of such
// elements, or anything else.
struct ZuviMessageContent {
    enum class Type { text, richText, row, column, other };

    Type type = Type::other;
    std::optional<QString> plain;
    std::optional<ZuviTextSpan> rich;
    QList<ZuviMessageContent> children;

    static ZuviMessageContent text(QString plain);
    static ZuviMessageContent textRich(ZuviTextSpan span);
    static ZuviMessageContent richText(ZuviTextSpan span);
    static ZuviMessageContent row(QList<ZuviMessageContent> children);
    static ZuviMessageContent column(QList<ZuviMessageContent> children);
    static ZuviMessageContent other() { return {}; }

    // From QML: a string is a text; an object {text, rich} a text element,
    // {richText} a rich text, {row: [...]} or {column: [...]} a container; a
    // Text item gives its text, a Row, Column or layout its children's.
    // Anything else is "other". A span is a string, a list of spans, or
    // {text, children}.
    static ZuviMessageContent fromVariant(const QVariant &value);
};

struct ZuviMessageRequest {
    ZuviMessageContent content;
    std::chrono::milliseconds duration{4000};

    // {content, duration (ms)}; a bare content counts as the content.
    static ZuviMessageRequest fromVariant(const QVariant &value);
};

// The words of a message decide the toast's look; the plain text is what the
// toast shows.
QString zuviMessagePlainText(const ZuviMessageContent &content);
ZuviToastKind zuviToastKindFor(const QString &text);

// The height of the band at the top of a page that its app bar (title,
// back button, actions) takes.
inline constexpr double kZuviAppBarBand = 56;

// Where a toast sits in a window of that width: 12 below the app bar band
// under the top inset, across the width with 12 at each side below 600, else
// 360 wide 20 from the right edge.
QRectF zuviToastPlacement(double windowWidth, double topInset);
// Where else a toast may sit when that place would cover a control, in
// order: the top centre, the top left, then the bottom centre (above the
// compact bottom bar below 700). Entry 0 is zuviToastPlacement.
QList<QRectF> zuviToastPlacements(double windowWidth, double windowHeight, double topInset, double cardHeight);
// The first of the places whose card of `cardHeight` covers none of
// `controls`; 0 when every place covers one.
int zuviToastFreePlacement(const QList<QRectF> &controls, double windowWidth, double windowHeight, double cardHeight);

// The one toast per window. A new toast replaces the old one at once; a toast
// dismisses itself after its duration. Keyed by the window's content item,
// so every window has its own.
class ZuviToast : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool animationsEnabled READ animationsEnabled WRITE setAnimationsEnabled NOTIFY
                   animationsEnabledChanged)

public:
    static ZuviToast *instance();
    static ZuviToast *create(QQmlEngine *, QJSEngine *);

    // Shows `text` (trimmed) in the window of `context`. Nothing happens when
    // the item is in no window or the text is blank.
    void show(QQuickItem *context, const QString &text, ZuviToastKind kind,
              std::chrono::milliseconds duration = std::chrono::milliseconds(4000));
    void showInOverlay(QQuickItem *overlay, QQmlEngine *engine, const QString &text,
                       ZuviToastKind kind = ZuviToastKind::info,
                       std::chrono::milliseconds duration = std::chrono::milliseconds(4000));
    // Asks the window's toast, if any, to dismiss itself (animated).
    Q_INVOKABLE void hide(QQuickItem *context);

    // From QML (and from C++ without a kind): the kind by name, info when
    // left out.
    Q_INVOKABLE void show(QQuickItem *context, const QString &text, const QString &kind = QStringLiteral("info"),
                          int durationMs = 4000);
    Q_INVOKABLE QRectF placement(qreal windowWidth, qreal topInset) const
    {
        return zuviToastPlacement(windowWidth, topInset);
    }
    Q_INVOKABLE QRectF placementAt(int index, qreal windowWidth, qreal windowHeight, qreal cardHeight) const
    {
        const QList<QRectF> places = zuviToastPlacements(windowWidth, windowHeight, 0, cardHeight);
        return places.value(index, places.constFirst());
    }

    // The visible toast card of the window of `context`, or nullptr.
    QQuickItem *currentCard(QQuickItem *context) const;

    // Timers run on this clock (the system clock unless replaced).
    void setClock(Clock *clock);
    // Off when the platform asks for no animations: toasts come and go
    // without transition but still stay for their duration.
    bool animationsEnabled() const { return m_animationsEnabled; }
    void setAnimationsEnabled(bool enabled);

Q_SIGNALS:
    void animationsEnabledChanged();

private:
    struct Session {
        QPointer<QQuickItem> entry;
        bool removed = false;
    };

    explicit ZuviToast(QObject *parent = nullptr);

    static QQuickItem *overlayOf(QQuickItem *context);
    // The controls the window shows now (buttons, fields, tap areas and
    // open popups), in its coordinates, leaving out `except`.
    static QList<QRectF> shownControls(QQuickItem *root, const QQuickItem *except);
    QQmlComponent *cardComponent(QQmlEngine *engine);
    void removeImmediately(const std::shared_ptr<Session> &session);
    void afterDismiss(QQuickItem *overlay, const std::shared_ptr<Session> &session);
    QCoro::Task<> dismissAfter(QPointer<QQuickItem> card, std::chrono::milliseconds duration);

    QHash<QQuickItem *, std::shared_ptr<Session>> m_sessions;
    QSet<QQuickItem *> m_sessionCleanup;
    QHash<QQmlEngine *, QQmlComponent *> m_components;
    Clock *m_clock;
    bool m_animationsEnabled = true;
};

// The message-request interface: turns a request into plain text, picks the
// kind from its words and shows it as the window's toast.
class ZuviNoticeMessenger : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit ZuviNoticeMessenger(QObject *parent = nullptr) : QObject(parent) {}

    static void showSnackBar(QQuickItem *context, const ZuviMessageRequest &request);
    static void hideCurrentSnackBar(QQuickItem *context);

    Q_INVOKABLE void showSnackBar(QQuickItem *context, const QVariant &request) const;
    Q_INVOKABLE void hideCurrent(QQuickItem *context) const { hideCurrentSnackBar(context); }
};

} // namespace velmira

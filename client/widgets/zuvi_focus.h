// Where the keyboard focus goes when a screen opens or a dialog, sheet or
// menu closes: on a control a user sees, never on a scope, a hidden page or
// nothing. Built on Qt's own focus chain.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlregistration.h>

namespace velmira {

namespace focus {

// Starts noting whether the user last worked with the keyboard or with a
// pointer; call it once before the first screen shows.
void trackInputKind();
// From now on, whatever takes the keyboard focus in `window` is scrolled
// into view in every scrolling view around it (a Tab stop below the fold
// comes up). Once per window.
void revealFocusIn(QQuickWindow *window);
// Scrolls each scrolling view around `item` as little as shows it whole.
void reveal(QQuickItem *item);
// The reason to hand focus over with: the keyboard's (so controls show the
// ring) when the last input came from the keys, else a neutral one.
Qt::FocusReason reason();
// Whether `item` is a Tab stop that shows, inside `within` when given.
bool restsOnControl(const QQuickItem *item, const QQuickItem *within = nullptr);
// Gives `scope` the focus and, unless that already lands on a control inside
// it, puts the focus on its first Tab stop. False when it has none.
bool toFirstControl(QQuickItem *scope);
// Gives the focus back to `opener` when it still shows; false otherwise.
bool restore(QQuickItem *opener);
// As restore, unless another popup has taken the focus onto one of its
// controls meanwhile (a menu entry that opened a dialog).
bool restoreUnlessTaken(QQuickItem *opener);

} // namespace focus

// For QML: ZuviFocus.toFirstControl(page), ZuviFocus.restore(item).
class ZuviFocus : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    explicit ZuviFocus(QObject *parent = nullptr) : QObject(parent) {}
    Q_INVOKABLE bool toFirstControl(QQuickItem *scope) const { return focus::toFirstControl(scope); }
    Q_INVOKABLE bool restore(QQuickItem *opener) const { return focus::restore(opener); }
    Q_INVOKABLE bool restoreUnlessTaken(QQuickItem *opener) const { return focus::restoreUnlessTaken(opener); }
    Q_INVOKABLE bool restsOnControl(QQuickItem *item) const { return focus::restsOnControl(item); }
    // The item the window's keyboard focus is on, or null.
    Q_INVOKABLE QQuickItem *current(QQuickItem *inWindowOf) const;
};

} // namespace velmira

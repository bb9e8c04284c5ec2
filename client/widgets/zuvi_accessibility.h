#pragma once

#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace velmira {

// Puts the client's own accessibility interfaces in front of the Quick
// layer's (a factory installed later is asked first): a text field that
// declares `zuviMaskedText` reads out its masked text, never what was typed,
// and keeps its name (the Quick layer would read a password in the clear, or
// blank the name of a field marked as a password edit); a
// `ZuviModalShield` shows nothing under it while a modal popup is open.
// Called again, it moves the factory to the front once more.
void installZuviAccessibleFactory();

// Wraps the content of a window: while a modal popup (a dialog or sheet) is
// open in the window's overlay, a screen reader meets only the popup, not
// the page behind it.
class ZuviModalShield : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    // The window's popup layer (Overlay.overlay).
    Q_PROPERTY(QQuickItem *overlay READ overlay WRITE setOverlay NOTIFY overlayChanged)
    Q_PROPERTY(bool blocked READ isBlocked NOTIFY blockedChanged)
public:
    explicit ZuviModalShield(QQuickItem *parent = nullptr);

    QQuickItem *overlay() const { return m_overlay; }
    void setOverlay(QQuickItem *overlay);
    bool isBlocked() const { return m_blocked; }

Q_SIGNALS:
    void overlayChanged();
    void blockedChanged();

private:
    void watchPopups();
    void update();

    QPointer<QQuickItem> m_overlay;
    QList<QMetaObject::Connection> m_watches;
    bool m_blocked = false;
};

} // namespace velmira

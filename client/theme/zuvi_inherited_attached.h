#pragma once

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

class QQuickItem;

namespace velmira {

// Base of attached objects whose values flow down the visual tree: an item
// without a value of its own takes the one of the nearest ancestor that has an
// attached object of the same kind. Ancestors are found through the parent
// item, from a popup's content to the popup's parent item, and from a
// window's content to the window itself.
class ZuviInheritedAttached : public QObject {
    Q_OBJECT
public:
    explicit ZuviInheritedAttached(QObject *owner);

    QObject *owner() const { return m_owner; }
    ZuviInheritedAttached *inheritedParent() const { return m_parent; }

    // The next object up from `object` for inheritance purposes; nullptr at
    // the top.
    static QObject *nextUp(QObject *object);

Q_SIGNALS:
    // Effective values changed; attached objects below re-read them.
    void inheritedValuesChanged();

protected:
    // The attached object of the same kind on `object`, without creating one.
    virtual ZuviInheritedAttached *existingAttached(QObject *object) const = 0;
    // Recomputes the effective values from the explicit ones and the parent;
    // emits the property signals and inheritedValuesChanged when they changed.
    virtual void refresh() = 0;

    // Call at the end of a subclass constructor.
    void link();
    // After an explicit value changed: descendants that linked past this object
    // before it existed find it again.
    void relinkDescendants();

private Q_SLOTS:
    void relink();

private:
    void unwatch();
    void relinkBelow(QQuickItem *item);

    QObject *m_owner;
    QPointer<ZuviInheritedAttached> m_parent;
    QList<QMetaObject::Connection> m_watches;
};

} // namespace velmira

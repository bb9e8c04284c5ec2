/*
 * Links each attached object to the nearest ancestor that carries one of the same kind, and keeps
 * that link right while items move. relink() climbs from the owner with nextUp(), watches the
 * items and popups it passes, and finishes in the subclass's refresh(). From then on changes come
 * down by signal, as the parent's inheritedValuesChanged runs refresh() here. relinkDescendants()
 * covers the opposite case, where objects below linked before this one existed.
 */
#include "theme/zuvi_inherited_attached.h"

#include <QQuickItem>
#include <QQuickWindow>

namespace velmira {

namespace {

bool isPopup(const QObject *object)
{
    return object && object->inherits("QQuickPopup");
}

bool isOverlay(const QQuickItem *item)
{
    return item && item->inherits("QQuickOverlay");
}

} // namespace

ZuviInheritedAttached::ZuviInheritedAttached(QObject *owner) : QObject(owner), m_owner(owner) {}

QObject *ZuviInheritedAttached::nextUp(QObject *object)
{
    if (!object)
        return nullptr;
    if (auto *item = qobject_cast<QQuickItem *>(object)) {
        QQuickItem *parentItem = item->parentItem();
        // A popup's own item lives in the window overlay; inheritance goes
        // through the popup to the item the popup belongs to instead.
        if ((!parentItem || isOverlay(parentItem)) && isPopup(item->parent()))
            return item->parent();
        if (parentItem)
            return parentItem;
        return item->window();
    }
    // This is the popup's "parent" property, the item it belongs to, and not its QObject parent.
    if (isPopup(object))
        return object->property("parent").value<QQuickItem *>();
    // A window ends the climb even when it has a QObject parent, so nothing is inherited from
    // outside it.
    if (qobject_cast<QQuickWindow *>(object))
        return nullptr;
    return object->parent();
}

void ZuviInheritedAttached::link()
{
    // relink() uses the pure virtual existingAttached() and refresh(), which cannot be dispatched
    // while this base class is being constructed.
    relink();
}

void ZuviInheritedAttached::unwatch()
{
    for (const QMetaObject::Connection &connection : std::as_const(m_watches))
        QObject::disconnect(connection);
    m_watches.clear();
}

void ZuviInheritedAttached::relink()
{
    // Without this, former ancestors would keep triggering updates and connections would pile up
    // with each relink.
    unwatch();
    ZuviInheritedAttached *found = nullptr;
    QObject *current = m_owner;
    // Watch every link of the chain up to the attached parent: a change
    // anywhere in it can put another ancestor in place.
    for (int guard = 0; current && guard < 4096; ++guard) {
        if (auto *item = qobject_cast<QQuickItem *>(current)) {
            m_watches << connect(item, &QQuickItem::parentChanged, this, &ZuviInheritedAttached::relink,
                                 Qt::UniqueConnection);
        } else if (isPopup(current)) {
            m_watches << connect(current, SIGNAL(parentChanged()), this, SLOT(relink()), Qt::UniqueConnection);
        }
        QObject *next = nextUp(current);
        if (!next)
            break;
        if (ZuviInheritedAttached *attached = existingAttached(next)) {
            found = attached;
            break;
        }
        current = next;
    }
    // Must be set before refresh(), which reads the parent's values through inheritedParent().
    m_parent = found;
    if (found) {
        m_watches << connect(found, &ZuviInheritedAttached::inheritedValuesChanged, this,
                             [this] { refresh(); });
        m_watches << connect(found, &QObject::destroyed, this, &ZuviInheritedAttached::relink);
    }
    refresh();
}

void ZuviInheritedAttached::relinkDescendants()
{
    if (auto *item = qobject_cast<QQuickItem *>(m_owner))
        relinkBelow(item);
    else if (auto *window = qobject_cast<QQuickWindow *>(m_owner)) {
        QQuickItem *content = window->contentItem();
        if (ZuviInheritedAttached *attached = existingAttached(content))
            attached->relink();
        else
            relinkBelow(content);
    }
}

void ZuviInheritedAttached::relinkBelow(QQuickItem *item)
{
    if (!item)
        return;
    const QList<QQuickItem *> children = item->childItems();
    for (QQuickItem *child : children) {
        if (ZuviInheritedAttached *attached = existingAttached(child)) {
            // Say this object is on A, with B below it and C below B. If B had linked to the
            // window, it climbs again and now stops at A; C stays linked to B and hears of changes
            // from there.
            if (attached->m_parent != this)
                attached->relink();
            continue; // its own descendants follow it
        }
        relinkBelow(child);
    }
}

} // namespace velmira

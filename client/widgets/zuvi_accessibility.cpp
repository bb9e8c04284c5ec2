#include "widgets/zuvi_accessibility.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QQuickWindow>

namespace velmira {

namespace {

// The item's Accessible attached object, or null. The Quick layer makes it
// for every item that says anything to accessibility, and for every control
// once accessibility is on; an item without one (or an ignored one) is not a
// node of its own.
QObject *attachedOf(const QQuickItem *item)
{
    const QObjectList children = item->children();
    for (QObject *child : children) {
        if (child->inherits("QQuickAccessibleAttached"))
            return child;
    }
    return nullptr;
}

bool isNode(const QQuickItem *item)
{
    const QObject *attached = attachedOf(item);
    return attached && !attached->property("ignored").toBool();
}

// The node above `item`, as the Quick layer finds it: the nearest item that
// is a node, or the window once the walk reaches its root item.
QAccessibleInterface *parentNodeOf(const QQuickItem *item)
{
    QQuickWindow *window = item->window();
    const QQuickItem *root = window ? window->contentItem() : nullptr;
    for (QQuickItem *above = item->parentItem(); above; above = above->parentItem()) {
        if (above == root)
            return QAccessible::queryAccessibleInterface(window);
        if (isNode(above))
            return QAccessible::queryAccessibleInterface(above);
    }
    return nullptr;
}

QRect globalRectOf(const QQuickItem *item)
{
    const QQuickWindow *window = item->window();
    if (!window)
        return {};
    const QRectF scene = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    return QRect(window->mapToGlobal(scene.topLeft().toPoint()), scene.size().toSize());
}

QAccessible::State baseStateOf(const QQuickItem *item)
{
    QAccessible::State state;
    if (!item->window() || !item->isVisible() || qFuzzyIsNull(item->opacity()))
        state.invisible = true;
    if (!item->isEnabled())
        state.disabled = true;
    return state;
}

// A text field whose text is a secret: named by its Accessible name, read
// out as its mask characters.
class MaskedTextAccessible final : public QAccessibleObject,
                                   public QAccessibleTextInterface,
                                   public QAccessibleActionInterface {
public:
    explicit MaskedTextAccessible(QQuickItem *item) : QAccessibleObject(item) { unmarkAsTextField(item); }

    // The Quick layer sends what is typed into a field, in the clear, to the
    // node its Accessible object marks as an editable text. This interface
    // is the field's node whatever that mark says; without it no such event
    // is sent.
    static void unmarkAsTextField(QQuickItem *item)
    {
        if (QObject *attached = attachedOf(item))
            attached->setProperty("role", QVariant::fromValue(QAccessible::Client));
    }

    QQuickItem *item() const { return static_cast<QQuickItem *>(object()); }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        if (type == QAccessible::ActionInterface)
            return static_cast<QAccessibleActionInterface *>(this);
        return nullptr;
    }

    QWindow *window() const override { return item()->window(); }
    QRect rect() const override { return globalRectOf(item()); }
    QAccessible::Role role() const override { return QAccessible::EditableText; }
    QAccessible::State state() const override
    {
        QAccessible::State state = baseStateOf(item());
        state.focusable = true;
        state.focused = item()->hasActiveFocus();
        state.editable = true;
        state.passwordEdit = true;
        return state;
    }
    QString text(QAccessible::Text type) const override
    {
        const QObject *attached = attachedOf(item());
        switch (type) {
        case QAccessible::Name: {
            // A password-mode field may have its Accessible name blanked by
            // the Quick layer; the field's own label stands.
            const QString name = attached ? attached->property("name").toString() : QString();
            return name.isEmpty() ? item()->property("zuviAccessibleName").toString() : name;
        }
        case QAccessible::Description:
            return attached ? attached->property("description").toString() : QString();
        case QAccessible::Value:
            return masked();
        default:
            return {};
        }
    }
    QAccessibleInterface *parent() const override { return parentNodeOf(item()); }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }

    // Text: the mask, one character for each typed one.
    void selection(int, int *startOffset, int *endOffset) const override { *startOffset = *endOffset = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return item()->property("cursorPosition").toInt(); }
    void setCursorPosition(int position) override { item()->setProperty("cursorPosition", position); }
    QString text(int startOffset, int endOffset) const override
    {
        return masked().mid(startOffset, qMax(0, endOffset - startOffset));
    }
    int characterCount() const override { return int(masked().size()); }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint &) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = offset;
        return {};
    }

    QStringList actionNames() const override { return {setFocusAction()}; }
    void doAction(const QString &name) override
    {
        if (name == setFocusAction())
            item()->forceActiveFocus(Qt::OtherFocusReason);
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
    QString masked() const
    {
        QString mask = item()->property("passwordCharacter").toString();
        if (mask.isEmpty())
            mask = QString(QChar(0x2022));
        return QString(item()->property("length").toInt(), mask.front());
    }
};

// A shield's node: its content's nodes, or none while a modal popup is open.
class ModalShieldAccessible final : public QAccessibleObject {
public:
    explicit ModalShieldAccessible(ZuviModalShield *shield) : QAccessibleObject(shield) {}

    ZuviModalShield *shield() const { return static_cast<ZuviModalShield *>(object()); }

    QWindow *window() const override { return shield()->window(); }
    QRect rect() const override { return globalRectOf(shield()); }
    QAccessible::Role role() const override { return QAccessible::Client; }
    QAccessible::State state() const override { return baseStateOf(shield()); }
    QString text(QAccessible::Text) const override { return {}; }
    QAccessibleInterface *parent() const override { return parentNodeOf(shield()); }
    int childCount() const override { return int(childItems().size()); }
    QAccessibleInterface *child(int index) const override
    {
        const QList<QQuickItem *> items = childItems();
        return index >= 0 && index < items.size() ? QAccessible::queryAccessibleInterface(items.at(index)) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface *node) const override
    {
        return node ? int(childItems().indexOf(qobject_cast<QQuickItem *>(node->object()))) : -1;
    }
    QAccessibleInterface *childAt(int x, int y) const override
    {
        const QList<QQuickItem *> items = childItems();
        for (auto it = items.crbegin(); it != items.crend(); ++it) {
            QAccessibleInterface *node = QAccessible::queryAccessibleInterface(*it);
            if (node && node->rect().contains(x, y))
                return node;
        }
        return nullptr;
    }

private:
    // The nearest nodes under the shield, in the order the Quick layer
    // lists children; walked without recursion.
    QList<QQuickItem *> childItems() const
    {
        QList<QQuickItem *> nodes;
        if (shield()->isBlocked())
            return nodes;
        QList<QQuickItem *> pending;
        const QList<QQuickItem *> top = shield()->childItems();
        for (auto it = top.crbegin(); it != top.crend(); ++it)
            pending.append(*it);
        while (!pending.isEmpty()) {
            QQuickItem *item = pending.takeLast();
            if (isNode(item)) {
                nodes.append(item);
                continue;
            }
            const QList<QQuickItem *> children = item->childItems();
            for (auto it = children.crbegin(); it != children.crend(); ++it)
                pending.append(*it);
        }
        return nodes;
    }
};

QAccessibleInterface *zuviAccessibleFactory(const QString &, QObject *object)
{
    if (auto *shield = qobject_cast<ZuviModalShield *>(object))
        return new ModalShieldAccessible(shield);
    auto *item = qobject_cast<QQuickItem *>(object);
    if (item && item->property("zuviMaskedText").toBool())
        return new MaskedTextAccessible(item);
    return nullptr;
}

} // namespace

void installZuviAccessibleFactory()
{
    QAccessible::removeFactory(zuviAccessibleFactory);
    QAccessible::installFactory(zuviAccessibleFactory);
}

ZuviModalShield::ZuviModalShield(QQuickItem *parent) : QQuickItem(parent)
{
    // The window's QML has loaded the Quick layer, and with it its factory,
    // by the time a shield is made: the client's goes in front of it.
    installZuviAccessibleFactory();
}

void ZuviModalShield::setOverlay(QQuickItem *overlay)
{
    if (m_overlay == overlay)
        return;
    if (m_overlay)
        disconnect(m_overlay, nullptr, this, nullptr);
    m_overlay = overlay;
    if (m_overlay)
        connect(m_overlay, &QQuickItem::childrenChanged, this, &ZuviModalShield::watchPopups);
    watchPopups();
    Q_EMIT overlayChanged();
}

void ZuviModalShield::watchPopups()
{
    for (const QMetaObject::Connection &watch : std::as_const(m_watches))
        disconnect(watch);
    m_watches.clear();
    if (m_overlay) {
        const QList<QQuickItem *> layers = m_overlay->childItems();
        for (QQuickItem *layer : layers)
            m_watches << connect(layer, &QQuickItem::visibleChanged, this, &ZuviModalShield::update);
    }
    update();
}

void ZuviModalShield::update()
{
    bool blocked = false;
    if (m_overlay) {
        const QList<QQuickItem *> layers = m_overlay->childItems();
        for (const QQuickItem *layer : layers) {
            // A popup's item belongs to its popup, which says whether it is
            // modal.
            const QObject *popup = layer->parent();
            if (layer->isVisible() && popup && popup->inherits("QQuickPopup") && popup->property("modal").toBool()) {
                blocked = true;
                break;
            }
        }
    }
    if (blocked == m_blocked)
        return;
    m_blocked = blocked;
    if (QAccessible::isActive()) {
        QAccessibleEvent event(this, QAccessible::ObjectReorder);
        QAccessible::updateAccessibility(&event);
    }
    Q_EMIT blockedChanged();
}

} // namespace velmira

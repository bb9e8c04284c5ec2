// A window's accessibility tree as a screen reader reads it in process:
// the QAccessibleInterface nodes under the window, with the faults a user
// of a screen reader meets (a control without a name, a toggle without its
// state).
#pragma once

#include <QAccessible>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QMetaEnum>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QWindow>

#include <algorithm>
#include <functional>

namespace velmira::test {

// Waits until the accessibility layer is on, as it is when an assistive
// technology listens: on Linux the platform's bridge turns it on once it has
// reached the accessibility bus (with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1,
// on the session bus of the test's own dbus-run-session). Controls fill their accessible state in when the layer starts, so
// call this before the screens are built. False when it never comes on.
inline bool waitForAccessibility(int milliseconds = 10000)
{
    // The bridge waits for the accessibility bus to appear and starts
    // nothing itself; a desktop session starts it, here the session bus does.
    if (QDBusConnection::sessionBus().isConnected())
        QDBusConnection::sessionBus().interface()->startService(QStringLiteral("org.a11y.Bus"));
    QDeadlineTimer deadline(milliseconds);
    while (!QAccessible::isActive() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return QAccessible::isActive();
}

struct AccessibleNode {
    QAccessible::Role role = QAccessible::NoRole;
    QString name;
    QString description;
    QString value;
    QAccessible::State state;
    QStringList actions;
    // The object behind the node (its objectName, or its class when it has
    // none), to find a fault in the QML.
    QString origin;
    QObject *object = nullptr;
    int depth = 0;

    bool toggleRole() const { return role == QAccessible::CheckBox || role == QAccessible::RadioButton; }
    // What a user can reach or act on: a screen reader reads it out on its
    // own, so it needs a name.
    bool actionable() const
    {
        // Qt's Quick layer marks every text focusable and gives it the
        // focus action; a text is read, not used, unless it can be pressed.
        if (role == QAccessible::StaticText || role == QAccessible::Heading)
            return actions.contains(QAccessibleActionInterface::pressAction())
                   || actions.contains(QAccessibleActionInterface::toggleAction());
        if (state.focusable || !actions.isEmpty())
            return true;
        switch (role) {
        case QAccessible::Button:
        case QAccessible::CheckBox:
        case QAccessible::RadioButton:
        case QAccessible::EditableText:
        case QAccessible::ComboBox:
        case QAccessible::Link:
        case QAccessible::PageTab:
        case QAccessible::MenuItem:
        case QAccessible::ListItem:
        case QAccessible::Slider:
        case QAccessible::SpinBox:
            return true;
        default:
            return false;
        }
    }
    QString describe() const
    {
        const char *key = QMetaEnum::fromType<QAccessible::Role>().valueToKey(role);
        const QString roleName = key ? QString::fromLatin1(key) : QString::number(int(role));
        QStringList flags;
        if (state.focusable)
            flags << QStringLiteral("focusable");
        if (state.checkable)
            flags << QStringLiteral("checkable");
        if (state.checked)
            flags << QStringLiteral("checked");
        if (state.selected)
            flags << QStringLiteral("selected");
        if (state.disabled)
            flags << QStringLiteral("disabled");
        if (state.passwordEdit)
            flags << QStringLiteral("password");
        return QStringLiteral("%1 \"%2\"%3 [%4] <%5>")
            .arg(roleName, name, description.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(description),
                 flags.join(QLatin1Char(',')), origin);
    }
};

// Every node that is shown, in reading order (depth first); an invisible
// node is left out with everything under it.
inline QList<AccessibleNode> accessibleNodes(QWindow *window)
{
    QList<AccessibleNode> nodes;
    QAccessibleInterface *root = QAccessible::queryAccessibleInterface(window);
    if (!root)
        return nodes;
    // Iterative, with a bound: a broken tree must fail the test, not hang it.
    struct Pending {
        QAccessibleInterface *node;
        int depth;
    };
    QList<Pending> pending{{root, 0}};
    while (!pending.isEmpty() && nodes.size() < 20000) {
        const Pending current = pending.takeLast();
        QAccessibleInterface *iface = current.node;
        if (!iface || !iface->isValid() || iface->state().invisible)
            continue;
        AccessibleNode node;
        node.role = iface->role();
        node.name = iface->text(QAccessible::Name);
        node.description = iface->text(QAccessible::Description);
        node.value = iface->text(QAccessible::Value);
        node.state = iface->state();
        if (QAccessibleActionInterface *actions = iface->actionInterface())
            node.actions = actions->actionNames();
        node.object = iface->object();
        if (node.object) {
            node.origin = node.object->objectName();
            if (node.origin.isEmpty())
                node.origin = QString::fromLatin1(node.object->metaObject()->className());
        }
        node.depth = current.depth;
        if (current.node != root)
            nodes.append(node);
        for (int i = iface->childCount() - 1; i >= 0; --i)
            pending.append({iface->child(i), current.depth + 1});
    }
    return nodes;
}

struct AccessibilityFaults {
    QStringList unnamed;
    QStringList toggleWithoutState;
    QStringList saidTwice;
    int controls = 0;

    int count() const { return int(unnamed.size() + toggleWithoutState.size() + saidTwice.size()); }
    QString report() const
    {
        QStringList lines;
        for (const QString &line : unnamed)
            lines << QStringLiteral("  no name: ") + line;
        for (const QString &line : toggleWithoutState)
            lines << QStringLiteral("  toggle without state: ") + line;
        for (const QString &line : saidTwice)
            lines << QStringLiteral("  description repeats the name: ") + line;
        return lines.join(QLatin1Char('\n'));
    }
};

// The faults of a tree: an actionable node without a name; a check box or
// radio button, or a node marked checked, that is not checkable (a screen
// reader then reads neither "checked" nor "not checked").
inline AccessibilityFaults accessibilityFaults(const QList<AccessibleNode> &nodes)
{
    AccessibilityFaults faults;
    for (const AccessibleNode &node : nodes) {
        // A scroll bar is read by its orientation and position, not a label.
        if (!node.actionable() || node.role == QAccessible::ScrollBar)
            continue;
        ++faults.controls;
        if (node.name.trimmed().isEmpty())
            faults.unnamed << node.describe();
        if ((node.toggleRole() || node.state.checked) && !node.state.checkable)
            faults.toggleWithoutState << node.describe();
        // A screen reader reads the name and then the description: the same
        // words twice.
        if (!node.name.trimmed().isEmpty() && node.description.trimmed() == node.name.trimmed())
            faults.saidTwice << node.describe();
    }
    return faults;
}

// The shown node whose name is exactly `name`, or null.
inline const AccessibleNode *nodeNamed(const QList<AccessibleNode> &nodes, const QString &name)
{
    for (const AccessibleNode &node : nodes) {
        if (node.name == name)
            return &node;
    }
    return nullptr;
}

// The shown control whose name is exactly `name` (a text that reads the
// same, a field's label for instance, comes second), or null.
inline const AccessibleNode *controlNamed(const QList<AccessibleNode> &nodes, const QString &name)
{
    for (const AccessibleNode &node : nodes) {
        if (node.name == name && node.actionable())
            return &node;
    }
    return nodeNamed(nodes, name);
}

// The shown node behind the object of that objectName, or null.
inline const AccessibleNode *nodeOf(const QList<AccessibleNode> &nodes, const QString &objectName)
{
    for (const AccessibleNode &node : nodes) {
        if (node.object && node.object->objectName() == objectName)
            return &node;
    }
    return nullptr;
}

// Whether a sighted user sees the item: it and every item above it are
// visible and not fully transparent.
inline bool itemShown(const QQuickItem *item)
{
    for (; item; item = item->parentItem()) {
        if (!item->isVisible() || qFuzzyIsNull(item->opacity()))
            return false;
    }
    return true;
}

// Whether the screen left the text out on purpose (it is marked ignored)
// inside a control whose name says what the control is: an initial in an
// avatar, a badge on a button.
inline bool presentational(QQuickItem *item)
{
    bool ignored = false;
    for (QObject *child : item->children()) {
        if (child->inherits("QQuickAccessibleAttached"))
            ignored = child->property("ignored").toBool();
    }
    if (!ignored)
        return false;
    for (QQuickItem *above = item->parentItem(); above; above = above->parentItem()) {
        bool accessible = false;
        for (QObject *child : above->children())
            accessible = accessible || (child->inherits("QQuickAccessibleAttached") && !child->property("ignored").toBool());
        if (!accessible)
            continue;
        QAccessibleInterface *node = QAccessible::queryAccessibleInterface(above);
        if (node && !node->text(QAccessible::Name).trimmed().isEmpty()
            && (node->state().focusable || (node->actionInterface() && !node->actionInterface()->actionNames().isEmpty())))
            return true;
    }
    return false;
}

// The texts that a sighted user sees and a
// screen reader does not read: neither a node's name, nor its description or
// value, nor part of one of them.
inline QStringList textsNotRead(QQuickWindow *window, const QList<AccessibleNode> &nodes)
{
    QStringList missing;
    if (!window)
        return missing;
    QList<QQuickItem *> pending{window->contentItem()};
    const QRectF screen(0, 0, window->width(), window->height());
    while (!pending.isEmpty()) {
        QQuickItem *item = pending.takeLast();
        if (!item->isVisible() || qFuzzyIsNull(item->opacity()))
            continue;
        // The page behind an open dialog is not read, on purpose.
        if (item->inherits("velmira::ZuviModalShield") && item->property("blocked").toBool())
            continue;
        const QList<QQuickItem *> children = item->childItems();
        for (QQuickItem *child : children)
            pending.append(child);
        // Every text item but the icons (glyphs of the icon font).
        bool icon = false;
        for (const QMetaObject *meta = item->metaObject(); meta && !icon; meta = meta->superClass()) {
            const QByteArray name(meta->className());
            icon = name.startsWith("ZuviIcon_") || name.startsWith("MailIcon_");
        }
        if (icon || !item->inherits("QQuickText"))
            continue;
        const QString text = item->property("text").toString().trimmed();
        const QRectF place = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        if (text.isEmpty() || !itemShown(item) || !place.intersects(screen))
            continue;
        // A glyph of the icon font is an icon, not a text.
        if (std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() >= 0xE000 && c.unicode() <= 0xF8FF; }))
            continue;
        if (presentational(item))
            continue;
        bool read = false;
        for (const AccessibleNode &node : nodes) {
            if (node.name.contains(text) || node.description.contains(text) || node.value.contains(text)) {
                read = true;
                break;
            }
        }
        if (!read)
            missing << QStringLiteral("\"%1\" <%2>").arg(text, item->objectName());
    }
    return missing;
}

inline QString describeAll(const QList<AccessibleNode> &nodes)
{
    QStringList lines;
    for (const AccessibleNode &node : nodes)
        lines << QString(node.depth * 2, QLatin1Char(' ')) + node.describe();
    return lines.join(QLatin1Char('\n'));
}

} // namespace velmira::test

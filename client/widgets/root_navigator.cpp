/*
 * Keeps a stack of full-size QML pages in one item: a home page made from a component, and pushed
 * pages held as routes in `m_routes`, the last one on top. Pushing and removing change that list
 * first, let `layoutPages` work out which page shows, then move the keyboard focus, and only after
 * that emit `depthChanged`. A route settles its outcome when it leaves the stack or its navigator
 * goes away, which releases whoever awaits it. The home page needs both completion and an initial
 * component, whichever comes last.
 */
#include "core/logging.h"
#include "widgets/root_navigator.h"
#include "widgets/after_frame.h"
#include "widgets/zuvi_focus.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>

namespace velmira {

NavigatorRoute::NavigatorRoute(QString name, QQuickItem *page, QObject *parent)
    : QObject(parent), m_name(std::move(name)), m_page(page)
{
}

NavigatorRoute::~NavigatorRoute()
{
    end();
}

QCoro::Task<> NavigatorRoute::whenEnded() const
{
    // The copy lives in the coroutine's frame, so resuming does not go through the route, which
    // may be deleted by then.
    const AsyncOutcome<void> ended = m_ended;
    co_await ended;
}

void NavigatorRoute::end()
{
    // `removeRoute` ends a route and the destructor ends it again; this lets `ended` go out once.
    if (m_ended.isSettled())
        return;
    // Settle before telling anyone: a waiter may push a new route at once.
    AsyncOutcome<void> ended = m_ended;
    ended.setValue();
    Q_EMIT this->ended();
}

void NavigatorKey::attach(RootNavigator *navigator)
{
    if (m_navigator == navigator)
        return;
    m_navigator = navigator;
    Q_EMIT mountedChanged();
}

void NavigatorKey::detach(RootNavigator *navigator)
{
    // A navigator may clear only its own registration: if another one has attached to the same key
    // since, its entry stays.
    if (m_navigator != navigator)
        return;
    m_navigator = nullptr;
    Q_EMIT mountedChanged();
}

RootNavigator::RootNavigator(QQuickItem *parent) : QQuickItem(parent), m_overlay(new QQuickItem(this))
{
    m_overlay->setObjectName(QStringLiteral("rootNavigatorOverlay"));
    // Pages get their z from their place in the stack, starting at 0, so this keeps the overlay
    // above them.
    m_overlay->setZ(1000);
    focus::trackInputKind();
    connect(this, &QQuickItem::windowChanged, this, [](QQuickWindow *shownIn) { focus::revealFocusIn(shownIn); });
}

RootNavigator::~RootNavigator()
{
    // The key's guarded pointer would clear by itself later, but without `mountedChanged`.
    if (m_key)
        m_key->detach(this);
    // Emptied first, so code that runs while a route ends sees no stack, and a `removeRoute` from
    // there returns at once.
    const QList<NavigatorRoute *> routes = std::exchange(m_routes, {});
    for (NavigatorRoute *route : routes) {
        delete route->page();
        route->end();
        route->deleteLater();
    }
}

void RootNavigator::setKey(NavigatorKey *key)
{
    if (m_key == key)
        return;
    if (m_key)
        m_key->detach(this);
    m_key = key;
    // Before completion the key is only stored; `componentComplete` attaches it.
    if (m_key && m_completed)
        m_key->attach(this);
    Q_EMIT keyChanged();
}

void RootNavigator::setInitialPage(QQmlComponent *component)
{
    if (m_initialPage == component)
        return;
    m_initialPage = component;
    Q_EMIT initialPageChanged();
    // A component set later does not replace an existing home page.
    if (m_completed && !m_home)
        createHomePage();
}

void RootNavigator::setInitialProperties(const QVariantMap &properties)
{
    // Read when the home page is created; a later change does not reach a page that already
    // exists.
    m_initialProperties = properties;
    Q_EMIT initialPageChanged();
}

int RootNavigator::depth() const
{
    return (m_home ? 1 : 0) + int(m_routes.size());
}

QQuickItem *RootNavigator::currentPage() const
{
    // Skips routes whose page was destroyed elsewhere. `depth` still counts those routes.
    for (auto it = m_routes.crbegin(); it != m_routes.crend(); ++it) {
        if ((*it)->page())
            return (*it)->page();
    }
    return m_home.data();
}

QStringList RootNavigator::routeNames() const
{
    QStringList names;
    for (const NavigatorRoute *route : m_routes)
        names.append(route->name());
    return names;
}

void RootNavigator::componentComplete()
{
    QQuickItem::componentComplete();
    m_completed = true;
    // Comes before the key is attached, so a listener to `mountedChanged` finds the home page
    // already in place.
    createHomePage();
    if (m_key)
        m_key->attach(this);
}

void RootNavigator::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    layoutPages();
}

QQuickItem *RootNavigator::createPage(QQmlComponent *component, const QVariantMap &properties)
{
    if (!component)
        return nullptr;
    QQmlContext *context = component->creationContext();
    if (!context)
        context = qmlContext(this);
    if (!context && qmlEngine(this))
        context = qmlEngine(this)->rootContext();
    if (!context)
        return nullptr;
    // Creation is split in two so that the parent and the initial properties are set before
    // `completeCreate` evaluates bindings and runs completion handlers.
    QObject *object = component->beginCreate(context);
    auto *item = qobject_cast<QQuickItem *>(object);
    if (!item) {
        // A root that is no item, such as a plain QtObject, still has its creation completed
        // before it is deleted.
        if (object) {
            component->completeCreate();
            delete object;
        }
        qCWarning(lcApp).noquote() << "velmira: a page could not be created:" << component->errorString();
        return nullptr;
    }
    // Keeps the QML garbage collector from claiming the page: the navigator decides when it goes.
    QQmlEngine::setObjectOwnership(item, QQmlEngine::CppOwnership);
    // The QObject parent gives lifetime, the parent item gives display. `removeRoute` clears only
    // the second, so a page awaiting deletion still dies with the navigator.
    item->setParent(this);
    item->setParentItem(this);
    if (!properties.isEmpty())
        component->setInitialProperties(item, properties);
    component->completeCreate();
    return item;
}

void RootNavigator::createHomePage()
{
    if (m_home || !m_initialPage)
        return;
    // If this fails, `m_home` stays null and a later `setInitialPage` can try again.
    m_home = createPage(m_initialPage, m_initialProperties);
    if (m_home)
        m_home->setObjectName(m_home->objectName().isEmpty() ? QStringLiteral("rootNavigatorHome")
                                                             : m_home->objectName());
    layoutPages();
    Q_EMIT depthChanged();
}

void RootNavigator::layoutPages()
{
    QQuickItem *top = currentPage();
    const auto place = [this, top](QQuickItem *page, qreal z) {
        if (!page)
            return;
        page->setPosition(QPointF(0, 0));
        page->setSize(size());
        page->setZ(z);
        page->setVisible(page == top);
    };
    place(m_home.data(), 0);
    // With two routes, home gets z 0, the first route 1 and the second 2.
    qreal z = 1;
    for (NavigatorRoute *route : m_routes)
        place(route->page(), z++);
    m_overlay->setPosition(QPointF(0, 0));
    m_overlay->setSize(size());
}

NavigatorRoute *RootNavigator::push(QQmlComponent *component, const QVariantMap &properties, const QString &name)
{
    QQuickItem *page = createPage(component, properties);
    if (!page)
        return nullptr;
    auto *route = new NavigatorRoute(name, page, this);
    // Must be read before the focus moves to the new page below.
    if (QQuickWindow *shownIn = window())
        route->m_opener = shownIn->activeFocusItem();
    if (!name.isEmpty() && page->objectName().isEmpty())
        page->setObjectName(name);
    m_routes.append(route);
    layoutPages();
    // The new screen's first control, so that the keyboard and a screen
    // reader start there rather than on the page itself.
    if (page->isVisible())
        focus::toFirstControl(page);
    Q_EMIT depthChanged();
    return route;
}

void RootNavigator::removeRoute(NavigatorRoute *route)
{
    // Only the pointer is compared, so removing a route a second time ends here.
    if (!route || !m_routes.removeOne(route))
        return;
    // The page may be running the handler that removes it: take it off the
    // screen now and destroy it once control is back in the event loop.
    if (QQuickItem *page = route->page()) {
        page->setVisible(false);
        page->setParentItem(nullptr);
        page->deleteLater();
    }
    layoutPages();
    // Back to the control that opened the page when it shows again, else
    // the first control of the page now on top.
    QQuickItem *top = currentPage();
    QPointer<QQuickItem> opener = route->m_opener;
    if (top && !focus::restore(opener)) {
        focus::toFirstControl(top);
        // An opener the page kept hidden shows again with the next frame.
        QPointer<QQuickWindow> shownIn = window();
        // Remembers where the focus landed. If it has moved by the next frame, the late restore
        // below gives up rather than pull it away.
        QPointer<QQuickItem> placed = shownIn ? shownIn->activeFocusItem() : nullptr;
        if (opener && shownIn) {
            runAfterFrame(top, [opener, placed, shownIn] {
                if (shownIn && shownIn->activeFocusItem() == placed)
                    focus::restore(opener);
            });
        }
    }
    Q_EMIT depthChanged();
    // Comes last, when list, layout and focus are settled, because a waiter may change the stack
    // again. Deletion is deferred as handlers may still be using the route.
    route->end();
    route->deleteLater();
}

NavigatorRoute *RootNavigator::pushPage(QQmlComponent *component, const QVariantMap &properties, const QString &name)
{
    return push(component, properties, name);
}

bool RootNavigator::popPage(QQuickItem *item)
{
    NavigatorRoute *target = nullptr;
    if (item) {
        for (NavigatorRoute *route : m_routes) {
            QQuickItem *page = route->page();
            // Climbs from the item itself, so passing the page works too. An item on the home page
            // or in the overlay meets no route's page, and the call returns false instead of
            // popping the top one.
            for (QQuickItem *up = item; up; up = up->parentItem()) {
                if (up == page) {
                    target = route;
                    break;
                }
            }
            if (target)
                break;
        }
    } else if (!m_routes.isEmpty()) {
        target = m_routes.last();
    }
    if (!target)
        return false;
    removeRoute(target);
    return true;
}

void RootNavigator::returnHome()
{
    // Sheets and dialogs hang off the window's content item, above every
    // page; closing one completes whatever waits for its answer.
    if (QQuickWindow *shown = window()) {
        // A copy, since closing a popup may change the children during the loop.
        const QObjectList children = shown->contentItem()->children();
        for (QObject *child : children) {
            if (child->inherits("QQuickPopup") && child->property("visible").toBool())
                QMetaObject::invokeMethod(child, "close");
        }
    }
    // The last route is looked up afresh each time because ending one can run code that alters the
    // list.
    while (!m_routes.isEmpty())
        removeRoute(m_routes.last());
}

RootNavigator *RootNavigator::of(QQuickItem *item)
{
    // Starts at the item itself and stops at the nearest navigator, so nested ones resolve to the
    // innermost. Items of a removed page find none, as their page has no parent item.
    for (QQuickItem *up = item; up; up = up->parentItem()) {
        if (auto *navigator = qobject_cast<RootNavigator *>(up))
            return navigator;
    }
    return nullptr;
}

} // namespace velmira

// The page stack of a window and the pages pushed on it.
#pragma once

#ifndef Q_MOC_RUN
#include "core/async_outcome.h"

#include <QCoro/QCoroTask>
#endif
#include <QList>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

class QQmlComponent;

namespace velmira {

class RootNavigator;

// One page pushed on a navigator. It ends when the page is removed (or the
// navigator goes away); whoever pushed it can wait for that.
class NavigatorRoute : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Routes are made by RootNavigator.push.")
    Q_PROPERTY(QString name READ name CONSTANT)
    Q_PROPERTY(QQuickItem *page READ page CONSTANT)

public:
    NavigatorRoute(QString name, QQuickItem *page, QObject *parent = nullptr);
    ~NavigatorRoute() override;

    const QString &name() const { return m_name; }
    QQuickItem *page() const { return m_page.data(); }
    // Still on a navigator.
    bool isActive() const { return !m_ended.isSettled(); }
    // Completes when the route has been removed.
    QCoro::Task<> whenEnded() const;

Q_SIGNALS:
    void ended();

private:
    friend class RootNavigator;
    void end();

    QString m_name;
    QPointer<QQuickItem> m_page;
    // What had the keyboard focus when the page was pushed: it gets it back
    // when the page goes.
    QPointer<QQuickItem> m_opener;
    AsyncOutcome<void> m_ended;
};

// What the application object holds instead of the navigator itself: the
// navigator registers here while it is on screen, so code outside the screen
// tree can ask whether it is mounted and reach it.
class NavigatorKey : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Created by the application object.")
    Q_PROPERTY(bool mounted READ isMounted NOTIFY mountedChanged)

public:
    explicit NavigatorKey(QObject *parent = nullptr) : QObject(parent) {}

    RootNavigator *navigator() const { return m_navigator.data(); }
    bool isMounted() const { return m_navigator != nullptr; }

Q_SIGNALS:
    void mountedChanged();

private:
    friend class RootNavigator;
    void attach(RootNavigator *navigator);
    void detach(RootNavigator *navigator);

    QPointer<RootNavigator> m_navigator;
};

// The window's page stack: the home page at the bottom, pushed pages above
// it. Only the top page is visible; the pages below stay alive. A pushed page
// can be removed wherever it is in the stack. Above every page lies an
// overlay layer for prompts and dialogs that belong to the navigator.
class RootNavigator : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(velmira::NavigatorKey *key READ key WRITE setKey NOTIFY keyChanged)
    Q_PROPERTY(QQmlComponent *initialPage READ initialPage WRITE setInitialPage NOTIFY initialPageChanged)
    Q_PROPERTY(QVariantMap initialProperties READ initialProperties WRITE setInitialProperties NOTIFY
                   initialPageChanged)
    Q_PROPERTY(int depth READ depth NOTIFY depthChanged)
    Q_PROPERTY(QQuickItem *currentPage READ currentPage NOTIFY depthChanged)
    Q_PROPERTY(QQuickItem *overlay READ overlay CONSTANT)

public:
    explicit RootNavigator(QQuickItem *parent = nullptr);
    ~RootNavigator() override;

    NavigatorKey *key() const { return m_key.data(); }
    void setKey(NavigatorKey *key);
    QQmlComponent *initialPage() const { return m_initialPage.data(); }
    void setInitialPage(QQmlComponent *component);
    QVariantMap initialProperties() const { return m_initialProperties; }
    void setInitialProperties(const QVariantMap &properties);

    // Pages on the stack, the home page included.
    int depth() const;
    QQuickItem *currentPage() const;
    QQuickItem *overlay() const { return m_overlay; }
    QStringList routeNames() const;
    const QList<NavigatorRoute *> &routes() const { return m_routes; }

    // Creates a page from `component` in the component's own context and puts
    // it on top. Nullptr when the page could not be created.
    NavigatorRoute *push(QQmlComponent *component, const QVariantMap &properties, const QString &name = {});
    // Removes the route's page, wherever it is in the stack.
    void removeRoute(NavigatorRoute *route);

    // For pages: push a page, or take the page containing `item` off the
    // stack (the home page stays).
    Q_INVOKABLE velmira::NavigatorRoute *pushPage(QQmlComponent *component, const QVariantMap &properties = {},
                                                  const QString &name = {});
    Q_INVOKABLE bool popPage(QQuickItem *item = nullptr);
    // Back to the home page alone: every pushed page is removed (top first)
    // and every popup open in the window (sheets, dialogs) is closed, so
    // nothing of the previous screen stays above the home page.
    Q_INVOKABLE void returnHome();

    // The navigator that shows `item`, or nullptr.
    static RootNavigator *of(QQuickItem *item);

Q_SIGNALS:
    void keyChanged();
    void initialPageChanged();
    void depthChanged();

protected:
    void componentComplete() override;
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;

private:
    QQuickItem *createPage(QQmlComponent *component, const QVariantMap &properties);
    void createHomePage();
    void layoutPages();

    QPointer<NavigatorKey> m_key;
    QPointer<QQmlComponent> m_initialPage;
    QVariantMap m_initialProperties;
    QPointer<QQuickItem> m_home;
    QList<NavigatorRoute *> m_routes;
    QQuickItem *m_overlay;
    bool m_completed = false;
};

// For pages: ZuviNavigation.of(item) is the navigator showing `item`;
// ZuviNavigation.pop(item) takes the page containing `item` off it.
class ZuviNavigation : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    explicit ZuviNavigation(QObject *parent = nullptr) : QObject(parent) {}
    Q_INVOKABLE velmira::RootNavigator *of(QQuickItem *item) const { return RootNavigator::of(item); }
    Q_INVOKABLE bool pop(QQuickItem *item) const
    {
        RootNavigator *navigator = RootNavigator::of(item);
        return navigator && navigator->popPage(item);
    }
};

} // namespace velmira

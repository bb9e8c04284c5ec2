#pragma once

#include "assistant/services/assistant_context_coordinator.h"
#include "state/root_shell_controller.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <array>

namespace velmira {

// One entry of the shell's navigation: label and the icon-font glyphs of
// its plain and its selected (heavier) icon.
struct RootShellDestination {
    AppTab tab;
    QString label;
    QString pageType;
    QChar icon;
    QChar selectedIcon;
};

// The root shell's state: which tab pages exist (each is built on its first
// visit and kept), the registration of the shell's page context with the
// assistant, and the layout rules. RootShellPage.qml draws it.
class RootShellPageState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_NAMED_ELEMENT(RootShellPageState)
    Q_PROPERTY(velmira::RootShellController *shellController READ shellController WRITE setShellController NOTIFY
                   shellControllerChanged)
    // The coordinator of the nearest assistant context scope.
    Q_PROPERTY(velmira::AssistantContextCoordinator *contextCoordinator READ contextCoordinator WRITE
                   setContextCoordinator NOTIFY contextCoordinatorChanged)
    Q_PROPERTY(QVariantList builtPages READ builtPagesVariant NOTIFY changed)
    Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY changed)
    Q_PROPERTY(QVariantList destinations READ destinationsVariant CONSTANT)

public:
    static const std::array<RootShellDestination, kAppTabCount> &destinations();

    explicit RootShellPageState(QObject *parent = nullptr);
    ~RootShellPageState() override;

    RootShellController *shellController() const { return m_shell.data(); }
    void setShellController(RootShellController *shell);
    AssistantContextCoordinator *contextCoordinator() const { return m_registration.coordinator(); }
    void setContextCoordinator(AssistantContextCoordinator *coordinator);

    int selectedIndex() const;
    bool isBuilt(AppTab tab) const { return m_built[size_t(tab)]; }
    // How often each tab's page was built; never more than once.
    int buildCount(AppTab tab) const { return m_buildCounts[size_t(tab)]; }
    QVariantList builtPagesVariant() const;
    QVariantList destinationsVariant() const;

    // What the assistant is told about the selected tab.
    AssistantCurrentPageContext currentPageContext() const;
    qint64 registrationId() const { return m_registration.id(); }

    // Side rail above 699 (also for a width that is not a number), bottom bar
    // at 699 or less.
    Q_INVOKABLE static bool useSideRail(double width);
    Q_INVOKABLE static bool railCanExpand(double width);
    Q_INVOKABLE static bool railExpanded(double width, bool storedFlag);

    void start();
    void classBegin() override {}
    void componentComplete() override { start(); }

Q_SIGNALS:
    void shellControllerChanged();
    void contextCoordinatorChanged();
    void changed();

private:
    void ensureSelectedPage();

    QPointer<RootShellController> m_shell;
    AssistantContextRegistration m_registration;
    std::array<bool, kAppTabCount> m_built{};
    std::array<int, kAppTabCount> m_buildCounts{};
    bool m_started = false;
};

} // namespace velmira

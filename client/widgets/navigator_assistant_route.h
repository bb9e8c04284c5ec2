#pragma once

#include "state/assistant_presentation_controller.h"
#include "widgets/root_navigator.h"

#include <QPointer>

#include <memory>

namespace velmira {

// The assistant's page as a route of the window's navigator.
class NavigatorAssistantRoute final : public AssistantRoute {
public:
    NavigatorAssistantRoute(RootNavigator &navigator, NavigatorRoute &route) : m_navigator(&navigator), m_route(&route) {}

    // The pushed route wrapped for the presentation controller; nullptr when
    // nothing was pushed.
    static std::unique_ptr<AssistantRoute> of(RootNavigator &navigator, NavigatorRoute *route)
    {
        if (!route)
            return nullptr;
        return std::make_unique<NavigatorAssistantRoute>(navigator, *route);
    }

    bool isActive() const override { return m_navigator && m_route && m_route->isActive(); }
    QCoro::Task<> whenEnded() const override
    {
        // A route that is gone has ended.
        if (!m_route)
            return []() -> QCoro::Task<> { co_return; }();
        return m_route->whenEnded();
    }
    void remove() override
    {
        if (m_navigator && m_route)
            m_navigator->removeRoute(m_route);
    }

private:
    QPointer<RootNavigator> m_navigator;
    QPointer<NavigatorRoute> m_route;
};

} // namespace velmira

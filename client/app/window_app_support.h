// What the main window's and a study window's application objects make and start alike.
#pragma once

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include "core/clock.h"
#include "core/preference_store.h"
#include "core/secure_store.h"
#include "models/app_package_info.h"
#include "assistant/services/ai_assistant_service.h"
#include "assistant/services/assistant_context_coordinator.h"
#include "assistant/state/ai_assistant_controller.h"
#include "state/app_session_controller.h"
#include "timetable/state/ta_course_controller.h"

#include <functional>
#include <memory>

namespace velmira {

// What the main window's application object and a study window's make and
// start the same way. `App` is either of them: it hands out preferences(),
// clock() and, each made on first use, session(), taCourses(),
// assistantService() and contextCoordinator().
namespace window_app {

// Hands out the program's preference store, for controllers that take a source.
std::function<QCoro::Task<PreferenceStore *>()> preferencesSource(PreferenceStore *store);

bool systemPrefersDark();

// The controller in `slot`, made by `factory` the first time it is asked for
// (never once the application has closed).
template <typename App, typename T>
T *obtain(App &app, bool closed, std::unique_ptr<T> &slot,
          const std::function<std::unique_ptr<T>(App &)> &factory)
{
    if (!slot && !closed && factory)
        slot = factory(app);
    return slot.get();
}

// The production factories of the controllers every window's application
// has: its own session in `scope`, the TA courses, the assistant's service
// and context, and the assistant over them.
template <typename App, typename Factories>
void addProductionFactories(Factories &f, AppSessionScope scope)
{
    f.session = [scope](App &app) {
        return std::make_unique<AppSessionController>(
            scope, AppSessionController::productionServices(app.preferences(), &AppPackageInfo::current));
    };
    f.taCourses = [](App &app) {
        return std::make_unique<TaCourseController>(*app.session(), app.preferencesSource());
    };
    f.assistantService = [](App &app) {
        return std::make_unique<RemoteAiAssistantService>(std::make_shared<KeychainSecureStore>(), app.preferences(),
                                                          &AppPackageInfo::current);
    };
    f.contextCoordinator = [](App &) { return std::make_unique<AssistantContextCoordinator>(); };
    f.assistant = [](App &app) {
        AssistantContextCoordinator &context = *app.contextCoordinator();
        RemoteAiAssistantService &service = *app.assistantService();
        AppSessionController &session = *app.session();
        TaCourseController &taCourses = *app.taCourses();
        AiAssistantController::Options options;
        options.clock = &app.clock();
        return std::make_unique<AiAssistantController>(context, service, session, taCourses, app.preferences(),
                                                       std::move(options));
    };
}

} // namespace window_app
} // namespace velmira

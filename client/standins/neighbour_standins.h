#pragma once

// Stand-ins for controllers of areas not built yet (the mail radar and the
// avatar's animation runtime). Each keeps the construction, start and
// dispose interface the main window relies on, and holds no data.

// moc cannot parse the coroutine headers; it needs none of their types.
#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include "models/assistant_action.h"
#include "state/mail_assistant_intent_controller.h"

#include "state/mail_radar_background_coordinator.h"

#include <QList>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace velmira {

class AppSessionController;
class RemoteAiAssistantService;



// Stand-in of the avatar's animation runtime: this platform has no player, so
// the start reports false, as a failed start does.
class StudentAvatarRiveRuntime {
public:
    static QCoro::Task<bool> initialize();
};

} // namespace velmira

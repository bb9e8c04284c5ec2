#pragma once

// Stand-ins for controllers of areas not built yet. Each keeps the
// construction, start and dispose interface the main window relies on, and
// holds no data.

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



} // namespace velmira

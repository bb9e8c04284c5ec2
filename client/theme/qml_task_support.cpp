/*
 * Registers QCoro's QML types once per process, even under concurrent calls.
 */
#include "theme/qml_task_support.h"

#include <QCoro/QCoroQml>

#include <mutex>

namespace velmira {

void ensureQmlTaskType()
{
    static std::once_flag once;
    std::call_once(once, [] { QCoro::Qml::registerTypes(); });
}

} // namespace velmira

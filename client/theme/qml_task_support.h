#pragma once

namespace velmira {

// Makes coroutine results usable from QML (QCoro::QmlTask and its .then()).
// Idempotent; every C++ type that hands a QmlTask to QML calls it.
void ensureQmlTaskType();

} // namespace velmira

/*
 * Gives every channel name the same desktop end, whose calls all fail with an exception naming
 * channel and method.
 */
#include "platform/native_channels.h"

namespace velmira {

QCoro::Task<QVariant> UnhandledNativeMethodChannel::invokeMethod(QString method, QVariantMap)
{
    throw NativeChannelMissingHandler(m_name, method);
    // Never reached, but co_return makes this a coroutine, so the exception surfaces when the
    // caller awaits the task.
    co_return QVariant();
}

std::shared_ptr<NativeMethodChannel> nativeMethodChannel(QStringView name)
{
    return std::make_shared<UnhandledNativeMethodChannel>(name.toString());
}

} // namespace velmira

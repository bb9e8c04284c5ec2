#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <memory>
#include <stdexcept>

namespace velmira {

// The names of the method channels whose other end is native code of a
// mobile platform.
inline constexpr QStringView kNativeActionsChannel = u"quorel/native_actions";
inline constexpr QStringView kCredentialStoreChannel = u"quorel/credential_store";
inline constexpr QStringView kLoginInputSourceChannel = u"quorel/login_input_source";

// A call reached a channel that has no handler for it on this platform.
// Callers decide what that means for them: most treat it as "nothing there".
class NativeChannelMissingHandler : public std::runtime_error {
public:
    NativeChannelMissingHandler(const QString &channel, const QString &method)
        : std::runtime_error(QStringLiteral("No handler for method %1 on channel %2").arg(method, channel).toStdString()),
          m_channel(channel), m_method(method)
    {
    }
    const QString &channel() const { return m_channel; }
    const QString &method() const { return m_method; }

private:
    QString m_channel;
    QString m_method;
};

// A named method channel to native code: a call with arguments answers with
// a value (an invalid QVariant for "nothing") or fails.
class NativeMethodChannel {
public:
    virtual ~NativeMethodChannel() = default;
    virtual QString name() const = 0;
    virtual QCoro::Task<QVariant> invokeMethod(QString method, QVariantMap arguments = {}) = 0;
};

// The desktop has no native side for these channels: every call fails with
// NativeChannelMissingHandler, as an unregistered handler would.
class UnhandledNativeMethodChannel final : public NativeMethodChannel {
public:
    explicit UnhandledNativeMethodChannel(QString name) : m_name(std::move(name)) {}
    QString name() const override { return m_name; }
    QCoro::Task<QVariant> invokeMethod(QString method, QVariantMap arguments = {}) override;

private:
    QString m_name;
};

// The platform's channel of that name.
std::shared_ptr<NativeMethodChannel> nativeMethodChannel(QStringView name);

} // namespace velmira

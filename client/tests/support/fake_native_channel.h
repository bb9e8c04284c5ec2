#pragma once

#include "core/platform_error.h"
#include "platform/native_channels.h"

#include <QHash>
#include <QStringList>

#include <optional>

namespace velmira::test {

// A native channel with a scripted answer per method. A method without a
// script answers as a missing handler does, like the desktop's channels.
class FakeNativeChannel final : public NativeMethodChannel {
public:
    struct Answer {
        QVariant value;
        // Fails with PlatformError(code, "injected") instead of answering.
        std::optional<QString> errorCode;
    };

    explicit FakeNativeChannel(QString name = QStringLiteral("fake")) : m_name(std::move(name)) {}

    QString name() const override { return m_name; }
    QCoro::Task<QVariant> invokeMethod(QString method, QVariantMap) override
    {
        m_calls.append(method);
        const auto it = m_answers.constFind(method);
        if (it == m_answers.cend())
            throw NativeChannelMissingHandler(m_name, method);
        if (it->errorCode)
            throw PlatformError(*it->errorCode, QStringLiteral("injected"));
        co_return it->value;
    }

    void answer(const QString &method, QVariant value) { m_answers.insert(method, {std::move(value), {}}); }
    void fail(const QString &method, QString code) { m_answers.insert(method, {{}, std::move(code)}); }
    void unhandle(const QString &method) { m_answers.remove(method); }
    const QStringList &calls() const { return m_calls; }

private:
    QString m_name;
    QHash<QString, Answer> m_answers;
    QStringList m_calls;
};

} // namespace velmira::test

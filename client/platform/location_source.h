// The device position, loaded on the first request.
#pragma once

#include "core/instant.h"

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QString>

#include <memory>
#include <stdexcept>

namespace velmira {

// A failure of the device position, with a ready-to-show message.
class AssistantLocationException : public std::runtime_error {
public:
    explicit AssistantLocationException(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message)
    {
    }
    QString message() const { return m_message; }

private:
    QString m_message;
};

struct DevicePosition {
    double latitude = 0;
    double longitude = 0;
    double accuracyMeters = -1; // negative when the source reports none
    Instant timestamp;
};

enum class LocationPermission { granted, denied, deniedForever };

// The device's position service. This Qt has no permission API: the client
// never asks for the location permission itself, so a source reports
// `granted` and an access refusal surfaces when the position is read.
class LocationSource {
public:
    virtual ~LocationSource() = default;
    virtual bool serviceEnabled() = 0;
    virtual LocationPermission permission() = 0;
    virtual LocationPermission requestPermission() = 0;
    // Throws AssistantLocationException when the system refuses access, any
    // other exception when the position cannot be read.
    virtual QCoro::Task<DevicePosition> readPosition() = 0;
};

class PositionProvider;

// Qt Positioning's default source; without one the service counts as off.
// Qt Positioning comes from the program's position library
// (platform/position_provider.h), loaded on the first request; when it cannot
// be loaded the service still counts as on and reading the position fails,
// so the user hears that the position is unavailable rather than being sent
// to switch on a service that is not the fault.
class QtLocationSource final : public LocationSource {
public:
    // `library`: where Qt Positioning is loaded from; by default the program's own.
    explicit QtLocationSource(QString library = {});
    ~QtLocationSource() override;

    bool serviceEnabled() override;
    LocationPermission permission() override { return LocationPermission::granted; }
    LocationPermission requestPermission() override { return LocationPermission::granted; }
    QCoro::Task<DevicePosition> readPosition() override;

private:
    PositionProvider *provider();

    QString m_library;
    std::unique_ptr<PositionProvider> m_provider;
    bool m_attempted = false;
};

} // namespace velmira

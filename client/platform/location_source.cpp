#include "platform/location_source.h"

#include "core/async_outcome.h"

#include <QGeoPositionInfoSource>

#include <memory>
#include <stdexcept>

namespace velmira {

bool QtLocationSource::serviceEnabled()
{
    const std::unique_ptr<QGeoPositionInfoSource> source(QGeoPositionInfoSource::createDefaultSource(nullptr));
    return source != nullptr;
}

QCoro::Task<DevicePosition> QtLocationSource::readPosition()
{
    std::unique_ptr<QGeoPositionInfoSource> source(QGeoPositionInfoSource::createDefaultSource(nullptr));
    if (!source)
        throw std::runtime_error("no position source");
    AsyncOutcome<DevicePosition> outcome;
    QObject::connect(source.get(), &QGeoPositionInfoSource::positionUpdated, [outcome](const QGeoPositionInfo &info) mutable {
        DevicePosition position;
        position.latitude = info.coordinate().latitude();
        position.longitude = info.coordinate().longitude();
        position.accuracyMeters = info.hasAttribute(QGeoPositionInfo::HorizontalAccuracy)
            ? info.attribute(QGeoPositionInfo::HorizontalAccuracy)
            : -1;
        position.timestamp = Instant::fromDateTime(info.timestamp());
        outcome.setValue(position);
    });
    QObject::connect(source.get(), &QGeoPositionInfoSource::errorOccurred,
                     [outcome](QGeoPositionInfoSource::Error error) mutable {
                         if (error == QGeoPositionInfoSource::AccessError)
                             outcome.setException(std::make_exception_ptr(
                                 AssistantLocationException(QStringLiteral("未获得定位权限，无法查看当前位置。"))));
                         else
                             outcome.setException(std::make_exception_ptr(std::runtime_error("position error")));
                     });
    source->requestUpdate();
    const AsyncOutcome<DevicePosition> wait = outcome;
    co_return co_await wait;
}

} // namespace velmira

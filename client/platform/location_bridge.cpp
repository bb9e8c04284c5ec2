// The position library: the only code that links Qt Positioning. Built as a
// library the location source loads on the first position request.

#include "platform/position_provider.h"

#include <QGeoPositionInfoSource>
#include <QObject>

#include <memory>

namespace velmira {

namespace {

// Keeps no state between calls: hasSource() drops the source it creates, and a request has one of
// its own, so overlapping requests cannot settle each other.
class QtPositionProvider final : public PositionProvider {
public:
    bool hasSource() override
    {
        const std::unique_ptr<QGeoPositionInfoSource> source(QGeoPositionInfoSource::createDefaultSource(nullptr));
        return source != nullptr;
    }

    // Returns false without calling `done` when there is no default source; after true, the answer
    // comes through one of the two signals below.
    bool requestPosition(Done done) override
    {
        QGeoPositionInfoSource *source = QGeoPositionInfoSource::createDefaultSource(nullptr);
        if (!source)
            return false;
        // The source goes once it has answered, never inside its own signal.
        auto finish = std::make_shared<Done>(std::move(done));
        // Both connections hold a copy of this lambda but share one `Done` through the pointer, so
        // whichever signal comes first empties it for the other.
        const auto settle = [source, finish](std::optional<PositionFix> fix, bool accessRefused) {
            if (!*finish)
                return;
            // Emptied before the call, so a second signal raised while the callback runs returns
            // early.
            const Done call = std::exchange(*finish, Done());
            source->disconnect();
            source->deleteLater();
            call(std::move(fix), accessRefused);
        };
        QObject::connect(source, &QGeoPositionInfoSource::positionUpdated, source, [settle](const QGeoPositionInfo &info) {
            PositionFix fix;
            fix.latitude = info.coordinate().latitude();
            fix.longitude = info.coordinate().longitude();
            fix.accuracyMeters = info.hasAttribute(QGeoPositionInfo::HorizontalAccuracy)
                ? info.attribute(QGeoPositionInfo::HorizontalAccuracy)
                : -1;
            fix.timestamp = info.timestamp();
            settle(fix, false);
        });
        QObject::connect(source, &QGeoPositionInfoSource::errorOccurred, source,
                         [settle](QGeoPositionInfoSource::Error error) {
                             // Only a refusal sets the flag: UpdateTimeoutError, for example,
                             // arrives as no fix and false.
                             settle(std::nullopt, error == QGeoPositionInfoSource::AccessError);
                         });
        // Requested after both connections are made, so an answer emitted during this call is
        // still received.
        source->requestUpdate();
        return true;
    }
};

} // namespace

} // namespace velmira

extern "C" Q_DECL_EXPORT velmira::PositionProvider *velmira_position_provider()
{
    // A new object on each call, owned by the caller; QtLocationSource keeps it in a unique_ptr.
    return new velmira::QtPositionProvider();
}

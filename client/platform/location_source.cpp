/*
 * Loads the position library at run time and turns its callback into an awaitable result.
 * provider() resolves the entry point once and keeps the object it returns; serviceEnabled() and
 * readPosition() both go through it, so whichever is called first pays for the load. A reading
 * then ends as a position, as a refusal with a message for the user, or as a plain runtime_error.
 */
#include "platform/location_source.h"

#include "core/async_outcome.h"
#include "core/loadable_library.h"
#include "core/logging.h"
#include "platform/position_provider.h"

#include <QtDebug>

#include <stdexcept>

namespace velmira {

namespace {

constexpr char kLibraryName[] = "velmira_location_bridge";
constexpr char kEntryName[] = "velmira_position_provider";

} // namespace

QtLocationSource::QtLocationSource(QString library)
    : m_library(library.isEmpty() ? QString::fromLatin1(kLibraryName) : std::move(library))
{
}

// Defined here because the header only forward-declares PositionProvider, and the unique_ptr needs
// the complete type to delete it.
QtLocationSource::~QtLocationSource() = default;

PositionProvider *QtLocationSource::provider()
{
    if (m_attempted)
        return m_provider.get();
    // Set before the load, so a failure is remembered too: later calls return nullptr without
    // trying or logging again.
    m_attempted = true;
    QString failure;
    const auto entry = reinterpret_cast<VelmiraPositionProviderEntry>(
        resolveLoadableLibraryEntry(m_library, kEntryName, &failure));
    if (!entry) {
        qCWarning(lcPlatform).noquote() << "location: cannot load the position service:" << failure;
        return nullptr;
    }
    m_provider.reset(entry());
    return m_provider.get();
}

bool QtLocationSource::serviceEnabled()
{
    PositionProvider *positions = provider();
    return !positions || positions->hasSource();
}

QCoro::Task<DevicePosition> QtLocationSource::readPosition()
{
    PositionProvider *positions = provider();
    if (!positions)
        throw std::runtime_error("no position library");
    AsyncOutcome<DevicePosition> outcome;
    const bool requested = positions->requestPosition(
        [outcome](std::optional<PositionFix> fix, bool accessRefused) mutable {
            if (fix) {
                outcome.setValue(DevicePosition{fix->latitude, fix->longitude, fix->accuracyMeters,
                                                Instant::fromDateTime(fix->timestamp)});
            } else if (accessRefused) {
                outcome.setException(std::make_exception_ptr(
                    AssistantLocationException(QStringLiteral("未获得定位权限，无法查看当前位置。"))));
            } else {
                outcome.setException(std::make_exception_ptr(std::runtime_error("position error")));
            }
        });
    // After false the callback does not run, so awaiting the outcome would never finish.
    if (!requested)
        throw std::runtime_error("no position source");
    const AsyncOutcome<DevicePosition> wait = outcome;
    co_return co_await wait;
}

} // namespace velmira

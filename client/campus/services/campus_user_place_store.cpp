/*
 * Keeps each owner's places as one JSON array in the preference store. A save turns the list into
 * text at once and queues only the write, while a load waits for the queue to empty before it
 * reads, filters and sorts.
 */
#include "campus/services/campus_user_place_store.h"

#include "core/format_error.h"
#include "core/owner_key.h"
#include "core/preference_store.h"

#include <algorithm>
#include <stdexcept>

namespace velmira {

QString SharedPreferencesCampusUserPlaceStore::keyFor(const QString &owner)
{
    // Trimming comes first, so an owner with and without surrounding blanks shares one entry; 320
    // characters pass and 321 fail. Changing the prefix or the hashed text would leave places
    // already stored out of reach.
    const QString trimmed = owner.trimmed();
    if (trimmed.isEmpty() || trimmed.size() > 320)
        throw std::invalid_argument("owner: Invalid campus place owner");
    return QStringLiteral("zuvi.campus_user_places.v1.") + ownerKeyHash(trimmed);
}

QCoro::Task<QList<CampusUserPlace>> SharedPreferencesCampusUserPlaceStore::load(QString owner)
{
    const QString key = keyFor(owner);
    co_await m_writes.whenIdle();
    const QString text = m_preferences.getString(key).value_or(QString());
    QList<CampusUserPlace> places;
    if (text.isEmpty())
        co_return places;
    const std::optional<JsonValue> document = JsonValue::parse(QStringView(text));
    if (!document || !document->isArray())
        co_return places;
    for (const JsonValue &element : document->elements()) {
        // Only places that were read count towards the cap, so 52 elements with two damaged ones
        // still give 50. The cap follows the stored order, as sorting comes later.
        if (places.size() >= kMaxPlaces)
            break;
        if (!element.isObject())
            continue;
        try {
            places.append(CampusUserPlace::fromJson(element));
        } catch (const FormatError &) {
            // A damaged place is skipped, the others stay.
        }
    }
    // The stable sort keeps places with equal update times in their stored order.
    std::stable_sort(places.begin(), places.end(),
                     [](const CampusUserPlace &a, const CampusUserPlace &b) { return a.updatedAt > b.updatedAt; });
    co_return places;
}

QCoro::Task<> SharedPreferencesCampusUserPlaceStore::save(QString owner, QList<CampusUserPlace> places)
{
    if (places.size() > kMaxPlaces)
        throw std::invalid_argument("places: Too many places");
    const QString key = keyFor(owner);
    QList<JsonValue> elements;
    for (const CampusUserPlace &place : places)
        elements.append(place.toJson());
    const QString text = JsonValue::array(elements).toJsonText();
    // The write carries its own key and text, so later changes to the caller's list don't affect
    // it. It also captures this, so the store has to outlive its queued writes.
    auto write = [this, key, text]() -> QCoro::Task<> {
        if (!m_preferences.setString(key, text))
            throw std::runtime_error("Unable to persist campus places");
        co_return;
    };
    co_await m_writes.run(std::move(write));
}

} // namespace velmira

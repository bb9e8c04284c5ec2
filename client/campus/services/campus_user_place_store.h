#pragma once

#include "core/serial_chain.h"
#include "campus/models/campus_place.h"

#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

namespace velmira {

class PreferenceStore;

// The student's own places per owner.
class CampusUserPlaceStore {
public:
    static constexpr int kMaxPlaces = 50;

    virtual ~CampusUserPlaceStore() = default;
    // Newest update first; damaged text or places read as absent.
    virtual QCoro::Task<QList<CampusUserPlace>> load(QString owner) = 0;
    // Stores the list in the given order; fails when it was not stored.
    virtual QCoro::Task<> save(QString owner, QList<CampusUserPlace> places) = 0;
};

// The places in the preference store under "zuvi.campus_user_places.v1."
// and the owner's hash. Writes run one after another; a load waits for the
// writes started before it.
class SharedPreferencesCampusUserPlaceStore final : public CampusUserPlaceStore {
public:
    explicit SharedPreferencesCampusUserPlaceStore(PreferenceStore &preferences) : m_preferences(preferences) {}

    // std::invalid_argument "Invalid campus place owner" for an owner that is
    // blank or longer than 320 characters.
    static QString keyFor(const QString &owner);

    QCoro::Task<QList<CampusUserPlace>> load(QString owner) override;
    QCoro::Task<> save(QString owner, QList<CampusUserPlace> places) override;

private:
    PreferenceStore &m_preferences;
    SerialChain m_writes;
};

} // namespace velmira

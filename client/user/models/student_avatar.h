#pragma once

#include "core/json_value.h"

#include <QList>
#include <QString>
#include <QStringView>
#include <QtGlobal>

#include <cstddef>
#include <optional>

namespace velmira {

// The nine options of the student's avatar. Declaration order is the
// editor's order; each value's name is what the stored JSON and the
// animation binding carry.
enum class StudentAvatarBody { Classic, Relaxed, Athletic };
enum class StudentAvatarSkinTone { Porcelain, Light, Warm, Tan, Deep };
enum class StudentAvatarHairStyle { Crop, Wave, Shag, Bob, Bun };
enum class StudentAvatarHairColor { Ink, Espresso, Chestnut, Ash, BlueBlack };
enum class StudentAvatarTop { CampusHoodie, VarsityJacket, SmartShirt, WinterCoat };
enum class StudentAvatarBottom { GreyJoggers, BlackCargo, BlueDenim };
enum class StudentAvatarShoes { Runners, HighTops, Sneakers };
enum class StudentAvatarAccessory { None, Crossbody, Headphones, Backpack, Scarf };
enum class StudentAvatarMood { Calm, Happy, Focused, Thinking };

// One entry of an option catalogue: the value name, the editor's label and,
// for the options that have one, the ARGB colour (0 when there is none).
struct StudentAvatarOption {
    QString name;
    QString label;
    quint32 color = 0;
};

// The nine catalogues in declaration order, the index being the enum value.
enum class StudentAvatarField { Body, SkinTone, HairStyle, HairColor, Top, Bottom, Shoes, Accessory, Mood };
constexpr int kStudentAvatarFieldCount = 9;
const QList<StudentAvatarOption> &studentAvatarOptions(StudentAvatarField field);
// The JSON key ("skin_tone") and the editor's section title ("肤色").
QString studentAvatarFieldKey(StudentAvatarField field);
QString studentAvatarFieldTitle(StudentAvatarField field);
// The binding's property name ("skinTone").
QString studentAvatarFieldProperty(StudentAvatarField field);

// The student's avatar; a plain value.
struct StudentAvatarProfile {
    int schemaVersion = 1;
    StudentAvatarBody body = StudentAvatarBody::Classic;
    StudentAvatarSkinTone skinTone = StudentAvatarSkinTone::Light;
    StudentAvatarHairStyle hairStyle = StudentAvatarHairStyle::Wave;
    StudentAvatarHairColor hairColor = StudentAvatarHairColor::Ink;
    StudentAvatarTop top = StudentAvatarTop::CampusHoodie;
    StudentAvatarBottom bottom = StudentAvatarBottom::BlackCargo;
    StudentAvatarShoes shoes = StudentAvatarShoes::Runners;
    StudentAvatarAccessory accessory = StudentAvatarAccessory::Crossbody;
    StudentAvatarMood mood = StudentAvatarMood::Calm;

    static StudentAvatarProfile defaults() { return {}; }

    // Raises FormatError ("Unsupported student avatar schema", "Missing
    // student avatar field: skin_tone", …); unknown members are ignored.
    static StudentAvatarProfile fromJson(const JsonValue &object);
    // Members in the stored order.
    QString toJsonText() const;

    // The option index of one field, and a copy with one field replaced
    // (an index outside the catalogue is a programming error).
    int option(StudentAvatarField field) const;
    StudentAvatarProfile withOption(StudentAvatarField field, int index) const;
    QString optionName(StudentAvatarField field) const;

    friend bool operator==(const StudentAvatarProfile &, const StudentAvatarProfile &) = default;
};

size_t qHash(const StudentAvatarProfile &profile, size_t seed = 0);

} // namespace velmira

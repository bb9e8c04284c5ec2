/*
 * Maps a student avatar between enum members, option indexes, catalogue names and JSON. The field
 * enum indexes two parallel tables, one with keys and titles and one with the options, and an
 * option's position in its list is its enum value. fromJson looks each stored name up in the
 * catalogue and passes the index to withOption; toJsonText goes back through option and
 * optionName. Because indexes are cast straight to enums, the tables and the enum declarations in
 * the header must keep the same order.
 */
#include "user/models/student_avatar.h"

#include "core/format_error.h"
#include "core/json_writer.h"

#include <QHashFunctions>

#include <array>
#include <stdexcept>

namespace velmira {

namespace {

struct FieldInfo {
    const char16_t *key;
    const char16_t *property;
    const char16_t *title;
};

// Rows are picked by size_t(field), so they must follow StudentAvatarField. The first two columns
// differ only where a name has two words, as in skin_tone and skinTone.
constexpr std::array<FieldInfo, kStudentAvatarFieldCount> kFields{{
    {u"body", u"body", u"体态"},
    {u"skin_tone", u"skinTone", u"肤色"},
    {u"hair_style", u"hairStyle", u"发型"},
    {u"hair_color", u"hairColor", u"发色"},
    {u"top", u"top", u"上装"},
    {u"bottom", u"bottom", u"下装"},
    {u"shoes", u"shoes", u"鞋"},
    {u"accessory", u"accessory", u"配饰"},
    {u"mood", u"mood", u"状态"},
}};

// Within each list the position is the enum value: "chestnut" stands at index 2 and
// StudentAvatarHairColor::Chestnut is 2. Moving an option here without moving its enumerator would
// make a stored name load as another value.
const std::array<QList<StudentAvatarOption>, kStudentAvatarFieldCount> &catalogues()
{
    static const std::array<QList<StudentAvatarOption>, kStudentAvatarFieldCount> all{{
        {{u"classic"_qs, u"自然"_qs}, {u"relaxed"_qs, u"松弛"_qs}, {u"athletic"_qs, u"活力"_qs}},
        {{u"porcelain"_qs, u"瓷白"_qs, 0xFFFFE3D5}, {u"light"_qs, u"浅色"_qs, 0xFFF2C8B0},
         {u"warm"_qs, u"暖色"_qs, 0xFFDDA47E}, {u"tan"_qs, u"小麦"_qs, 0xFFB97855},
         {u"deep"_qs, u"深色"_qs, 0xFF74462F}},
        {{u"crop"_qs, u"短发"_qs}, {u"wave"_qs, u"微卷"_qs}, {u"shag"_qs, u"层次"_qs}, {u"bob"_qs, u"齐肩"_qs},
         {u"bun"_qs, u"束发"_qs}},
        {{u"ink"_qs, u"墨黑"_qs, 0xFF111820}, {u"espresso"_qs, u"深棕"_qs, 0xFF30221E},
         {u"chestnut"_qs, u"栗色"_qs, 0xFF6C3E2C}, {u"ash"_qs, u"灰棕"_qs, 0xFF736F72},
         {u"blueBlack"_qs, u"蓝黑"_qs, 0xFF172B46}},
        {{u"campusHoodie"_qs, u"校园卫衣"_qs, 0xFF112F59}, {u"varsityJacket"_qs, u"棒球夹克"_qs, 0xFF1E4D7B},
         {u"smartShirt"_qs, u"通勤衬衫"_qs, 0xFF8DB4D5}, {u"winterCoat"_qs, u"冬季外套"_qs, 0xFF182B3C}},
        {{u"greyJoggers"_qs, u"灰色束脚裤"_qs, 0xFF8B9199}, {u"blackCargo"_qs, u"黑色工装裤"_qs, 0xFF1B232D},
         {u"blueDenim"_qs, u"蓝色牛仔裤"_qs, 0xFF587B9C}},
        {{u"runners"_qs, u"运动鞋"_qs, 0xFFF1F4F7}, {u"highTops"_qs, u"高帮鞋"_qs, 0xFF152D4A},
         {u"sneakers"_qs, u"休闲鞋"_qs, 0xFFD8DADD}},
        {{u"none"_qs, u"无"_qs}, {u"crossbody"_qs, u"斜挎包"_qs}, {u"headphones"_qs, u"耳机"_qs},
         {u"backpack"_qs, u"双肩包"_qs}, {u"scarf"_qs, u"围巾"_qs}},
        {{u"calm"_qs, u"待机"_qs}, {u"happy"_qs, u"开心"_qs}, {u"focused"_qs, u"专注"_qs},
         {u"thinking"_qs, u"思考"_qs}},
    }};
    return all;
}

// This order decides the member order in toJsonText and, when several fields are bad, which one
// fromJson reports first.
constexpr std::array<StudentAvatarField, kStudentAvatarFieldCount> kAllFields{
    StudentAvatarField::Body,   StudentAvatarField::SkinTone, StudentAvatarField::HairStyle,
    StudentAvatarField::HairColor, StudentAvatarField::Top,  StudentAvatarField::Bottom,
    StudentAvatarField::Shoes,  StudentAvatarField::Accessory, StudentAvatarField::Mood,
};

// Guards the cast, since static_cast would accept an index that has no enumerator. The limit is
// the catalogue's size: Mood has four options, so 3 becomes Thinking while 4 and -1 throw
// std::out_of_range.
template <typename E>
E checkedEnum(int index, StudentAvatarField field)
{
    if (index < 0 || index >= studentAvatarOptions(field).size())
        throw std::out_of_range("avatar option index out of range");
    return static_cast<E>(index);
}

} // namespace

const QList<StudentAvatarOption> &studentAvatarOptions(StudentAvatarField field)
{
    return catalogues()[size_t(field)];
}

QString studentAvatarFieldKey(StudentAvatarField field)
{
    return QString::fromUtf16(kFields[size_t(field)].key);
}

QString studentAvatarFieldTitle(StudentAvatarField field)
{
    return QString::fromUtf16(kFields[size_t(field)].title);
}

QString studentAvatarFieldProperty(StudentAvatarField field)
{
    return QString::fromUtf16(kFields[size_t(field)].property);
}

int StudentAvatarProfile::option(StudentAvatarField field) const
{
    switch (field) {
    case StudentAvatarField::Body: return int(body);
    case StudentAvatarField::SkinTone: return int(skinTone);
    case StudentAvatarField::HairStyle: return int(hairStyle);
    case StudentAvatarField::HairColor: return int(hairColor);
    case StudentAvatarField::Top: return int(top);
    case StudentAvatarField::Bottom: return int(bottom);
    case StudentAvatarField::Shoes: return int(shoes);
    case StudentAvatarField::Accessory: return int(accessory);
    case StudentAvatarField::Mood: return int(mood);
    }
    // Reached only by a value cast from outside the enum, as the switch covers all nine fields.
    return 0;
}

StudentAvatarProfile StudentAvatarProfile::withOption(StudentAvatarField field, int index) const
{
    StudentAvatarProfile copy = *this;
    // The copy is marked as schema 1 whatever this profile held, which counts in equality and in
    // qHash.
    copy.schemaVersion = 1;
    switch (field) {
    case StudentAvatarField::Body: copy.body = checkedEnum<StudentAvatarBody>(index, field); break;
    case StudentAvatarField::SkinTone: copy.skinTone = checkedEnum<StudentAvatarSkinTone>(index, field); break;
    case StudentAvatarField::HairStyle: copy.hairStyle = checkedEnum<StudentAvatarHairStyle>(index, field); break;
    case StudentAvatarField::HairColor: copy.hairColor = checkedEnum<StudentAvatarHairColor>(index, field); break;
    case StudentAvatarField::Top: copy.top = checkedEnum<StudentAvatarTop>(index, field); break;
    case StudentAvatarField::Bottom: copy.bottom = checkedEnum<StudentAvatarBottom>(index, field); break;
    case StudentAvatarField::Shoes: copy.shoes = checkedEnum<StudentAvatarShoes>(index, field); break;
    case StudentAvatarField::Accessory: copy.accessory = checkedEnum<StudentAvatarAccessory>(index, field); break;
    case StudentAvatarField::Mood: copy.mood = checkedEnum<StudentAvatarMood>(index, field); break;
    }
    return copy;
}

QString StudentAvatarProfile::optionName(StudentAvatarField field) const
{
    // Relies on the member holding a value inside its catalogue; QList::at does not handle an
    // index beyond the end.
    return studentAvatarOptions(field).at(option(field)).name;
}

StudentAvatarProfile StudentAvatarProfile::fromJson(const JsonValue &object)
{
    // A fractional 1.0 or the text "1" is a different schema, not this one.
    const JsonValue &schema = object.value(u"schema_version");
    if (schema.toInteger() != std::optional<qint64>(1))
        throw FormatError(u"Unsupported student avatar schema"_qs);
    // The defaults don't survive into a parsed profile: the loop either replaces all nine fields
    // or throws.
    StudentAvatarProfile profile;
    for (const StudentAvatarField field : kAllFields) {
        const QString key = studentAvatarFieldKey(field);
        const JsonValue &member = object.value(key);
        if (member.isUndefined())
            throw FormatError(u"Missing student avatar field: "_qs + key);
        // A null, a number or an empty text is reported as invalid, apart from an absent member,
        // which was reported as missing above.
        if (!member.isString() || member.toString().isEmpty())
            throw FormatError(u"Invalid student avatar field: "_qs + key);
        const QList<StudentAvatarOption> &options = studentAvatarOptions(field);
        int found = -1;
        // Names are compared exactly, case included, so "Ash" is refused. For hair_color, "ash"
        // gives found = 3, which withOption turns into StudentAvatarHairColor::Ash.
        for (int i = 0; i < options.size(); ++i) {
            if (options.at(i).name == member.toString()) {
                found = i;
                break;
            }
        }
        if (found < 0)
            throw FormatError(u"Invalid student avatar option: "_qs + key);
        profile = profile.withOption(field, found);
    }
    return profile;
}

QString StudentAvatarProfile::toJsonText() const
{
    JsonWriter writer;
    // Writes the literal 1, the one schema that fromJson accepts, rather than the schemaVersion
    // member.
    writer.beginObject().member(u"schema_version", 1);
    for (const StudentAvatarField field : kAllFields)
        writer.member(studentAvatarFieldKey(field), optionName(field));
    writer.endObject();
    return writer.toString();
}

// Mixes in the same ten members that the defaulted operator== compares, so equal profiles get
// equal hashes. It must not take in anything that equality ignores.
size_t qHash(const StudentAvatarProfile &profile, size_t seed)
{
    QtPrivate::QHashCombine combine;
    seed = combine(seed, profile.schemaVersion);
    for (const StudentAvatarField field : kAllFields)
        seed = combine(seed, profile.option(field));
    return seed;
}

} // namespace velmira

/*
 * Gives each course a colour by reducing it to a seed string, hashing the seed to one of twelve
 * slots and turning the slot into a hue offset from the brand colour. build gathers the seeds, and
 * buildFromSeeds settles clashes by moving on to the next free slot. Seeds are placed in sorted
 * order, so the result depends on the set of courses and not on their order in the lists. Adding
 * or removing a course can still move others that compete for its slot.
 */
#include "theme/course_color_palette.h"

#include "timetable/models/ta_course_entry.h"
#include "timetable/models/timetable_data.h"
#include "theme/hsl_color.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace velmira {

namespace {

// Degrees added to the brand hue. The last three fall between earlier ones: 46 lies between 32 and
// 72.
constexpr std::array<double, CourseColorPalette::kSlotCount> kHueOffsets{0,   32,  72,  118, 164, 206,
                                                                        248, 286, 318, 46,  142, 228};

QStringList sortedUnique(QStringList seeds)
{
    // QString's operator< compares UTF-16 code units, the order the colours
    // are handed out in.
    std::sort(seeds.begin(), seeds.end());
    // std::unique drops only neighbouring duplicates, so the sort must come first. A repeated seed
    // would otherwise take a second slot.
    seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());
    return seeds;
}

} // namespace

QString CourseColorPalette::courseSeed(const TimetableCourse &course)
{
    return course.code.isEmpty() ? course.name : course.code;
}

QString CourseColorPalette::taCourseSeed(const TaCourseEntry &entry)
{
    // The prefix keeps a TA entry whose id equals a course code under a key of its own.
    return QStringLiteral("ta:") + entry.id;
}

quint32 CourseColorPalette::seedHash(QStringView seed)
{
    quint32 h = 0;
    for (const QChar unit : seed) {
        h += unit.unicode();
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    h &= 0x3FFFFFFFu;
    // An empty seed ends here with 0, becomes 1 and so starts at slot 1.
    return h == 0 ? 1 : h;
}

QRgb CourseColorPalette::slotColor(int slot, int variant, const ZuviThemeExtension &tokens)
{
    // The remainder of a negative number is negative in C++, so slot -1 becomes -1, then 11.
    const int s = ((slot % kSlotCount) + kSlotCount) % kSlotCount;
    const double baseHue = HslColor::fromRgb(tokens.brand).hue;
    const bool dark = isDarkColor(tokens.canvas);

    HslColor hsl;
    hsl.hue = std::fmod(baseHue + kHueOffsets[s], 360.0);
    // Higher variants are paler and lighter until the clamps hold; from variant 6 on, a slot's
    // colour stops changing.
    hsl.saturation = std::clamp(0.64 - 0.035 * variant, 0.46, 0.70);
    const double lightness = (dark ? 0.66 : 0.38) + (s % 2 == 1 ? 0.04 : 0.0) + 0.025 * variant;
    hsl.lightness = dark ? std::clamp(lightness, 0.56, 0.78) : std::clamp(lightness, 0.30, 0.48);
    return hsl.toRgb();
}

QRgb CourseColorPalette::fallback(QStringView seed, const ZuviThemeExtension &tokens)
{
    return slotColor(startSlot(seed), 0, tokens);
}

CourseColorPalette::Palette CourseColorPalette::buildFromSeeds(const QStringList &timetableSeeds,
                                                               const QStringList &taSeeds,
                                                               const ZuviThemeExtension &tokens)
{
    Palette palette;
    std::array<bool, kSlotCount> used{};
    int overflow = 0;
    const auto place = [&](const QString &seed) {
        const int start = startSlot(seed);
        int slot = start;
        int attempts = 0;
        while (used[slot] && attempts < kSlotCount) {
            slot = (slot + 1) % kSlotCount;
            ++attempts;
        }
        // With all slots taken, the thirteenth seed returns to its start slot as variant 1, the
        // fourteenth as variant 2.
        if (attempts == kSlotCount) {
            ++overflow;
            palette.insert(seed, slotColor(start, overflow, tokens));
            return;
        }
        used[slot] = true;
        palette.insert(seed, slotColor(slot, 0, tokens));
    };
    for (const QString &seed : sortedUnique(timetableSeeds))
        place(seed);
    for (const QString &seed : sortedUnique(taSeeds))
        place(seed);
    return palette;
}

CourseColorPalette::Palette CourseColorPalette::build(const TimetableData &timetable,
                                                      const QList<TaCourseEntry> &taCourses,
                                                      const ZuviThemeExtension &tokens)
{
    QStringList courseSeeds;
    courseSeeds.reserve(timetable.courses.size());
    for (const TimetableCourse &course : timetable.courses)
        courseSeeds << courseSeed(course);
    QStringList taSeeds;
    taSeeds.reserve(taCourses.size());
    for (const TaCourseEntry &entry : taCourses)
        taSeeds << taCourseSeed(entry);
    return buildFromSeeds(courseSeeds, taSeeds, tokens);
}

QRgb CourseColorPalette::colorForCourse(const TimetableCourse &course, const TimetableData &timetable,
                                        const ZuviThemeExtension &tokens)
{
    const QString seed = courseSeed(course);
    // TA courses can be left out because they are placed last and could not change this colour.
    const Palette palette = build(timetable, {}, tokens);
    const auto it = palette.constFind(seed);
    return it != palette.cend() ? *it : fallback(seed, tokens);
}

} // namespace velmira

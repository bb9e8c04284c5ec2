#pragma once

#include "theme/app_theme.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

namespace velmira {

struct TaCourseEntry;
struct TimetableCourse;
struct TimetableData;

// Colours of the user's courses, derived from the brand colour of a token set
// so they follow the theme, and stable between runs and between screens.
// Everything is static and pure.
class CourseColorPalette {
public:
    // Seed text to colour.
    using Palette = QHash<QString, QRgb>;

    static constexpr int kSlotCount = 12;

    static QString courseSeed(const TimetableCourse &course);
    static QString taCourseSeed(const TaCourseEntry &entry);

    // 30-bit one-at-a-time hash over the seed's UTF-16 code units; never 0.
    static quint32 seedHash(QStringView seed);
    static int startSlot(QStringView seed) { return static_cast<int>(seedHash(seed) % kSlotCount); }
    static QRgb slotColor(int slot, int variant, const ZuviThemeExtension &tokens);
    static QRgb fallback(QStringView seed, const ZuviThemeExtension &tokens);

    // Timetable seeds take their slots first, so TA courses never move a
    // timetable course's colour.
    static Palette buildFromSeeds(const QStringList &timetableSeeds, const QStringList &taSeeds,
                                  const ZuviThemeExtension &tokens);
    static Palette build(const TimetableData &timetable, const QList<TaCourseEntry> &taCourses,
                         const ZuviThemeExtension &tokens);
    static QRgb colorForCourse(const TimetableCourse &course, const TimetableData &timetable,
                               const ZuviThemeExtension &tokens);
};

} // namespace velmira

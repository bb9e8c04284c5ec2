/*
 * Maps the role names used by the interface to characters of an icon font, and sets up the icon
 * and text fonts for the whole application. Font setup has two halves: readFonts loads files and
 * picks family names, and install then applies the result to the application font. The first half
 * can run ahead on a worker thread through prepareInBackground, in which case install waits for
 * it. Both halves share one static state, and the family getters call install first, so callers
 * need no explicit setup beyond an existing QGuiApplication.
 */
#include "core/logging.h"
#include "theme/zuvi_icons.h"

#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QTextLayout>

#include <future>

namespace velmira {

namespace {

// Shared by the installing thread and the worker. Between the start of the worker and the get() in
// install, the two family names belong to the worker and must not be read or written elsewhere.
struct FontState {
    // Set by the first install that finds a GUI application and never reset. It also keeps
    // prepareInBackground from starting a late reading.
    bool installed = false;
    // The reading of the fonts, when started ahead of install().
    std::future<void> prepared;
    // Empty after readFonts means that none of the preferred families exists; install then fills
    // in the application's default family.
    QString textFamily;
    // The name the font file itself reports, which is what a text item must ask for to get these
    // glyphs.
    QString iconFamily;
};

// Created on first use, so the state does not depend on the order in which static objects of
// different files are initialised.
FontState &fontState()
{
    static FontState state;
    return state;
}

// A path in Qt's resource system, so the icon font does not have to be installed on the machine.
const QString kIconFontResource = QStringLiteral(":/velmira/fonts/MaterialIcons-Regular.ttf");
// Asked for when the resource fails to load or reports no family; icons then appear only if the
// system has a font of that name.
const QString kIconFamilyFallback = QStringLiteral("Material Icons");

// Preferred first. The Noto files are where Debian installs them; elsewhere the
// family is found among the system's fonts or a platform family takes over.
const QStringList kTextFamilies{
    QStringLiteral("Noto Sans CJK SC"),
    QStringLiteral("Microsoft YaHei UI"),
    QStringLiteral("Microsoft YaHei"),
};
// Regular and bold are separate files, and both are loaded so that bold text gets a real bold face
// instead of a synthesised one.
const QStringList kTextFontFiles{
    QStringLiteral("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"),
    QStringLiteral("/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc"),
};

} // namespace

// Creating the object is enough to have the fonts installed. Without a GUI application this does
// nothing, and a later call tries again.
ZuviIcons::ZuviIcons(QObject *parent) : QObject(parent)
{
    ZuviFonts::install();
}

// Each entry holds the role, the glyph's name in the icon font and its code point. Role and glyph
// name are separate vocabularies that overlap: the role "language" draws the glyph "translate",
// while the glyph "language" belongs to the role "quorel_site_pages". Look up by role only. A new
// role must be unique, because find stops at the first match, and its code point must exist in the
// bundled font.
const QList<ZuviIconGlyph> &ZuviIcons::table()
{
    // Built once on the first call and shared afterwards, so the returned reference stays valid
    // between calls.
    static const QList<ZuviIconGlyph> glyphs{
        // Status kinds and toast kinds.
        {QStringLiteral("success"), QStringLiteral("check_circle"), 0xE86C},
        {QStringLiteral("warning"), QStringLiteral("warning"), 0xE002},
        {QStringLiteral("danger"), QStringLiteral("error"), 0xE000},
        {QStringLiteral("info"), QStringLiteral("info"), 0xE88E},
        {QStringLiteral("neutral"), QStringLiteral("info_outline"), 0xE88F},
        // State panels.
        {QStringLiteral("empty"), QStringLiteral("inbox"), 0xE156},
        // Closing toasts, modals and panels.
        {QStringLiteral("close"), QStringLiteral("close"), 0xE5CD},
        // Update prompt and app lock.
        {QStringLiteral("app_update"), QStringLiteral("system_update"), 0xE62A},
        {QStringLiteral("arrow_forward"), QStringLiteral("arrow_forward"), 0xE5C8},
        {QStringLiteral("download"), QStringLiteral("file_download"), 0xE2C4},
        {QStringLiteral("refresh"), QStringLiteral("refresh"), 0xE5D5},
        {QStringLiteral("lock"), QStringLiteral("lock"), 0xE897},
        {QStringLiteral("face_unlock"), QStringLiteral("face"), 0xE87C},
        {QStringLiteral("fingerprint"), QStringLiteral("fingerprint"), 0xE90D},
        // Pickers and list editors.
        {QStringLiteral("previous"), QStringLiteral("chevron_left"), 0xE5CB},
        {QStringLiteral("next"), QStringLiteral("chevron_right"), 0xE5CC},
        {QStringLiteral("add"), QStringLiteral("add"), 0xE145},
        {QStringLiteral("more"), QStringLiteral("more_vert"), 0xE5D4},
        {QStringLiteral("edit"), QStringLiteral("edit"), 0xE3C9},
        {QStringLiteral("delete"), QStringLiteral("delete"), 0xE872},
        {QStringLiteral("clock"), QStringLiteral("schedule"), 0xE8B5},
        {QStringLiteral("place"), QStringLiteral("place"), 0xE55F},
        {QStringLiteral("repeat"), QStringLiteral("repeat"), 0xE040},
        {QStringLiteral("event"), QStringLiteral("event"), 0xE878},
        // The schedule tab.
        {QStringLiteral("schedule_grid"), QStringLiteral("view_week"), 0xE8F3},
        {QStringLiteral("schedule_list"), QStringLiteral("view_agenda"), 0xE8E9},
        {QStringLiteral("locate"), QStringLiteral("my_location"), 0xE55C},
        {QStringLiteral("deadline"), QStringLiteral("alarm"), 0xE855},
        {QStringLiteral("holiday"), QStringLiteral("beach_access"), 0xEB3E},
        {QStringLiteral("today"), QStringLiteral("today"), 0xE8DF},
        {QStringLiteral("day"), QStringLiteral("date_range"), 0xE916},
        {QStringLiteral("teacher"), QStringLiteral("person"), 0xE7FD},
        {QStringLiteral("exam"), QStringLiteral("event_note"), 0xE616},
        {QStringLiteral("ta_course"), QStringLiteral("supervisor_account"), 0xE8D3},
        {QStringLiteral("now"), QStringLiteral("access_time"), 0xE192},
        // The home tab.
        {QStringLiteral("home_class"), QStringLiteral("local_library"), 0xE54B},
        {QStringLiteral("home_class_live"), QStringLiteral("play_circle_filled"), 0xE038},
        {QStringLiteral("home_overdue"), QStringLiteral("assignment_late"), 0xE85F},
        {QStringLiteral("home_tile_arrow"), QStringLiteral("call_made"), 0xE0B2},
        {QStringLiteral("home_directory"), QStringLiteral("contacts"), 0xE0BA},
        {QStringLiteral("home_portal"), QStringLiteral("dashboard"), 0xE871},
        {QStringLiteral("home_navigation"), QStringLiteral("explore"), 0xE87A},
        {QStringLiteral("home_mis"), QStringLiteral("assessment"), 0xE85C},
        {QStringLiteral("home_calendar"), QStringLiteral("calendar_today"), 0xE935},
        {QStringLiteral("home_leave"), QStringLiteral("assignment_ind"), 0xE85E},
        {QStringLiteral("home_ecard"), QStringLiteral("credit_card"), 0xE870},
        {QStringLiteral("home_wall"), QStringLiteral("chat_bubble_outline"), 0xE0CB},
        // The student e-card.
        {QStringLiteral("ecard_identity"), QStringLiteral("badge"), 0xEA67},
        {QStringLiteral("ecard_gender"), QStringLiteral("wc"), 0xE63D},
        {QStringLiteral("ecard_student_id"), QStringLiteral("perm_identity"), 0xE8A6},
        {QStringLiteral("ecard_residence"), QStringLiteral("hotel"), 0xE53A},
        // Embedded web pages.
        {QStringLiteral("share"), QStringLiteral("share"), 0xE80D},
        {QStringLiteral("back"), QStringLiteral("arrow_back"), 0xE5C4},
        {QStringLiteral("wechat"), QStringLiteral("chat"), 0xE0B7},
        // Course-site activities: the course-site tab shows a page with the
        // resource glyph, the course page with one of its own.
        {QStringLiteral("activity_assign"), QStringLiteral("assignment"), 0xE85D},
        {QStringLiteral("activity_quiz"), QStringLiteral("question_answer"), 0xE8AF},
        {QStringLiteral("activity_forum"), QStringLiteral("forum"), 0xE0BF},
        {QStringLiteral("activity_resource"), QStringLiteral("description"), 0xE873},
        {QStringLiteral("activity_folder"), QStringLiteral("folder"), 0xE2C7},
        // The chooser of several files.
        {QStringLiteral("file_up"), QStringLiteral("arrow_upward"), 0xE5D8},
        {QStringLiteral("file_folder"), QStringLiteral("folder_open"), 0xE2C8},
        {QStringLiteral("file_checked"), QStringLiteral("check_box"), 0xE834},
        {QStringLiteral("file_unchecked"), QStringLiteral("check_box_outline_blank"), 0xE835},
        {QStringLiteral("activity_choice"), QStringLiteral("how_to_vote"), 0xE175},
        {QStringLiteral("activity_mediasite"), QStringLiteral("ondemand_video"), 0xE63A},
        {QStringLiteral("activity_url"), QStringLiteral("link"), 0xE157},
        {QStringLiteral("activity_other"), QStringLiteral("widgets"), 0xE1BD},
        {QStringLiteral("activity_page"), QStringLiteral("subject"), 0xE8D2},
        // The course-site tab.
        {QStringLiteral("quorel_timeline"), QStringLiteral("timeline"), 0xE922},
        {QStringLiteral("quorel_site_pages"), QStringLiteral("language"), 0xE894},
        {QStringLiteral("quorel_my_courses"), QStringLiteral("school"), 0xE80C},
        {QStringLiteral("quorel_navigation"), QStringLiteral("menu"), 0xE5D2},
        {QStringLiteral("quorel_filter"), QStringLiteral("filter_list"), 0xE152},
        {QStringLiteral("quorel_sort"), QStringLiteral("sort"), 0xE164},
        {QStringLiteral("expand_more"), QStringLiteral("expand_more"), 0xE5CF},
        {QStringLiteral("quorel_course"), QStringLiteral("class"), 0xE86E},
        {QStringLiteral("quorel_announcement"), QStringLiteral("announcement"), 0xE85A},
        // The user page and its settings.
        {QStringLiteral("notifications"), QStringLiteral("notifications"), 0xE7F4},
        {QStringLiteral("palette"), QStringLiteral("palette"), 0xE40A},
        {QStringLiteral("security"), QStringLiteral("security"), 0xE32A},
        {QStringLiteral("logout"), QStringLiteral("exit_to_app"), 0xE879},
        {QStringLiteral("block"), QStringLiteral("block"), 0xE14B},
        {QStringLiteral("sync"), QStringLiteral("sync"), 0xE627},
        {QStringLiteral("language"), QStringLiteral("translate"), 0xE8E2},
        {QStringLiteral("brightness"), QStringLiteral("brightness_6"), 0xE3AB},
        {QStringLiteral("school"), QStringLiteral("account_balance"), 0xE84F},
        {QStringLiteral("mail"), QStringLiteral("email"), 0xE0BE},
        {QStringLiteral("person"), QStringLiteral("account_circle"), 0xE853},
        {QStringLiteral("visibility"), QStringLiteral("visibility"), 0xE8F4},
        {QStringLiteral("visibility_off"), QStringLiteral("visibility_off"), 0xE8F5},
        // The avatar editor's garment sections.
        {QStringLiteral("avatar_top"), QStringLiteral("dry_cleaning"), 0xEA58},
        {QStringLiteral("avatar_bottom"), QStringLiteral("checkroom"), 0xF19E},
        {QStringLiteral("avatar_shoes"), QStringLiteral("directions_walk"), 0xE536},
        {QStringLiteral("avatar_accessory"), QStringLiteral("backpack"), 0xF19C},
        // The assistant's page.
        {QStringLiteral("send"), QStringLiteral("send"), 0xE163},
        {QStringLiteral("attach"), QStringLiteral("attach_file"), 0xE226},
        {QStringLiteral("copy"), QStringLiteral("content_copy"), 0xE14D},
        {QStringLiteral("thumb_up"), QStringLiteral("thumb_up"), 0xE8DC},
        {QStringLiteral("thumb_down"), QStringLiteral("thumb_down"), 0xE8DB},
        {QStringLiteral("history"), QStringLiteral("history"), 0xE889},
        {QStringLiteral("memory"), QStringLiteral("lightbulb_outline"), 0xE90F},
        {QStringLiteral("library"), QStringLiteral("collections_bookmark"), 0xE431},
        {QStringLiteral("study"), QStringLiteral("import_contacts"), 0xE0E0},
        {QStringLiteral("expand_less"), QStringLiteral("expand_less"), 0xE5CE},
        {QStringLiteral("check"), QStringLiteral("done"), 0xE876},
        {QStringLiteral("drawer"), QStringLiteral("view_list"), 0xE8EF},
        {QStringLiteral("regenerate"), QStringLiteral("autorenew"), 0xE863},
        {QStringLiteral("camera"), QStringLiteral("photo_camera"), 0xE412},
        {QStringLiteral("photo"), QStringLiteral("photo_library"), 0xE413},
        {QStringLiteral("file"), QStringLiteral("insert_drive_file"), 0xE24D},
        {QStringLiteral("image"), QStringLiteral("image"), 0xE3F4},
        {QStringLiteral("retry"), QStringLiteral("replay"), 0xE042},
        {QStringLiteral("save"), QStringLiteral("save"), 0xE161},
        {QStringLiteral("pending"), QStringLiteral("radio_button_unchecked"), 0xE836},
        {QStringLiteral("failed"), QStringLiteral("error_outline"), 0xE001},
        {QStringLiteral("new_chat"), QStringLiteral("add_comment"), 0xE266},
        // Campus directory, map and reviews.
        {QStringLiteral("search"), QStringLiteral("search"), 0xE8B6},
        {QStringLiteral("phone"), QStringLiteral("phone"), 0xE0CD},
        {QStringLiteral("map"), QStringLiteral("map"), 0xE55B},
        {QStringLiteral("star"), QStringLiteral("star"), 0xE838},
        {QStringLiteral("open_in_new"), QStringLiteral("open_in_new"), 0xE89E},
        {QStringLiteral("pin"), QStringLiteral("room"), 0xE8B4},
        {QStringLiteral("institute"), QStringLiteral("domain"), 0xE7EE},
        {QStringLiteral("office"), QStringLiteral("business"), 0xE0AF},
        {QStringLiteral("web"), QStringLiteral("public"), 0xE80B},
        {QStringLiteral("course_linked"), QStringLiteral("verified_user"), 0xE8E8},
        {QStringLiteral("rate_review"), QStringLiteral("rate_review"), 0xE560},
        // The PDF view.
        {QStringLiteral("zoom_in"), QStringLiteral("zoom_in"), 0xE8FF},
        {QStringLiteral("zoom_out"), QStringLiteral("zoom_out"), 0xE900},
    };
    return glyphs;
}

// Scans the table from the top for an exact, case-sensitive match and returns a copy of the entry.
// An unknown or empty role gives nullopt.
std::optional<ZuviIconGlyph> ZuviIcons::find(QStringView role)
{
    for (const ZuviIconGlyph &glyph : table()) {
        if (glyph.role == role)
            return glyph;
    }
    return std::nullopt;
}

QString ZuviIcons::glyphFor(QStringView role)
{
    const std::optional<ZuviIconGlyph> glyph = find(role);
    // One QChar holds 16 bits, which suffices because the table's code points all lie in the
    // private use area, from 0xE000 to 0xF19E. A code point above 0xFFFF would need a surrogate
    // pair. The role "lock" gives the single character 0xE897; an unknown role gives an empty
    // string, so no icon is drawn.
    return glyph ? QString(QChar(glyph->codePoint)) : QString();
}

// The strings from glyphFor need this family: private use code points have no agreed meaning in
// other fonts.
QString ZuviIcons::fontFamily() const
{
    return ZuviFonts::iconFamily();
}

// Shares its setup with ZuviIcons: whichever object comes first does the work, and for later ones
// install returns at once.
ZuviFonts::ZuviFonts(QObject *parent) : QObject(parent)
{
    install();
}

namespace {

// Reads the fonts and picks the families; touches nothing but the font
// database (which may be used from any thread) and the state.
void readFonts(FontState &state)
{
    // Assigned before loading, so that both a failed load and a font without families leave a
    // usable name.
    state.iconFamily = kIconFamilyFallback;
    // Returns -1 when the font cannot be loaded, otherwise an id for asking which families it
    // added.
    const int iconId = QFontDatabase::addApplicationFont(kIconFontResource);
    if (iconId >= 0) {
        const QStringList families = QFontDatabase::applicationFontFamilies(iconId);
        if (!families.isEmpty())
            state.iconFamily = families.first();
    } else {
        qCWarning(lcApp, "velmira: the icon font could not be loaded from %s", qPrintable(kIconFontResource));
    }

    QStringList available = QFontDatabase::families();
    // Tests only the most preferred family. A system that has just one of the later ones still
    // tries the Noto files, and they win if present.
    if (!available.contains(kTextFamilies.first())) {
        for (const QString &file : kTextFontFiles) {
            if (QFile::exists(file))
                QFontDatabase::addApplicationFont(file);
        }
        // The earlier list is a snapshot; without reading it again, the families just added would
        // not be found below.
        available = QFontDatabase::families();
    }
    // The first hit wins, so with both YaHei families and no Noto, "Microsoft YaHei UI" is chosen.
    // With no hit the name stays empty, which install takes as the sign to warn and fall back.
    for (const QString &family : kTextFamilies) {
        if (available.contains(family)) {
            state.textFamily = family;
            break;
        }
    }
}

} // namespace

// Starts reading the fonts early so that install has less to wait for. Calling it is optional, and
// repeated calls do nothing. The flags it checks are not synchronised, so call it from the same
// thread as install.
void ZuviFonts::prepareInBackground()
{
    FontState &state = fontState();
    // valid() is true from the start of the worker until install collects the result, and by then
    // installed is set, so the two checks together rule out a second reading. The cast also fails
    // for a missing or non-GUI application.
    if (state.installed || state.prepared.valid() || !qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return;
    // The async policy forces a separate thread; the default policy could put the work off until
    // get(). Capturing the state by reference works after this method returns because it is a
    // static.
    state.prepared = std::async(std::launch::async, [&state] { readFonts(state); });
}

// Finishes the setup once: collects or performs the reading, settles the text family and applies
// it to the application. Called too early, it returns before setting the flag, so the next call
// can still succeed.
void ZuviFonts::install()
{
    FontState &state = fontState();
    if (state.installed || !qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return;
    // Set whatever the reading finds, so missing fonts are reported once and not looked for on
    // every getter call.
    state.installed = true;
    // get() blocks until the worker is done, which also makes its writes to the family names
    // visible here. Reading them before this point would be a data race.
    if (state.prepared.valid())
        state.prepared.get();
    else
        readFonts(state);
    if (state.textFamily.isEmpty()) {
        qCWarning(lcApp, "velmira: no CJK font found; Chinese text may not render");
        state.textFamily = QGuiApplication::font().family();
    }

    QFont font = QGuiApplication::font();
    // The chosen family leads and the other preferred ones follow as fallbacks without repeats. If
    // "Microsoft YaHei UI" was chosen, the order is that, "Noto Sans CJK SC", "Microsoft YaHei".
    QStringList families{state.textFamily};
    for (const QString &family : kTextFamilies) {
        if (!families.contains(family))
            families << family;
    }
    font.setFamilies(families);
    // Changes the default for the whole application; prepareFont and later text items start from
    // this font.
    QGuiApplication::setFont(font);
}

// Lays out a sample that is never drawn, so that Qt loads and caches the font for this family,
// size and weight before real text needs it. The layout itself is thrown away.
void ZuviFonts::prepareFont(const QString &family, double pixelSize, int weight, const QString &sample)
{
    // Must come before the application font is copied below, or the copy would lack the installed
    // families and the icon family might not be registered yet.
    install();
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return;
    // As a text item asks for it: the application font with the family set.
    QFont font = QGuiApplication::font();
    font.setFamily(family);
    // Pixel sizes are whole numbers in QFont, so 22.5 becomes 23.
    font.setPixelSize(qRound(pixelSize));
    font.setWeight(QFont::Weight(weight));
    QTextLayout layout(sample, font);
    layout.beginLayout();
    // Shaping the sample happens when a line is created; beginning and ending the layout alone
    // would not load the font.
    layout.createLine();
    layout.endLayout();
}

// May block while the worker finishes. Without a GUI application nothing is installed, and the
// name can be empty.
QString ZuviFonts::textFamily()
{
    install();
    return fontState().textFamily;
}

QString ZuviFonts::iconFamily()
{
    install();
    const QString family = fontState().iconFamily;
    // Covers a call made before a GUI application exists, when install has returned early and no
    // name has been set.
    return family.isEmpty() ? kIconFamilyFallback : family;
}

} // namespace velmira

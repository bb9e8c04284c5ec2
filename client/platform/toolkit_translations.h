#pragma once

#include <QCoreApplication>

namespace velmira {

// Qt's own texts (the file dialogs, standard buttons, the text fields'
// context menus) in the client's language: Debian's catalogues of Qt, and,
// for the texts of Qt Quick's dialogs that this Qt's catalogue lacks, the
// client's own words. Once per process, after the application object; the
// translators live as long as it does.
void installToolkitTranslations(QCoreApplication &application);

} // namespace velmira

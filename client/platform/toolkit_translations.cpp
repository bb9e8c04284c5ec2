#include "platform/toolkit_translations.h"

#include <QHash>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace velmira {

namespace {

// The dialogs of Qt Quick Dialogs label their fields through qsTr in their
// own QML; Debian's Chinese catalogue of this Qt predates them.
class QuickDialogTexts final : public QTranslator {
public:
    using QTranslator::QTranslator;

    bool isEmpty() const override { return false; }

    QString translate(const char *context, const char *sourceText, const char *disambiguation,
                      int n) const override
    {
        Q_UNUSED(disambiguation);
        Q_UNUSED(n);
        static const QHash<QByteArray, QHash<QByteArray, QString>> texts{
            {"FileDialog",
             {{"File name", QStringLiteral("文件名")}, {"Filter", QStringLiteral("筛选")}}},
            {"MessageDialog",
             {{"Show Details...", QStringLiteral("显示详情…")}, {"Hide Details...", QStringLiteral("隐藏详情…")}}},
        };
        const auto group = texts.constFind(QByteArray(context));
        if (group == texts.constEnd())
            return QString();
        return group->value(QByteArray(sourceText));
    }
};

} // namespace

void installToolkitTranslations(QCoreApplication &application)
{
    // The client speaks Chinese whatever the system's language is.
    const QLocale chinese(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China);
    // The toolkit's own dates, sizes and numbers (the file dialog's list)
    // follow the same language as its texts.
    QLocale::setDefault(chinese);
    auto *qt = new QTranslator(&application);
    if (qt->load(chinese, QStringLiteral("qt"), QStringLiteral("_"),
                 QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(qt);
    else
        delete qt;
    QCoreApplication::installTranslator(new QuickDialogTexts(&application));
}

} // namespace velmira

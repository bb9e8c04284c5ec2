/*
 * Turns the environment and the command line into either one absolute discovery file path or
 * nothing: a missing switch, a repeated argument, two sources that disagree or a relative path all
 * end in nothing.
 */
#include "assistant/services/pirra_acceptance_bridge_config.h"

#include "platform/known_folders.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace velmira {

std::optional<PirraAcceptanceBridgeConfig>
PirraAcceptanceBridgeConfig::fromArguments(const QStringList &arguments, const QProcessEnvironment &environment,
                                           const QString &temporaryFolder)
{
    if (environment.value(kEnabledVariable.toString()) != QLatin1String("1"))
        return std::nullopt;

    QStringList values;
    int fromArguments = 0;
    for (const QString &argument : arguments) {
        if (!argument.startsWith(kArgumentPrefix))
            continue;
        const QString value = argument.mid(kArgumentPrefix.size()).trimmed();
        if (value.isEmpty())
            continue;
        values.append(value);
        ++fromArguments;
    }
    const QString fromEnvironment = environment.value(kDiscoveryFileVariable.toString()).trimmed();
    if (!fromEnvironment.isEmpty())
        values.append(fromEnvironment);

    const QSet<QString> distinct(values.cbegin(), values.cend());
    // The set catches sources that disagree, and the counter catches a repeated argument even when
    // both copies agree. One argument and the variable both naming /a/x.json leave one distinct
    // value and pass; two arguments naming /a/x.json give a count of 2 and are refused.
    if (distinct.size() > 1 || fromArguments > 1)
        return std::nullopt;

    QString path;
    if (!values.isEmpty()) {
        path = values.first();
    } else {
        const QString folder =
            temporaryFolder.isEmpty() ? SystemKnownFolders::instance().privateTemporary() : temporaryFolder;
        path = QDir(folder).filePath(kDefaultFileName.toString());
    }
    // Covers the default path as well, so a relative temporaryFolder also gives none.
    if (!QFileInfo(path).isAbsolute())
        return std::nullopt;
    return PirraAcceptanceBridgeConfig{path};
}

} // namespace velmira

#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

namespace velmira {

// How well a typed query matches names and other texts of the campus
// directory: Chinese characters or their pinyin, with or without blanks,
// full pinyin or initials, either name order, honorifics, one typing error.
// Lower is better: 0 equal, 4 prefix, 8 contained, 16 within one edit (query
// alias of 3 or more characters), 1000 no match; a blank query scores 0.
class DirectorySearch {
public:
    static int score(const QString &query, const QStringList &names, const QStringList &values);

    // The aliases of a text as a name or as another value (cached, at most
    // 2,048 texts per kind).
    static QSet<QString> aliases(const QString &text, bool name);
    // Toneless pinyin, one syllable per Chinese character separated by
    // blanks, traditional characters read as simplified, ü written v;
    // other characters copied.
    static QString pinyin(const QString &text);
    static bool isWithinOneEdit(const QString &a, const QString &b);
    static int aliasScore(const QString &candidate, const QString &queryAlias);
};

} // namespace velmira

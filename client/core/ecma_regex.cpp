/*
 * Turns ECMAScript pattern text into PCRE text in one left-to-right pass, then compiles it. The
 * pass carries one piece of state, whether it stands inside a character class, because the same
 * character needs different treatment there. Whatever needs no translation is copied as it stands,
 * so errors in it surface only when ecmaRegex compiles the result.
 */
#include "core/ecma_regex.h"

#include <stdexcept>

namespace velmira {

namespace {

// Both consume no text. At the start of "a" the lookbehind finds nothing and the lookahead finds a
// word character, so the second branch matches: a boundary.
const QString kWordBoundary = QStringLiteral("(?:(?<=[A-Za-z0-9_])(?![A-Za-z0-9_])|(?<![A-Za-z0-9_])(?=[A-Za-z0-9_]))");
const QString kNotWordBoundary = QStringLiteral("(?:(?<=[A-Za-z0-9_])(?=[A-Za-z0-9_])|(?<![A-Za-z0-9_])(?![A-Za-z0-9_]))");

bool isHexDigit(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

} // namespace

// Returned without brackets so that it can also be placed inside a class that is already open. It
// lists the same characters as isEcmaWhiteSpace; change both together.
QString ecmaWhiteSpaceClassBody()
{
    return QStringLiteral("\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
                          "\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}");
}

bool isEcmaWhiteSpace(QChar c)
{
    const char16_t u = c.unicode();
    return u == 0x09 || u == 0x0A || u == 0x0B || u == 0x0C || u == 0x0D || u == 0x20 || u == 0xA0
        || u == 0x1680 || (u >= 0x2000 && u <= 0x200A) || u == 0x2028 || u == 0x2029 || u == 0x202F
        || u == 0x205F || u == 0x3000 || u == 0xFEFF;
}

QString translateEcmaPattern(QStringView pattern, QRegularExpression::PatternOptions options)
{
    const bool multiline = options.testFlag(QRegularExpression::MultilineOption);
    const bool dotAll = options.testFlag(QRegularExpression::DotMatchesEverythingOption);
    const QString space = ecmaWhiteSpaceClassBody();

    QString out;
    out.reserve(pattern.size() * 2);
    bool inClass = false;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern.at(i);
        if (c == u'\\') {
            if (i + 1 >= pattern.size())
                throw std::invalid_argument("regular expression ends with a backslash");
            // Taking the escaped character here keeps "\]" and "\[" from closing or opening a
            // class below.
            const QChar e = pattern.at(++i);
            if (e == u's') {
                // "[\s,]" gets the bare list between its own brackets, while a lone "\s" needs
                // brackets added.
                out += inClass ? space : QLatin1Char('[') + space + QLatin1Char(']');
            } else if (e == u'S') {
                if (inClass)
                    throw std::invalid_argument("\\S inside a character class cannot be translated");
                out += QStringLiteral("[^") + space + QLatin1Char(']');
            } else if (e == u'b' && !inClass) {
                // Inside a class "\b" means backspace, so it falls through to the plain copy.
                out += kWordBoundary;
            } else if (e == u'B' && !inClass) {
                out += kNotWordBoundary;
            } else if (e == u'u' && i + 4 < pattern.size() && isHexDigit(pattern.at(i + 1))
                       && isHexDigit(pattern.at(i + 2)) && isHexDigit(pattern.at(i + 3))
                       && isHexDigit(pattern.at(i + 4))) {
                out += QStringLiteral("\\x{") + pattern.mid(i + 1, 4).toString() + QLatin1Char('}');
                i += 4;
            } else {
                out += c;
                out += e;
            }
            continue;
        }
        // Within a class "$", "." and "[" are ordinary characters and must not reach the
        // translations below.
        if (inClass) {
            if (c == u']')
                inClass = false;
            out += c;
            continue;
        }
        if (c == u'[') {
            // ECMAScript reads "[]" as a class that matches nothing and "[^]"
            // as one that matches everything; PCRE would take the "]" literally.
            if (pattern.mid(i, 2) == u"[]") {
                // An empty negative lookahead fails at every position, as a class without members
                // does.
                out += QStringLiteral("(?!)");
                ++i;
                continue;
            }
            if (pattern.mid(i, 3) == u"[^]") {
                out += QStringLiteral("[\\s\\S]");
                i += 2;
                continue;
            }
            inClass = true;
            out += c;
            if (i + 1 < pattern.size() && pattern.at(i + 1) == u'^') {
                out += u'^';
                ++i;
            }
            continue;
        }
        if (c == u'$' && !multiline) {
            out += QStringLiteral("\\z");
            continue;
        }
        if (c == u'.' && !dotAll) {
            out += QStringLiteral("[^\\n\\r\\x{2028}\\x{2029}]");
            continue;
        }
        out += c;
    }
    if (inClass)
        throw std::invalid_argument("regular expression has an unterminated character class");
    return out;
}

QRegularExpression ecmaRegex(QStringView pattern, QRegularExpression::PatternOptions options)
{
    // The multiline and dot-all flags must reach PCRE, because the translation left "$" or "."
    // untouched on their account.
    QRegularExpression re(translateEcmaPattern(pattern, options),
                          options & ~QRegularExpression::UseUnicodePropertiesOption);
    // QRegularExpression reports a bad pattern through isValid rather than by throwing.
    if (!re.isValid())
        throw std::invalid_argument("invalid regular expression: " + re.errorString().toStdString());
    return re;
}

} // namespace velmira

#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringView>

namespace velmira {

// The design's regular expressions are ECMAScript patterns; PCRE (behind
// QRegularExpression) reads a few escapes differently. ecmaRegex translates
// the ones that matter outside the ASCII range or at the end of the text:
//   \s, \S   ECMAScript white space (also U+00A0, U+3000, U+FEFF, ...), where
//            PCRE without Unicode properties knows only ASCII blanks;
//   \b, \B   word boundaries over the ASCII word characters [A-Za-z0-9_];
//   $        the end of the text only (PCRE also matches before a final "\n");
//   .        any character but the ECMAScript line terminators;
//   \uXXXX   a UTF-16 code unit written the ECMAScript way.
// \d and \w keep their ASCII meaning because Unicode properties stay off.
// With MultilineOption "$" and "." keep PCRE's meaning. A construct that has
// no faithful translation (\S inside a character class) is a programming
// error and throws std::invalid_argument.
QString translateEcmaPattern(QStringView pattern,
                             QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption);

QRegularExpression ecmaRegex(QStringView pattern,
                             QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption);

// The characters ECMAScript counts as white space and line terminators, as the
// body of a character class.
QString ecmaWhiteSpaceClassBody();

// True for the characters \s matches in ECMAScript.
bool isEcmaWhiteSpace(QChar c);

} // namespace velmira

#pragma once

#include <QByteArray>

namespace velmira::test {

// A plain-text mail whose body is `bytes` of text in one paragraph (a
// pasted dump without line breaks) sent as one base64 line: ASCII words
// with a Chinese word now and then, and a marker line at each end, so that
// what is shown can be checked.
inline QByteArray longPlainTextMail(qsizetype bytes, const QByteArray &subject = "Long log")
{
    QByteArray text;
    text.reserve(bytes + 200);
    const QByteArray line = "line of a very long pasted log 0123456789 abcdefghijklmnopqrstuvwxyz "
                            "\xe6\x97\xa5\xe5\xbf\x97\xe8\xa1\x8c "; // 日志行
    text += "FIRST-LINE-OF-THE-LOG\n";
    while (text.size() + line.size() < bytes - 32)
        text += line;
    text += "\nLAST-LINE-OF-THE-LOG\n";
    return "From: Build Robot <robot@zuvi.edu.cn>\r\nTo: alice@mail.zuvi.edu.cn\r\nSubject: " + subject
        + "\r\nDate: Mon, 2 Mar 2026 09:00:00 +0800\r\nMessage-Id: <long-log@zuvi.edu.cn>\r\nMIME-Version: 1.0\r\n"
          "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        + text.toBase64() + "\r\n";
}

// A mail of `levels` nested multiparts, each holding `partsPerLevel` small
// text parts before the next level, every boundary a prefix of the one
// inside it: about 75 bytes a part, or `textBytes` more of text each.
inline QByteArray manyTextPartsMail(int levels = 50, int partsPerLevel = 194, int textBytes = 0)
{
    QByteArray mail = "From: Lists <lists@zuvi.edu.cn>\r\nTo: alice@mail.zuvi.edu.cn\r\nSubject: Many parts\r\n"
                      "Date: Mon, 2 Mar 2026 09:00:00 +0800\r\nMIME-Version: 1.0\r\n";
    QByteArray body;
    const auto boundary = [](int level) { return "b" + QByteArray(level + 1, '='); };
    QByteArray opening = "Content-Type: multipart/mixed; boundary=\"" + boundary(0) + "\"\r\n\r\n";
    mail += opening;
    for (int level = 0; level < levels; ++level) {
        const QByteArray b = boundary(level);
        for (int i = 0; i < partsPerLevel; ++i) {
            mail += "--" + b + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
            mail += "text " + QByteArray::number(level) + "." + QByteArray::number(i)
                + (level == 0 && i == 0 ? " FIRST-PART-TEXT" : " some small text of this part")
                + QByteArray(textBytes, 'x') + "\r\n";
        }
        if (level + 1 < levels)
            mail += "--" + b + "\r\nContent-Type: multipart/mixed; boundary=\"" + boundary(level + 1) + "\"\r\n\r\n";
    }
    for (int level = levels - 1; level >= 0; --level)
        mail += "--" + boundary(level) + "--\r\n";
    return mail;
}

// A mail of `branches` chains of multiparts, each `depth` deep with one
// small text part at its end: few parts, but each held by its own row of
// multiparts, so that naming every holder of the parts takes a long list.
inline QByteArray deepBranchesMail(int branches = 150, int depth = 30)
{
    QByteArray mail = "From: Lists <lists@zuvi.edu.cn>\r\nTo: alice@mail.zuvi.edu.cn\r\nSubject: Deep branches\r\n"
                      "Date: Mon, 2 Mar 2026 09:00:00 +0800\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: multipart/mixed; boundary=\"top\"\r\n\r\n";
    for (int branch = 0; branch < branches; ++branch) {
        const auto boundary = [branch](int level) {
            return "b" + QByteArray::number(branch) + "." + QByteArray::number(level);
        };
        mail += "--top\r\nContent-Type: multipart/mixed; boundary=\"" + boundary(0) + "\"\r\n\r\n";
        for (int level = 1; level < depth; ++level)
            mail += "--" + boundary(level - 1) + "\r\nContent-Type: multipart/mixed; boundary=\"" + boundary(level)
                + "\"\r\n\r\n";
        mail += "--" + boundary(depth - 1) + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\ntext "
            + QByteArray::number(branch) + (branch == 0 ? " FIRST-PART-TEXT" : " of a branch") + "\r\n";
        for (int level = depth - 1; level >= 0; --level)
            mail += "--" + boundary(level) + "--\r\n";
    }
    return mail + "--top--\r\n";
}

} // namespace velmira::test

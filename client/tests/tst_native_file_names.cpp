/*
 * Table-driven checks of the helpers that turn outside text, such as mail attachment names, HTTP
 * headers, URLs and local paths, into file names, and of the same-origin test for two URLs. Qt
 * Test calls a slot's _data partner first to fill a table, then runs the slot once per row, and
 * QFETCH reads the columns by name. Cases without a table call the helpers directly. The rows
 * share no state, so they can be added or reordered freely, but a column's name and type must
 * match its QFETCH.
 */
#include "core/url_origin.h"
#include "services/native_file_names.h"

#include <QCryptographicHash>
#include <QtTest>

using namespace velmira;

class TstNativeFileNames : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void safeName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "report.pdf" << "report.pdf";
        // Both slash styles separate, leaving " a:b.txt "; the outer blanks go and the colon
        // becomes an underscore. A name can therefore never point into another folder.
        QTest::newRow("last piece after either separator") << " dir/sub\\ a:b.txt " << "a_b.txt";
        // One underscore per forbidden character: six go in and six come out, so the length is
        // kept.
        QTest::newRow("reserved characters") << "a*?\"<>|.txt" << "a______.txt";
        QTest::newRow("control characters") << QString("tab\tname\u0001.doc") << "tab_name_.doc";
        // Nothing follows the last separator, so the fixed fallback name is used instead of the
        // folder's name.
        QTest::newRow("ends in a separator") << "folder/" << "attachment.bin";
        QTest::newRow("dot") << "." << "attachment.bin";
        QTest::newRow("dot dot") << "a/.." << "attachment.bin";
        QTest::newRow("empty") << "" << "attachment.bin";
        // Trailing dots and blanks are stripped together until none is left, and the emptiness
        // that results must still lead to the fallback.
        QTest::newRow("only dots and blanks") << ". . ." << "attachment.bin";
        QTest::newRow("trailing dots and blanks") << "report.pdf. . " << "report.pdf";
        QTest::newRow("leading dot kept") << ".bashrc" << ".bashrc";
        // Windows reserves device names in any letter case and with any extension, so a leading
        // underscore makes them ordinary names.
        QTest::newRow("device name") << "CON" << "_CON";
        QTest::newRow("device name with extension") << "con.txt" << "_con.txt";
        QTest::newRow("device name, two extensions") << "Lpt9.tar.gz" << "_Lpt9.tar.gz";
        // The blank before the dot is ignored when comparing with the device names but stays in
        // the result.
        QTest::newRow("device name, blank before dot") << "nul .txt" << "_nul .txt";
        QTest::newRow("device name after dot stripping") << "aux." << "_aux";
        // Windows also accepts superscript digits as port numbers, so a check for plain digits
        // would let this name through.
        QTest::newRow("superscript port") << QString("com\u00b9.log") << QString("_com\u00b9.log");
        QTest::newRow("COM0 is no device") << "COM0.txt" << "COM0.txt";
        QTest::newRow("longer name is no device") << "CONSOLE.txt" << "CONSOLE.txt";
        QTest::newRow("device name inside") << "my-con.txt" << "my-con.txt";
        QTest::newRow("console input") << "CONIN$" << "_CONIN$";
        QTest::newRow("console output with extension") << "conout$.txt" << "_conout$.txt";
        QTest::newRow("right-to-left override") << QString("report\u202Efdp.exe") << "reportfdp.exe";
        QTest::newRow("marks, embeddings and isolates")
            << QString("\u2066a\u200e\u200f\u202a\u202b\u202c\u202d.pdf\u2067\u2068\u2069\u061c") << "a.pdf";
        // The check for an empty name has to come after the controls are removed, or an empty name
        // would result here.
        QTest::newRow("only controls") << QString("\u202e\u2066") << "attachment.bin";
    }
    void safeName()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(safeAttachmentFileName(name), expected);
    }

    void dispositionName_data()
    {
        // A bare string literal streamed into a row is stored as QString, so values for this
        // column must be wrapped in QByteArray.
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QString>("expected");
        // The extended form is charset, quote, optional language, quote, then percent-encoded
        // bytes. It beats the plain name whichever of the two comes first, as the next row shows.
        QTest::newRow("extended UTF-8 first") << QByteArray("attachment; filename=\"a.zip\"; filename*=UTF-8''%E8%AF%BE%E4%BB%B6.zip")
                                              << QStringLiteral("课件.zip");
        QTest::newRow("extended before the plain one")
            << QByteArray("attachment; filename*=utf-8'zh'%E8%AF%BE.zip; filename=\"b.zip\"") << QStringLiteral("课.zip");
        // E9 alone is é in Latin-1 but an incomplete sequence in UTF-8, so this passes only if the
        // declared charset is honoured.
        QTest::newRow("extended Latin-1") << QByteArray("attachment; filename*=ISO-8859-1''caf%E9.txt")
                                          << QStringLiteral("caf\u00e9.txt");
        // FF and FE never occur in UTF-8. A failed decoding drops the whole extended name rather
        // than giving a damaged one.
        QTest::newRow("broken extended falls back")
            << QByteArray("attachment; filename*=UTF-8''%FF%FE.zip; filename=\"plain.zip\"") << QStringLiteral("plain.zip");
        QTest::newRow("unknown charset falls back")
            << QByteArray("attachment; filename*=KOI8-R''x.zip; filename=plain.zip") << QStringLiteral("plain.zip");
        // Without the C++ escaping the value reads "a \"b\"; c.pdf". A semicolon inside quotes
        // must not end the parameter, and a backslash makes the next quote literal.
        QTest::newRow("quoted with escapes and semicolon")
            << QByteArray("attachment; filename=\"a \\\"b\\\"; c.pdf\"") << QStringLiteral("a \"b\"; c.pdf");
        QTest::newRow("token, any case") << QByteArray("Attachment; FileName=report.pdf") << QStringLiteral("report.pdf");
        QTest::newRow("raw UTF-8 in the plain name") << QByteArray("attachment; filename=\"\xe8\xaf\xbe.zip\"")
                                                     << QStringLiteral("课.zip");
        // QCOMPARE treats a null and an empty QString as equal, so these rows accept either.
        QTest::newRow("no name") << QByteArray("attachment") << QString();
        QTest::newRow("inline with size only") << QByteArray("inline; size=10") << QString();
        QTest::newRow("empty") << QByteArray() << QString();
    }
    void dispositionName()
    {
        QFETCH(QByteArray, header);
        QFETCH(QString, expected);
        QCOMPARE(contentDispositionFileName(header), expected);
    }

    void downloadName_data()
    {
        QTest::addColumn<QString>("disposition");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expected");
        const QString folder = QStringLiteral("https://quorel.zuvi.test/mod/folder/download_folder.php?id=7");
        QTest::newRow("disposition wins") << "课件.zip" << "application/zip" << folder << "课件.zip";
        // The last path segment is download_folder.php, without the query. Its script extension
        // describes the server's program, not the body, so the content type supplies .zip.
        QTest::newRow("script name, ZIP body") << "" << "application/zip" << folder << "download_folder.zip";
        QTest::newRow("script name in the disposition, PDF body")
            << "export.jsp" << "application/pdf; charset=binary" << folder << "export.pdf";
        QTest::newRow("script name, HTML body") << "" << "text/html; charset=utf-8" << "https://s.test/a/view.asp"
                                                << "view.html";
        // A generic type offers no better extension, so the script name stays as it is.
        QTest::newRow("script name, type says nothing") << "" << "application/octet-stream" << folder
                                                        << "download_folder.php";
        QTest::newRow("script name, no type") << "" << "" << "https://s.test/run.cgi" << "run.cgi";
        QTest::newRow("script name, type of the script") << "" << "application/x-php" << folder
                                                         << "download_folder.php";
        // Only script extensions are replaced: .pdf stays although the type says ZIP.
        QTest::newRow("other names keep theirs") << "" << "application/zip" << "https://s.test/f/notes.pdf" << "notes.pdf";
        QTest::newRow("decoded URL segment") << "" << "application/pdf" << "https://s.test/f/%E8%AF%BE.pdf" << "课.pdf";
        // The fallback is returned unchanged and does not take .pdf from the type.
        QTest::newRow("no segment: the fallback") << "" << "application/pdf" << "https://s.test/" << "fallback.bin";
    }
    void downloadName()
    {
        QFETCH(QString, disposition);
        QFETCH(QString, type);
        QFETCH(QString, url);
        QFETCH(QString, expected);
        QCOMPARE(downloadFileNameFor(disposition, type, QUrl(url), QStringLiteral("fallback.bin")), expected);
    }

    void sameOrigin_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("same");
        QTest::newRow("paths differ") << "https://quorel.zuvi.test/a" << "https://quorel.zuvi.test/b?x#y" << true;
        QTest::newRow("host case") << "https://QUOREL.zuvi.test" << "https://quorel.zuvi.test/" << true;
        // Outer blanks are ignored, and 443 equals the port implied by https.
        QTest::newRow("default https port written") << " https://quorel.zuvi.test:443/x " << "https://quorel.zuvi.test" << true;
        QTest::newRow("default http port written") << "http://a.test:80" << "HTTP://a.test" << true;
        QTest::newRow("http and https") << "http://quorel.zuvi.test" << "https://quorel.zuvi.test" << false;
        QTest::newRow("other port") << "https://a.test:8443" << "https://a.test" << false;
        // Even identical texts are not the same origin when there is no host; the next two rows
        // show this for a missing or different scheme.
        QTest::newRow("no host") << "https:///x" << "https:///x" << false;
        QTest::newRow("relative") << "/x" << "/x" << false;
        QTest::newRow("ftp") << "ftp://a.test" << "ftp://a.test" << false;
    }
    void sameOrigin()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, same);
        QCOMPARE(urlsHaveSameOrigin(a, b), same);
        // The answer must not depend on the order of the arguments.
        QCOMPARE(urlsHaveSameOrigin(b, a), same);
    }

    void cacheNameHashesTheExactKeyText()
    {
        // The digest input is compact JSON with the minimal escaping; cache
        // files written by earlier versions are found only if it stays so.
        const QByteArray keyText = QByteArrayLiteral(
            "[\"me@zuvi.test\",\"收件箱\",\"\",\"\",\"42\",\"p\\\"\\n\\u0001/\"]");
        // 24 hex digits are the first 12 bytes of the digest.
        const QString expectedPrefix = QString::fromLatin1(
            QCryptographicHash::hash(keyText, QCryptographicHash::Sha256).toHex().left(24));
        // The account is trimmed and lowercased, the folder trimmed, absent values become empty
        // strings and 42 becomes text. The last argument enters the key untouched, with its slash
        // unescaped. The file name is not hashed; its last piece follows the underscore.
        const QString name = mailAttachmentCacheFileName(
            QStringLiteral(" Me@Zuvi.TEST "), QStringLiteral(" 收件箱 "), std::nullopt, std::nullopt, 42,
            QStringLiteral("课件/第1讲.pdf"), QString("p\"\n\u0001/"));
        QCOMPARE(name, expectedPrefix + QStringLiteral("_第1讲.pdf"));
    }

    void cacheNameIdentity()
    {
        const auto name = [](const QString &account, const QString &folder, const QString &fetchId) {
            return mailAttachmentCacheFileName(account, folder, 7, QStringLiteral(" <m1@zuvi.test> "), 3,
                                               QStringLiteral("a.pdf"), fetchId);
        };
        const QString base = name(QStringLiteral("me@zuvi.test"), QStringLiteral("INBOX"), QStringLiteral("2"));
        // Letter case and outer blanks in the account and the INBOX name must not create a second
        // cache entry.
        QCOMPARE(name(QStringLiteral("  ME@zuvi.test\t"), QStringLiteral(" inbox "), QStringLiteral("2")), base);
        // The fetch id is compared exactly, so one trailing blank gives another name.
        QVERIFY(name(QStringLiteral("me@zuvi.test"), QStringLiteral("INBOX"), QStringLiteral("2 ")) != base);
        QVERIFY(mailAttachmentCacheFileName(QStringLiteral("me@zuvi.test"), QStringLiteral("INBOX"), 7,
                                            QStringLiteral("<m1@zuvi.test>"), 3, QStringLiteral("a.pdf"),
                                            QStringLiteral("2"))
                == base);
        // Changing just the third argument from 7 to 8 must change the name.
        QVERIFY(mailAttachmentCacheFileName(QStringLiteral("me@zuvi.test"), QStringLiteral("INBOX"), 8,
                                            QStringLiteral("<m1@zuvi.test>"), 3, QStringLiteral("a.pdf"),
                                            QStringLiteral("2"))
                != base);
    }

    void cacheNameStaysWithin240Bytes_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("suffix"); // what the end of the name must be
        // The prefix and underscore take 25 bytes, leaving 215. With 4 for .pdf, 70 characters of
        // 3 bytes fit, 239 bytes in total.
        QTest::newRow("long CJK stem keeps extension") << QString(300, QChar(0x4e2d)) + ".pdf" << ".pdf";
        QTest::newRow("emoji stem") << QString::fromUtf8("😀").repeated(100) + ".pptx" << ".pptx";
        QTest::newRow("extension too long to keep") << "a." + QString(300, u'x') << "";
        QTest::newRow("no extension") << QString(500, u'b') << "";
        // The 215 bytes hold "a.b" and 106 pairs of "x ", so the cut ends on a blank. That blank
        // must be stripped again after cutting, which leaves 239 bytes.
        QTest::newRow("cut before a blank") << "a.b" + QStringLiteral("x ").repeated(150) + "z" << "x";
    }
    void cacheNameStaysWithin240Bytes()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, suffix);
        const QString name = mailAttachmentCacheFileName(QStringLiteral("me@zuvi.test"), QStringLiteral("INBOX"),
                                                         1, std::nullopt, 1, fileName, QStringLiteral("1"));
        const qsizetype bytes = name.toUtf8().size();
        QVERIFY2(bytes <= 240, qPrintable(QString::number(bytes)));
        // A four-byte character that does not fit can leave three bytes unused, so 237 is the
        // lowest total accepted.
        QVERIFY(bytes > 236); // cut at the budget, not far below it
        // An empty suffix matches any name, so those rows rest on the length and encoding checks.
        QVERIFY(name.endsWith(suffix));
        // Fails if the cut fell between the two halves of a surrogate pair.
        QVERIFY(name.isValidUtf16());
    }

    void truncation_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("budget");
        QTest::addColumn<QString>("expected");
        const QString smile = QString::fromUtf8("😀");
        // The letter takes 1 byte and the emoji 4, so 5 exceed the budget of 4. The later "b"
        // would fit but is not pulled forward, as the result is always a prefix.
        QTest::newRow("surrogate pair not split") << "a" + smile + "b" << 4 << "a";
        QTest::newRow("surrogate pair fits") << "a" + smile + "b" << 5 << "a" + smile;
        QTest::newRow("three-byte character not split") << QString::fromUtf8("中文") << 5 << QString::fromUtf8("中");
        // An unpaired surrogate uses up all three bytes, leaving no room for the x.
        QTest::newRow("lone surrogate counts three") << QString(QChar(0xd800)) + "x" << 3 << QString(QChar(0xd800));
        QTest::newRow("zero budget") << "abc" << 0 << "";
        QTest::newRow("fits") << "abc" << 3 << "abc";
    }
    void truncation()
    {
        QFETCH(QString, text);
        QFETCH(int, budget);
        QFETCH(QString, expected);
        QCOMPARE(truncateUtf8(text, budget), expected);
    }

    void fileNameTruncation()
    {
        // The extension's 4 bytes are reserved first, leaving 4 for the stem.
        QCOMPARE(truncateFileNameToUtf8Bytes(QStringLiteral("abcdef.pdf"), 8), QStringLiteral("abcd.pdf"));
        // Here the extension would use the whole budget and leave no stem, so the name is cut as
        // plain text.
        QCOMPARE(truncateFileNameToUtf8Bytes(QStringLiteral("abcdef.pdf"), 4), QStringLiteral("abcd"));
        // A leading dot does not start an extension.
        QCOMPARE(truncateFileNameToUtf8Bytes(QStringLiteral(".hiddenfile"), 4), QStringLiteral(".hid"));
        QCOMPARE(truncateFileNameToUtf8Bytes(QStringLiteral("short.pdf"), 9), QStringLiteral("short.pdf"));
    }

    void displayName_data()
    {
        QTest::addColumn<QVariant>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("escaped CJK") << QVariant("/home/u/Downloads/%E4%B8%AD%E6%96%87.pdf") << "中文.pdf";
        QTest::newRow("windows path") << QVariant("C:\\Users\\u\\Downloads\\a%20b.pdf ") << "a b.pdf";
        QTest::newRow("lone percent") << QVariant("/d/100%.pdf") << "100%.pdf";
        // E4 B8 is two thirds of a three-byte character, so the escapes stay as written.
        QTest::newRow("cut sequence") << QVariant("/d/%E4%B8.pdf") << "%E4%B8.pdf";
        QTest::newRow("not hex") << QVariant("/d/%ZZ%41") << "%ZZA";
        QTest::newRow("percent at the end") << QVariant("/d/a%4") << "a%4";
        // C0 AF is an overlong encoding of a slash, which strict UTF-8 decoding refuses.
        QTest::newRow("overlong form") << QVariant("/d/%C0%AFx") << "%C0%AFx";
        QTest::newRow("encoded surrogate") << QVariant("/d/%ED%A0%80") << "%ED%A0%80";
        // Decoding works piece by piece: the valid character is decoded, while the bad byte keeps
        // its escape in the original letter case.
        QTest::newRow("valid then invalid byte") << QVariant("/d/%e4%b8%ad%ff") << "中%ff";
        QTest::newRow("blank") << QVariant("   ") << "备用.pdf";
        // The last segment of a content URL is an id rather than a file name, so "1" is not shown.
        QTest::newRow("content URL") << QVariant("content://media/external/1") << "备用.pdf";
        QTest::newRow("ends in a separator") << QVariant("/home/u/ ") << "备用.pdf";
        // QVariant could convert 42 to text, but a value that does not hold a string gives the
        // fallback.
        QTest::newRow("not a string") << QVariant(42) << "备用.pdf";
        QTest::newRow("null") << QVariant() << "备用.pdf";
    }
    void displayName()
    {
        QFETCH(QVariant, path);
        QFETCH(QString, expected);
        // The fallback is passed with outer blanks to check that it is trimmed too.
        QCOMPARE(downloadedFileDisplayName(path, QStringLiteral(" 备用.pdf ")), expected);
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. As the Q_OBJECT class is
// defined in a .cpp file, the generated moc code has to be included after it.
QTEST_GUILESS_MAIN(TstNativeFileNames)
#include "tst_native_file_names.moc"

/*
 * Turns decoded Moodle answers and page markup into the plain data the client shows, and checks
 * what is about to be sent back. The functions share no mutable state and make no web requests
 * themselves: JSON, HTML fragments or links come in, values go out. Missing or malformed input
 * mostly yields zero, an empty value or a skipped entry, while a failed upload or a stale quiz
 * draft raises MoodleApiException. For assignments, findAssignment picks the record and
 * assignmentDetail assembles it, with links passing through the token decorator. For quizzes,
 * parseQuizQuestion builds the questions of a snapshot, and validatedQuizData later holds answer
 * drafts against that same snapshot.
 */
#include "course_site/services/moodle_activity_protocol.h"

#include "core/ecma_regex.h"
#include "core/html_document.h"
#include "core/url_origin.h"
#include "course_site/models/html_plain_text.h"
#include "course_site/models/lenient_json.h"
#include "course_site/services/moodle_api_exception.h"
#include "course_site/services/moodle_client_core.h"
#include "services/web_cookie.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QUrlQuery>

#include <algorithm>

namespace velmira::moodle {

namespace {

// Matches if any one of the three fields contains its needle. Only the item's text is lowered, so
// word and path must be passed in lower case.
bool looksLike(const TimelineItem &item, QStringView word, QStringView path)
{
    return item.moduleName.toLower().contains(word) || item.activityType.toLower().contains(word)
        || item.url.toLower().contains(path);
}

// Lets callers loop over unchecked JSON: a value that is not an array gives an empty list, and
// elements that are not objects are dropped while the others keep their order.
std::vector<QJsonObject> objectsOf(const QJsonValue &value)
{
    std::vector<QJsonObject> out;
    if (!value.isArray())
        return out;
    for (const QJsonValue &element : value.toArray()) {
        if (element.isObject())
            out.push_back(element.toObject());
    }
    return out;
}

// A non-string becomes the empty string, so it cannot equal or contain the non-empty names it is
// compared with.
QString lowerString(const QJsonValue &value)
{
    return value.isString() ? value.toString().toLower() : QString();
}

bool hasVisibleText(const QString &text)
{
    return !text.trimmed().isEmpty();
}

// The query of a link as name/value pairs, decoded the way forms are.
FormFields queryFields(const QUrl &url)
{
    FormFields fields;
    const QString query = url.query(QUrl::FullyEncoded);
    if (query.isEmpty())
        return fields;
    // For "a=1&&b=x+y%2Bz" this sets a to "1" and b to "x y+z"; the empty pair is skipped, and a
    // pair without "=" gets an empty value.
    for (QString pair : query.split(u'&')) {
        if (pair.isEmpty())
            continue;
        // Must come before percent-decoding, otherwise an encoded plus (%2B) would turn into a
        // blank as well.
        pair.replace(u'+', u' ');
        const qsizetype eq = pair.indexOf(u'=');
        const QString name = eq < 0 ? pair : pair.left(eq);
        const QString value = eq < 0 ? QString() : pair.mid(eq + 1);
        fields.set(QUrl::fromPercentEncoding(name.toUtf8()), QUrl::fromPercentEncoding(value.toUtf8()));
    }
    return fields;
}

SubmissionFile fileFrom(const QJsonObject &json)
{
    SubmissionFile file;
    file.name = lenient::text(json, {u"filename", u"fullname"}, QStringLiteral("未命名文件"));
    file.url = lenient::text(json, {u"fileurl", u"url"});
    // The choice goes by whether the key is present, not by its value: a "filesize" of 0 is used
    // even when "size" holds another number.
    file.size = lenient::integer(json.contains(u"filesize") ? json.value(u"filesize") : json.value(u"size"));
    file.mimeType = lenient::text(json, {u"mimetype"});
    file.timeModified = lenient::integer(json.contains(u"timemodified") ? json.value(u"timemodified")
                                                                        : json.value(u"datemodified"));
    return file;
}

// A plugin with no "enabled" entry counts as off. assignmentDetail makes up for that by also
// looking at the plugins of the submission.
bool assignmentConfigEnabled(const QJsonObject &assignment, const QString &plugin)
{
    const auto value = assignmentConfigValue(assignment, plugin, QStringLiteral("enabled"));
    return value && lenient::flag(*value);
}

// Reads only entries of the "file" plugin. A missing entry gives 0, which callers cannot tell from
// a stored 0.
qint64 assignmentConfigInt(const QJsonObject &assignment, const QString &name)
{
    const auto value = assignmentConfigValue(assignment, QStringLiteral("file"), name);
    return value ? lenient::integer(*value) : 0;
}

// Quiz markup.

constexpr int kQuizTextLimit = 4000;
// Besides cutting labels, this is the maxLength of choice and select fields, so it also limits the
// draft values validatedQuizData accepts for them.
constexpr int kQuizLabelLimit = 500;
constexpr int kQuizNumberLimit = 40;
constexpr int kQuizStateLimit = 120;

QString trimmedAttribute(const HtmlElement &element, QStringView name)
{
    return element.attributeOr(name).trimmed();
}

// Looks first for a label whose "for" names the element's id, then for a label that directly wraps
// the element. A label further up the tree is not found, and the result is then empty.
QString quizInputLabel(const HtmlDocument &fragment, const HtmlElement &element)
{
    HtmlElement label;
    const QString id = element.attributeOr(u"id");
    if (!id.isEmpty()) {
        // Ids are compared as plain strings rather than built into a selector, so characters with
        // a meaning in selectors need no escaping.
        for (const HtmlElement &candidate : fragment.select(u"label[for]")) {
            if (candidate.attributeOr(u"for") == id) {
                label = candidate;
                break;
            }
        }
    }
    if (!label) {
        const HtmlElement parent = element.parent();
        if (parent && parent.tagName() == u"label")
            label = parent;
    }
    return label ? boundedQuizText(label.text(), kQuizLabelLimit) : QString();
}

// Keeps the result between 1 and kQuizTextLimit: "20" gives 20, "0" and "-5" give 1, "99999" gives
// 4000, and a missing or non-numeric attribute gives 4000.
int textMaxLength(const HtmlElement &input)
{
    bool ok = false;
    const qint64 value = input.attributeOr(u"maxlength").trimmed().toLongLong(&ok);
    if (!ok)
        return kQuizTextLimit;
    return int(std::clamp<qint64>(value, 1, kQuizTextLimit));
}

QString questionNumberText(const QJsonValue &number)
{
    if (number.isString())
        return number.toString();
    if (number.isDouble()) {
        const double d = number.toDouble();
        // The round trip through qint64 detects whole numbers, which are then printed without a
        // fraction or exponent.
        return d == double(qint64(d)) ? QString::number(qint64(d)) : QString::number(d);
    }
    return QString();
}

} // namespace

// The tests run in order and the first hit wins, so an item that mentions both "assign" and
// "forum" is an assignment. What matches none of them is generic.
TimelineDetailType detailTypeOf(const TimelineItem &item)
{
    if (looksLike(item, u"assign", u"/mod/assign/"))
        return TimelineDetailType::assignment;
    if (looksLike(item, u"forum", u"/mod/forum/"))
        return TimelineDetailType::forum;
    if (looksLike(item, u"mediasite", u"/mod/mediasite/"))
        return TimelineDetailType::mediasite;
    return TimelineDetailType::generic;
}

// Takes the "id" query value, so "/mod/assign/view.php?id=42" gives 42. An invalid link, a missing
// id or a non-numeric one gives 0, so 0 means that no id was found.
qint64 extractCourseModuleId(const QString &url)
{
    const QUrl parsed(url.trimmed());
    if (!parsed.isValid())
        return 0;
    const QString id = QUrlQuery(parsed).queryItemValue(QStringLiteral("id"), QUrl::FullyDecoded);
    bool ok = false;
    const qint64 value = id.trimmed().toLongLong(&ok);
    return ok ? value : 0;
}

// Gives the instance only when the answer's module is of the expected kind, ignoring case. Without
// that check, the instance number of another module type could be taken for, say, an assignment
// id. 0 means no match.
qint64 moduleInstanceFrom(const QJsonValue &answer, const QString &moduleName)
{
    const QJsonObject document = asJsonMap(answer);
    const QJsonValue cm = document.value(u"cm");
    if (!cm.isObject())
        return 0;
    const QJsonObject module = cm.toObject();
    if (lowerString(module.value(u"modname")) != moduleName.toLower())
        return 0;
    return lenient::integer(module.value(u"instance"));
}

// Returns the link with the token in its query only if every check below passes; otherwise the
// trimmed input comes back unchanged. A link that already carries a non-blank token is left alone,
// so decorating twice is harmless.
QString decoratePluginFileUrlWithToken(const QString &url, const QString &token, const QUrl &site)
{
    const QString text = url.trimmed();
    if (text.isEmpty())
        return QString();
    // The token goes only where a browser following the link goes to the
    // site itself, read as browsers read links ("https:\\host",
    // "////host" name other hosts); what is decorated is the link in a form
    // every parser reads alike.
    QString cleaned;
    if (!linkStaysOnOrigin(text, site, &cleaned))
        return text;
    // Raw non-ASCII and blanks are encoded, as browsers do.
    QUrl link(cleaned, QUrl::TolerantMode);
    if (!link.isValid())
        return text;
    // Other pages of the site get no token; only plugin file paths do.
    if (!link.path().contains(u"/pluginfile.php"))
        return text;
    // A relative link has neither scheme nor authority and skips this comparison, having already
    // passed linkStaysOnOrigin. An absolute one must match the site's origin.
    if ((!link.scheme().isEmpty() || !link.authority().isEmpty()) && !cookie_rules::hasSameOrigin(link, site))
        return text;
    FormFields fields = queryFields(link);
    for (const auto &[name, value] : fields.entries()) {
        // A blank "token" value does not count as a token, so the loop goes on and one is set
        // below.
        if (name == u"token" && hasVisibleText(value))
            return text;
    }
    fields.set(QStringLiteral("token"), token);
    // The fields are already percent-encoded. Strict mode takes them as they stand, where tolerant
    // parsing may try to correct them.
    link.setQuery(QString::fromLatin1(fields.encoded()), QUrl::StrictMode);
    return link.toString(QUrl::FullyEncoded);
}

namespace {

// Whether an address found in a description, with `before` what precedes it
// in its attribute value or word, is a link of its own. One inside another
// link ("https:\\evil.test\x?https://…") is not: a browser follows the
// outer one. Nor is one whose host or path holds a character reference,
// which a browser decodes before it reads the link.
bool beginsLinkOfItsOwn(QStringView before, QStringView address)
{
    // Covers unquoted attributes, where the text before the address is something like "href=". In
    // a quoted attribute the caller restarts the word after the quote, so nothing precedes the
    // address.
    static const QRegularExpression attributeName = ecmaRegex(u"^[A-Za-z][A-Za-z0-9_:.-]*=$");
    const qsizetype queryAt = address.indexOf(u'?');
    const qsizetype fragmentAt = address.indexOf(u'#');
    qsizetype beforeQuery = address.size();
    if (queryAt >= 0)
        beforeQuery = queryAt;
    // The earlier of "?" and "#" ends the host and path. An "&" after that point is accepted, so
    // "…/a.pdf?x=1&amp;y=2" can still be a link of its own.
    if (fragmentAt >= 0 && fragmentAt < beforeQuery)
        beforeQuery = fragmentAt;
    if (address.left(beforeQuery).contains(u'&'))
        return false;
    if (before.isEmpty() || attributeName.match(before).hasMatch())
        return true;
    static const QString urlMarks = QStringLiteral(":/\\?#@&=%");
    // Plain text stuck to the address, such as an opening bracket, is fine. Any of these marks
    // suggests an enclosing link: "x?u=" fails the attribute pattern because of its "?" and is
    // refused here.
    return std::none_of(before.cbegin(), before.cend(), [](QChar c) { return urlMarks.contains(c); });
}

} // namespace

// Works in three ordered steps: placeholders of known files become their links, plugin file links
// in the text get the token, and leftover placeholders become the site address. Because the last
// step comes after the token pass, links made by it carry no token.
QString normalizeAssignmentIntroHtml(const QString &html, const std::vector<SubmissionFile> &introFiles,
                                     const QString &token, const QString &siteBaseUrl)
{
    QString out = html.trimmed();
    if (out.isEmpty())
        return QString();
    const QUrl site(siteBaseUrl);
    static const QString placeholder = QStringLiteral("@@PLUGINFILE@@/");
    for (const SubmissionFile &file : introFiles) {
        // Files from extractAssignmentIntroFiles arrive already decorated, and the repeated call
        // then returns them as they are. Files from elsewhere get their token here.
        const QString link = decoratePluginFileUrlWithToken(file.url, token, site);
        if (link.isEmpty())
            continue;
        const QString name = file.name.trimmed();
        if (name.isEmpty())
            continue;
        // The name may appear raw or percent-encoded, so "my file.pdf" is looked for both as "my
        // file.pdf" and as "my%20file.pdf".
        out.replace(placeholder + name, link);
        // RFC 2396's unreserved marks stay as they are, as the site writes them.
        out.replace(placeholder + QString::fromLatin1(QUrl::toPercentEncoding(name, "!*'()")), link);
    }
    static const QRegularExpression pluginLinks[] = {
        ecmaRegex(uR"((https?://[^"\s>]*?/pluginfile\.php[^"\s>]*))", QRegularExpression::CaseInsensitiveOption),
        ecmaRegex(uR"((https?://[^"\s>]*?/webservice/pluginfile\.php[^"\s>]*))",
                  QRegularExpression::CaseInsensitiveOption),
    };
    // Each pass rebuilds the text from the result of the previous one. The second pattern meets
    // links the first pass has handled; those with a token come back from the decorator unchanged.
    for (const QRegularExpression &pattern : pluginLinks) {
        QString replaced;
        qsizetype last = 0;
        // One walk along the text: where the current attribute value or word
        // began.
        qsizetype read = 0;
        // Position just after the last blank, quote or angle bracket seen. What lies between it
        // and a match is what beginsLinkOfItsOwn judges.
        qsizetype wordStart = 0;
        for (auto it = pattern.globalMatch(out); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            // The scan position only moves forward across matches, so the text is walked once per
            // pattern however many links it holds. It stops at the start of the match, keeping the
            // link's own characters out of the preceding text.
            for (; read < match.capturedStart(); ++read) {
                const QChar c = out.at(read);
                if (c.isSpace() || c == u'"' || c == u'\'' || c == u'<' || c == u'>')
                    wordStart = read + 1;
            }
            // Copies the untouched stretch since the previous match; the tail after the last match
            // is added behind the loop. Building a second string keeps the match offsets valid,
            // since they refer to the old text.
            replaced += QStringView(out).mid(last, match.capturedStart() - last);
            const QStringView before = QStringView(out).mid(wordStart, match.capturedStart() - wordStart);
            if (beginsLinkOfItsOwn(before, match.capturedView(1)))
                replaced += decoratePluginFileUrlWithToken(match.captured(1), token, site);
            else
                replaced += match.capturedView(1);
            last = match.capturedEnd();
        }
        replaced += QStringView(out).mid(last);
        out = replaced;
    }
    out.replace(QStringLiteral("@@PLUGINFILE@@"), siteBaseUrl);
    return out;
}

// Searches the courses in turn and returns the first assignment with this id. An empty object
// means there is none, so callers need to test for that.
QJsonObject findAssignment(const QJsonValue &answer, qint64 assignId)
{
    const QJsonValue courses = asJsonMap(answer).value(u"courses");
    for (const QJsonObject &course : objectsOf(courses)) {
        const QJsonValue assignments = course.value(u"assignments");
        for (const QJsonObject &assignment : objectsOf(assignments)) {
            if (lenient::integer(assignment.value(u"id")) == assignId)
                return assignment;
        }
    }
    return QJsonObject();
}

std::vector<SubmissionFile> extractAssignmentIntroFiles(const QJsonObject &assignment, const QString &token,
                                                        const QUrl &site)
{
    // An "introattachments" key wins even when its list is empty; "introfiles" is read only if
    // that key is absent.
    const QJsonValue list = assignment.contains(u"introattachments") ? assignment.value(u"introattachments")
                                                                     : assignment.value(u"introfiles");
    std::vector<SubmissionFile> files;
    for (const QJsonObject &json : objectsOf(list)) {
        SubmissionFile file = fileFrom(json);
        file.url = decoratePluginFileUrlWithToken(file.url, token, site);
        files.push_back(std::move(file));
    }
    return files;
}

// Walks plugins, their file areas and the files in them, keeping the order of the answer. Unlike
// the intro files, these keep the address as given, without a token.
std::vector<SubmissionFile> extractSubmissionFiles(const QJsonObject &submission)
{
    std::vector<SubmissionFile> files;
    for (const QJsonObject &plugin : objectsOf(submission.value(u"plugins"))) {
        // A substring test, so any type containing "file" qualifies, whereas
        // submissionPluginExists wants the whole type to match.
        if (!lowerString(plugin.value(u"type")).contains(u"file"))
            continue;
        for (const QJsonObject &area : objectsOf(plugin.value(u"fileareas"))) {
            for (const QJsonObject &json : objectsOf(area.value(u"files")))
                files.push_back(fileFrom(json));
        }
    }
    return files;
}

// Plugin and name are compared without regard to case, and the first matching entry wins. nullopt
// means no such entry; an entry that lacks "value" still returns an optional, holding an undefined
// JSON value.
std::optional<QJsonValue> assignmentConfigValue(const QJsonObject &assignment, const QString &plugin,
                                                const QString &name)
{
    for (const QJsonObject &config : objectsOf(assignment.value(u"configs"))) {
        if (lowerString(config.value(u"plugin")) == plugin.toLower()
            && lowerString(config.value(u"name")) == name.toLower())
            return config.value(u"value");
    }
    return std::nullopt;
}

bool submissionPluginExists(const QJsonObject &submission, const QString &type)
{
    const auto plugins = objectsOf(submission.value(u"plugins"));
    return std::any_of(plugins.cbegin(), plugins.cend(), [&](const QJsonObject &plugin) {
        return lowerString(plugin.value(u"type")) == type.toLower();
    });
}

// Returns the first editor text that is more than blanks, taken from plugins whose type contains
// "feedback". Later texts are not joined to it.
QString extractFeedback(const QJsonObject &submission)
{
    for (const QJsonObject &plugin : objectsOf(submission.value(u"plugins"))) {
        if (!lowerString(plugin.value(u"type")).contains(u"feedback"))
            continue;
        for (const QJsonObject &field : objectsOf(plugin.value(u"editorfields"))) {
            const QJsonValue text = field.value(u"text");
            if (text.isString() && hasVisibleText(text.toString()))
                return text.toString().trimmed();
        }
    }
    return QString();
}

// Recognises the error by its wording, in either of two forms and in any case. A message
// translated into another language matches only if it still contains one of them.
bool isAssignRecordError(const QString &message)
{
    const QString lower = message.toLower();
    return lower.contains(u"can't find data record in database table assign") || lower.contains(u"invalidrecord");
}

// Combines the assignment record with the user's last attempt. Either object may be empty, in
// which case the fields read from it fall back to their defaults.
TimelineDetailData assignmentDetail(const TimelineItem &item, qint64 assignId, const QJsonObject &assignment,
                                    const QJsonObject &lastAttempt, const QString &token, const QUrl &site,
                                    const QString &siteBaseUrl)
{
    TimelineDetailData detail;
    detail.item = item;
    detail.type = TimelineDetailType::assignment;
    detail.instanceId = assignId;

    const QString intro = lenient::text(assignment, {u"intro", u"activity"});
    // Must be filled before introHtml below, which uses these files to resolve the placeholders in
    // the description.
    detail.introFiles = extractAssignmentIntroFiles(assignment, token, site);
    detail.title = lenient::text(assignment, {u"name"}, item.name);
    detail.introText = stripHtml(intro);
    detail.introHtml = normalizeAssignmentIntroHtml(intro, detail.introFiles, token, siteBaseUrl);
    detail.openDateSeconds = lenient::integer(assignment.value(u"allowsubmissionsfromdate"));
    detail.dueDateSeconds = lenient::integer(assignment.value(u"duedate"));
    detail.cutoffDateSeconds = lenient::integer(assignment.value(u"cutoffdate"));
    detail.gradingDueDateSeconds = lenient::integer(assignment.value(u"gradingduedate"));

    const QJsonValue submissionValue = lastAttempt.value(u"submission");
    // Without a submission the readers below get an empty object, so the file list and the
    // feedback come out empty and no further null checks are needed.
    const QJsonObject submission = submissionValue.isObject() ? submissionValue.toObject() : QJsonObject();
    detail.submissionStatus = lenient::text(submission, {u"status", u"submissionstatus"});
    detail.gradingStatus = lenient::text(lastAttempt, {u"gradingstatus"});
    detail.canEdit = lenient::flag(lastAttempt.value(u"canedit"));
    detail.feedbackText = extractFeedback(submission);
    detail.submissionFiles = extractSubmissionFiles(submission);

    // Either source is enough: the assignment's settings, or a plugin already present in the
    // submission. This covers answers in which the settings are missing.
    detail.fileSubmissionEnabled = assignmentConfigEnabled(assignment, QStringLiteral("file"))
        || submissionPluginExists(submission, QStringLiteral("file"));
    detail.onlineTextEnabled = assignmentConfigEnabled(assignment, QStringLiteral("onlinetext"))
        || submissionPluginExists(submission, QStringLiteral("onlinetext"));
    detail.maxFileSubmissions = assignmentConfigInt(assignment, QStringLiteral("maxfilesubmissions"));
    detail.maxSubmissionSizeBytes = assignmentConfigInt(assignment, QStringLiteral("maxsubmissionsizebytes"));
    return detail;
}

// Returns normally only for HTTP 200 with a non-empty JSON array. "[]", "{}" or a bare value ends
// in the format error.
void checkUploadAnswer(int status, const QByteArray &body)
{
    if (status != 200)
        throw MoodleApiException(QStringLiteral("文件上传失败（HTTP %1）。").arg(status));
    const QJsonValue answer = decodeDynamicJson(body);
    // Tested before the general format error so that the user sees the site's own message when the
    // object names an exception.
    if (answer.isObject()) {
        const QJsonValue exception = answer.toObject().value(u"exception");
        if (exception.isString() && hasVisibleText(exception.toString()))
            throw MoodleApiException(extractWsError(answer.toObject()));
    }
    if (answer.isArray() && !answer.toArray().isEmpty())
        return;
    throw MoodleApiException(QStringLiteral("文件上传返回格式异常。"));
}

// Takes either a bare array of forums or an object that holds them under "forums"; any other value
// gives an empty list.
std::vector<QJsonObject> extractForums(const QJsonValue &answer)
{
    if (answer.isArray())
        return objectsOf(answer);
    if (answer.isObject())
        return objectsOf(answer.toObject().value(u"forums"));
    return {};
}

std::vector<ForumDiscussion> extractForumDiscussions(const QJsonValue &value)
{
    std::vector<ForumDiscussion> discussions;
    for (const QJsonObject &json : objectsOf(value)) {
        ForumDiscussion discussion;
        // When both keys are there, "discussion" wins: {"id": 7, "discussion": 3} gives 3.
        discussion.id = lenient::integer(json.contains(u"discussion") ? json.value(u"discussion") : json.value(u"id"));
        discussion.subject = lenient::text(json, {u"subject", u"name"}, QStringLiteral("无标题讨论"));
        discussion.excerpt = stripHtml(lenient::text(json, {u"message", u"intro"}));
        discussion.author = lenient::text(json, {u"userfullname", u"usermodifiedfullname", u"usercreatedfullname"},
                                          QStringLiteral("未知用户"));
        discussion.timeModified = lenient::integer(json.contains(u"timemodified") ? json.value(u"timemodified")
                                                                                  : json.value(u"timecreated"));
        discussion.replyCount = lenient::integer(json.value(u"numreplies"));
        discussion.pinned = lenient::flag(json.value(u"pinned"));
        discussion.locked = lenient::flag(json.value(u"locked"));
        discussions.push_back(std::move(discussion));
    }
    return discussions;
}

std::vector<ForumPost> readForumPosts(const QJsonObject &answer)
{
    std::vector<ForumPost> posts;
    for (const QJsonObject &json : objectsOf(answer.value(u"posts"))) {
        ForumPost post;
        post.subject = lenient::text(json, {u"subject"}, QStringLiteral("无标题"));
        post.message = stripHtml(lenient::text(json, {u"message"}));
        post.author = lenient::text(json, {u"userfullname"}, QStringLiteral("未知用户"));
        // The first key present decides. An edited post thus carries its modification time in
        // timeCreated, and the sort below places it by that time.
        const QJsonValue time = json.contains(u"modified") ? json.value(u"modified")
            : json.contains(u"created")                    ? json.value(u"created")
                                                           : json.value(u"timecreated");
        post.timeCreated = lenient::integer(time);
        post.isPrivateReply = lenient::flag(json.value(u"isprivatereply"));
        posts.push_back(std::move(post));
    }
    // Oldest first. The stable sort keeps posts with equal times, including those without one, in
    // the order of the answer.
    std::stable_sort(posts.begin(), posts.end(),
                     [](const ForumPost &a, const ForumPost &b) { return a.timeCreated < b.timeCreated; });
    return posts;
}

// Joins at most four messages with blanks. Empty ones are skipped and do not count towards the
// four.
QString quizMessages(const QJsonObject &answer)
{
    QStringList texts;
    for (const QJsonObject &json : objectsOf(answer.value(u"messages"))) {
        const QString text = lenient::text(json, {u"message"});
        if (!text.isEmpty())
            texts << text;
        if (texts.size() == 4)
            break;
    }
    return texts.join(u' ');
}

// Chooses the attempt with the highest id among those in progress. With ids 5 (finished), 3 and 4
// (both in progress) the result is 4; nullopt means there is nothing to continue.
std::optional<QJsonObject> pickQuizAttempt(const QJsonObject &answer)
{
    std::optional<QJsonObject> best;
    qint64 bestId = 0;
    for (const QJsonObject &attempt : objectsOf(answer.value(u"attempts"))) {
        if (lenient::text(attempt, {u"state"}) != u"inprogress")
            continue;
        const qint64 id = lenient::integer(attempt.value(u"id"));
        // Testing for an empty best first lets an attempt through whose id reads as 0, which would
        // not beat the starting bestId.
        if (!best || id > bestId) {
            best = attempt;
            bestId = id;
        }
    }
    return best;
}

// Collapses runs of white space to one blank and drops them at both ends, so "  a \n b " becomes
// "a b". The limit counts UTF-16 units after collapsing.
QString boundedQuizText(const QString &text, int limit)
{
    QString out;
    out.reserve(text.size());
    bool pendingBlank = false;
    for (const QChar c : text) {
        if (isEcmaWhiteSpace(c)) {
            // Only remembers the blank: it is written once another character follows, which drops
            // trailing white space, and is ignored while the output is empty, which drops leading
            // white space.
            pendingBlank = !out.isEmpty();
            continue;
        }
        if (pendingBlank) {
            out.append(u' ');
            pendingBlank = false;
        }
        out.append(c);
    }
    if (out.size() > limit)
        out.truncate(limit);
    return out;
}

// Reads the answerable controls of one question from its HTML. The resulting fields are ordered by
// kind: text inputs, choice groups, text areas, then lists. Controls without a name, of another
// question or locked are left out.
std::optional<QuizQuestionData> parseQuizQuestion(const QJsonObject &question)
{
    const qint64 slot = lenient::integer(question.value(u"slot"));
    const QString markup = lenient::text(question, {u"html"});
    // The upper bound protects the narrowing to int below; slots count from 1, so a missing one
    // that reads as 0 is refused too.
    if (slot < 1 || slot > std::numeric_limits<int>::max() || markup.isEmpty())
        return std::nullopt;

    const HtmlDocument fragment = HtmlDocument::parse(markup);
    QuizQuestionData data;
    data.slot = int(slot);

    // The name and value are stored unchanged and sent back with the answers. If the input is
    // missing they stay empty, and validatedQuizData refuses to save this question.
    const HtmlElement sequenceCheck = fragment.selectFirst(uR"(input[name$=":sequencecheck"])");
    data.sequenceCheckName = trimmedAttribute(sequenceCheck, u"name");
    data.sequenceCheckValue = trimmedAttribute(sequenceCheck, u"value");

    // The trailing underscore closes the slot number: for slot 3, "q12:3_answer" matches but
    // "q12:31_answer" does not.
    const QRegularExpression ownName(QStringLiteral("^q[0-9]+:") + QString::number(slot) + QStringLiteral("_"));
    const auto belongs = [&](const HtmlElement &element) {
        return ownName.match(trimmedAttribute(element, u"name")).hasMatch();
    };
    const auto locked = [](const HtmlElement &element) {
        return element.hasAttribute(u"disabled") || element.hasAttribute(u"readonly");
    };

    std::vector<QuizAnswerField> textFields;
    // QHash keeps no order, so this list remembers in which order the choice groups first appeared
    // in the markup.
    QStringList choiceNames;
    QHash<QString, QList<HtmlElement>> choiceInputs;
    for (const HtmlElement &input : fragment.select(u"input[name]")) {
        const QString name = trimmedAttribute(input, u"name");
        // The sequence check shares the question's name prefix and has to be excluded by name, or
        // it could be offered as an answer.
        if (!belongs(input) || name == data.sequenceCheckName || locked(input))
            continue;
        // An input without a type is a text field, as in HTML. Types not handled below, such as
        // hidden or submit, yield no field.
        const QString type = input.attributeOr(u"type", QStringLiteral("text")).toLower();
        if (type == u"radio" || type == u"checkbox") {
            if (!choiceInputs.contains(name))
                choiceNames << name;
            choiceInputs[name].append(input);
        } else if (type == u"text" || type == u"number") {
            QuizAnswerField field;
            field.name = name;
            field.kind = QuizAnswerFieldKind::text;
            field.label = quizInputLabel(fragment, input);
            field.values = {input.attributeOr(u"value")};
            field.maxLength = textMaxLength(input);
            textFields.push_back(std::move(field));
        }
    }

    std::vector<QuizAnswerField> fields = std::move(textFields);
    // Inputs sharing a name form one field, with one option per input that has a value. Two radios
    // "0" and "1", the second checked, give two options and the value "1".
    for (const QString &name : std::as_const(choiceNames)) {
        QuizAnswerField field;
        field.name = name;
        field.kind = QuizAnswerFieldKind::choice;
        field.maxLength = kQuizLabelLimit;
        for (const HtmlElement &input : choiceInputs.value(name)) {
            const QString value = input.attributeOr(u"value");
            if (!value.isEmpty())
                field.options.push_back({value, quizInputLabel(fragment, input)});
            if (input.hasAttribute(u"checked") && !value.isEmpty())
                field.values << value;
            if (input.attributeOr(u"type").toLower() == u"checkbox")
                field.multiple = true;
        }
        // A group whose inputs have no values has nothing to choose from and is dropped.
        if (!field.options.empty())
            fields.push_back(std::move(field));
    }

    for (const HtmlElement &area : fragment.select(u"textarea[name]")) {
        if (!belongs(area) || locked(area))
            continue;
        QuizAnswerField field;
        field.name = trimmedAttribute(area, u"name");
        field.kind = QuizAnswerFieldKind::text;
        field.label = quizInputLabel(fragment, area);
        field.values = {area.text()};
        field.maxLength = kQuizTextLimit;
        fields.push_back(std::move(field));
    }

    for (const HtmlElement &list : fragment.select(u"select[name]")) {
        // A read-only list still counts: browsers ignore readonly on selects.
        if (!belongs(list) || list.hasAttribute(u"disabled"))
            continue;
        QuizAnswerField field;
        field.name = trimmedAttribute(list, u"name");
        field.kind = QuizAnswerFieldKind::select;
        // Options with an empty value are kept here, unlike in choice groups, so a draft may set
        // the list back to its blank entry.
        for (const HtmlElement &option : list.select(u"option"))
            field.options.push_back({option.attributeOr(u"value"), boundedQuizText(option.text(), kQuizLabelLimit)});
        // Only options marked in the markup count. A list without such a mark gets no current
        // value, although a browser may display its first option.
        for (const HtmlElement &option : list.select(u"option[selected]"))
            field.values << option.attributeOr(u"value");
        field.multiple = list.hasAttribute(u"multiple");
        field.label = quizInputLabel(fragment, list);
        field.maxLength = kQuizLabelLimit;
        fields.push_back(std::move(field));
    }
    data.fields = std::move(fields);

    const HtmlElement number = fragment.selectFirst(u".qno");
    // The number shown on the page wins, then the one in the JSON, then the slot. The slot is used
    // only if the page has no number element.
    QString numberText = number ? number.text() : questionNumberText(question.value(u"number"));
    if (!number && numberText.isEmpty())
        numberText = QString::number(slot);
    data.number = boundedQuizText(numberText, kQuizNumberLimit);
    data.type = lenient::text(question, {u"type"}, QStringLiteral("unknown"));
    const HtmlElement text = fragment.selectFirst(u".qtext");
    data.text = boundedQuizText(text ? text.text() : QString(), kQuizTextLimit);
    const HtmlElement state = fragment.selectFirst(u".state");
    data.state = boundedQuizText(state ? state.text() : lenient::text(question, {u"status"}), kQuizStateLimit);
    return data;
}

// Checks the drafts against the snapshot and builds the name and value pairs to send. Any mismatch
// throws before anything is returned, so a caller cannot end up saving only the valid part.
WsValue::List validatedQuizData(const QuizAttemptSnapshot &snapshot, const std::vector<QuizAnswerDraft> &drafts)
{
    if (!snapshot.hasActiveAttempt())
        throw MoodleApiException(QStringLiteral("测验作答状态已变化，请重新读取题目。"));
    if (drafts.empty())
        throw MoodleApiException(QStringLiteral("没有可保存的测验答案。"));

    // The pointers lead into the snapshot, which outlives this call, and they also serve below to
    // tell questions apart.
    const auto questionOf = [&](int slot) -> const QuizQuestionData * {
        for (const QuizQuestionData &question : snapshot.questions) {
            if (question.slot == slot)
                return &question;
        }
        return nullptr;
    };

    WsValue::List data;
    QSet<QString> usedNames;
    std::vector<const QuizQuestionData *> touched;
    for (const QuizAnswerDraft &draft : drafts) {
        const QuizQuestionData *question = questionOf(draft.slot);
        const QuizAnswerField *field = nullptr;
        int matches = 0;
        if (question) {
            for (const QuizAnswerField &candidate : question->fields) {
                if (candidate.name == draft.fieldName) {
                    field = &candidate;
                    ++matches;
                }
            }
        }
        // The field must occur exactly once in the question, and a name may be used by one draft
        // only. A second draft for the same name is refused, even for a field marked multiple.
        if (!question || usedNames.contains(draft.fieldName) || matches != 1)
            throw MoodleApiException(QStringLiteral("测验答案字段已变化，请重新生成答案。"));
        usedNames.insert(draft.fieldName);
        if (draft.value.size() > field->maxLength)
            throw MoodleApiException(QStringLiteral("测验答案超过允许长度。"));
        // Text fields have no options and skip this test. For the others the value must equal one
        // of the options read from the page.
        if (!field->options.empty()
            && std::none_of(field->options.cbegin(), field->options.cend(),
                            [&](const QuizAnswerOption &option) { return option.value == draft.value; }))
            throw MoodleApiException(QStringLiteral("测验选项已变化，请重新生成答案。"));
        data.push_back(WsValue::Map{{QStringLiteral("name"), draft.fieldName}, {QStringLiteral("value"), draft.value}});
        // Records a question once however many of its fields are answered, so its sequence check
        // is sent once.
        if (std::find(touched.cbegin(), touched.cend(), question) == touched.cend())
            touched.push_back(question);
    }
    // The checks follow all the answers: two drafts for slot 1 and one for slot 2 give three
    // answer pairs and then two check pairs. Moodle compares these values with its own state to
    // notice that a question has changed meanwhile.
    for (const QuizQuestionData *question : touched) {
        if (question->sequenceCheckName.isEmpty() || question->sequenceCheckValue.isEmpty())
            throw MoodleApiException(QStringLiteral("测验题目版本信息缺失，请重新打开原生测验页面。"));
        data.push_back(WsValue::Map{{QStringLiteral("name"), question->sequenceCheckName},
                                    {QStringLiteral("value"), question->sequenceCheckValue}});
    }
    return data;
}

} // namespace velmira::moodle

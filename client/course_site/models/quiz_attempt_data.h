#pragma once

#include <QString>
#include <QStringList>

#include <vector>

namespace velmira {

enum class QuizAnswerFieldKind {
    choice, // radio buttons or check boxes of one name
    select, // a drop-down list
    text,   // a text box or text area
};

struct QuizAnswerOption {
    QString value;
    QString label;
};

// One answerable form field of a question; `name` is what the site expects back.
struct QuizAnswerField {
    QString name;
    QuizAnswerFieldKind kind = QuizAnswerFieldKind::text;
    // Empty for choice fields.
    QString label;
    // What is entered or selected now.
    QStringList values;
    // Empty for text fields.
    std::vector<QuizAnswerOption> options;
    // In UTF-16 code units.
    int maxLength = 0;
    bool multiple = false;
};

struct QuizQuestionData {
    int slot = 0;
    QString number;
    QString type;
    QString text;
    QString state;
    // The question version the site checks on save; empty when the page has none.
    QString sequenceCheckName;
    QString sequenceCheckValue;
    std::vector<QuizAnswerField> fields;
};

// What the client knows of the user's unfinished attempt.
struct QuizAttemptSnapshot {
    // The timeline item's id in decimal.
    QString itemId;
    qint64 quizId = 0;
    // 0 when there is no unfinished attempt.
    qint64 attemptId = 0;
    // "inprogress", or "not_started" without an attempt.
    QString state;
    bool canStart = false;
    bool hasEditableQuestions = false;
    bool hasAttempt = false;
    QString messages;
    // By slot.
    std::vector<QuizQuestionData> questions;
    // The page limit ended the read while the site reported further pages.
    bool truncated = false;

    bool hasActiveAttempt() const { return attemptId >= 1 && state == u"inprogress"; }
};

// One answer to send, checked against the snapshot it was made from.
struct QuizAnswerDraft {
    int slot = 0;
    QString fieldName;
    QString value;

    // {"slot": …, "field_name": …, "value": …}
    QString toJson() const;
};

} // namespace velmira

#pragma once

#include <QtCore/QJsonValue>
#include <QtCore/QString>

/// What one result of the module says, read the way the panel shows it.
///
/// A section carries the answer's next piece of text in "content" and, from a model that thinks
/// aloud, its reasoning in "reasoning". Every failure is final and has a non-zero "code": an
/// error of the module ({"code", "msg"}), an answer of the service that reports a failure (the
/// whole answer object) or a refusal of the push connection.
struct ChatResult
{
    QString content; ///< the answer's text in this section, as Markdown
    QString reasoning; ///< the model's reasoning in this section, plain text
    QString sessionId; ///< the service's "chat_sess_id" for the conversation, when it names one
    bool failed = false;
    int code = 0; ///< the failure's code (0 for a failed answer that gives none)
    QString message; ///< the failure's text, as the module or the service wrote it

    static ChatResult read(const QJsonValue& result);
};

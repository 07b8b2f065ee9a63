#pragma once

#include <QtCore/QJsonObject>
#include <QtWidgets/QWidget>
#include <memory>

class IZoAiChatClient;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

/// A chat panel as an editor embeds the module: a question box, an answer view that fills as the
/// answer's sections stream in, a Stop button that dismisses the rest of the answer, and a status
/// line with the request id and any error.
///
/// The panel creates its own client, so it must be created on a thread with a running Qt event
/// loop (the GUI thread): every result arrives there, and the panel's widgets are touched only
/// there. Destroying the panel destroys the client, after which no callback runs any more.
class ChatPanel : public QWidget
{
    Q_OBJECT
public:
    /// params: the request parameters of every turn (the road, "timeout_ms", ...); the panel adds
    /// its own "request_id". data: the members every turn's data starts from; the panel adds
    /// "question".
    explicit ChatPanel(
        const QJsonObject& params, const QJsonObject& data = {}, QWidget* parent = nullptr);
    ~ChatPanel() override;

public slots:
    /// Sends the question box's text; does nothing while an answer is streaming.
    void ask();
    /// Dismisses the rest of the current answer; what has arrived stays in the view.
    void stop();

signals:
    /// The current turn is over: its final result arrived or it was stopped.
    void turnEnded();

private:
    struct Turn;
    void onResult(const std::shared_ptr<Turn>& turn, const QJsonValue& result, bool finished);
    void endTurn(const QString& status);

    QJsonObject turnParams;
    QJsonObject turnData;
    IZoAiChatClient* client = nullptr;
    std::shared_ptr<Turn> currentTurn; // the turn on screen; null when none is streaming
    QLineEdit* questionEdit = nullptr;
    QPushButton* askButton = nullptr;
    QPushButton* stopButton = nullptr;
    QPlainTextEdit* answerView = nullptr;
    QLabel* statusLabel = nullptr;
};

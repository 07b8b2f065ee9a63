#pragma once

#include <QtWidgets/QLabel>

/// The panel's status line: one line of text, cut to the width it is given with "…" at the end,
/// the whole text on hover. It never asks for more width than its layout gives it, so a long
/// error cannot push the window wider (or its buttons off the screen).
class StatusLine : public QLabel
{
public:
    explicit StatusLine(QWidget* parent = nullptr);

    /// Shows text on one line (line breaks become spaces); the tooltip shows it whole.
    void showStatus(const QString& text);
    /// The text as given, before it was cut to fit.
    QString status() const { return fullText; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fit();

    QString fullText;
};

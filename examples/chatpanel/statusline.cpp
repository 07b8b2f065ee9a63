#include "statusline.h"

#include <QtGui/QTextDocument>

StatusLine::StatusLine(QWidget* parent)
    : QLabel(parent)
{
    // Ignored: the label's wish for the width of its whole text plays no part in the layout,
    // and its minimum width is 0. The height stays that of one line.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::TextSelectableByMouse); // request ids get copied
}

void StatusLine::showStatus(const QString& text)
{
    fullText = text;
    // As rich text the tooltip wraps; a plain one would be one line as wide as the text.
    setToolTip(Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal));
    fit();
}

void StatusLine::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    fit();
}

void StatusLine::fit()
{
    const QString line = fullText.simplified();
    setText(fontMetrics().elidedText(line, Qt::ElideRight, contentsRect().width()));
}

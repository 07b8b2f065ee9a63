#pragma once

#include <QtGui/QColor>
#include <QtGui/QTextDocumentFragment>

/// The rich text of an answer's Markdown (GitHub's dialect), to be inserted into a document: code
/// blocks and code spans in a fixed-pitch font on codeGround, images as their alternative text
/// (so nothing is ever loaded for them), raw HTML as text. Markdown that is still arriving (an
/// open code fence, half an emphasis) renders as far as it goes.
///
/// The fragment starts with an empty block, which takes the format of the block it is inserted
/// into.
QTextDocumentFragment markdownFragment(const QString& markdown, const QColor& codeGround);

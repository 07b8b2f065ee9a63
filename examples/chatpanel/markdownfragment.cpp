#include "markdownfragment.h"

#include <QtGui/QFontDatabase>
#include <QtGui/QFontInfo>
#include <QtGui/QTextBlock>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <utility>
#include <vector>

namespace {

constexpr qreal kCodeEndPointSize = 3;

QString codeFamily()
{
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Without a desktop theme (the offscreen platform, bare window managers) Qt's fixed font is
    // the ordinary one; fontconfig's alias finds a real fixed-pitch font.
    return QFontInfo(fixed).fixedPitch() ? fixed.family() : QStringLiteral("monospace");
}

bool isCode(const QTextBlock& block)
{
    return block.isValid() && block.blockFormat().hasProperty(QTextFormat::BlockCodeLanguage);
}

void select(QTextCursor& cursor, int position, int length)
{
    cursor.setPosition(position);
    cursor.setPosition(position + length, QTextCursor::KeepAnchor);
}

/// Each image becomes "[its alternative text]" (or its address): laying an image out loads it,
/// and the text view reads the local file that an answer names.
void replaceImages(QTextDocument& document)
{
    // Positions first, changes after: a change splits and joins the fragments being walked.
    std::vector<std::pair<int, QString>> images;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (!format.isImageFormat())
                continue;
            QString alt = format.stringProperty(QTextFormat::ImageAltText);
            if (alt.isEmpty())
                alt = format.toImageFormat().name();
            for (int i = 0; i < it.fragment().length(); ++i) // one character per image
                images.emplace_back(
                    it.fragment().position() + i, QLatin1Char('[') + alt + QLatin1Char(']'));
        }
    }
    // From the end, so that the positions before each one hold.
    QTextCursor cursor(&document);
    for (auto it = images.rbegin(); it != images.rend(); ++it) {
        select(cursor, it->first, 1);
        cursor.insertText(it->second, QTextCharFormat());
    }
}

/// Code blocks and code spans in a fixed-pitch font on the ground. Qt's importer takes the
/// platform's fixed font, which is not always one.
void styleCode(QTextDocument& document, const QColor& ground)
{
    QTextCharFormat code;
    code.setFontFamily(codeFamily());
    code.setFontFixedPitch(true);
    QTextBlockFormat codeBlock;
    codeBlock.setBackground(ground);
    QTextCharFormat codeEnd; // the height of an empty line is that of its font
    codeEnd.setFontPointSize(kCodeEndPointSize);
    std::vector<std::pair<int, int>> spans;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        if (isCode(block)) {
            QTextCursor cursor(block);
            cursor.mergeBlockFormat(codeBlock);
            cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
            cursor.mergeCharFormat(code);
            // The importer ends a code block with an empty line of its own: a little room
            // below the code, not a whole line.
            if (block.length() == 1 && !isCode(block.next()))
                cursor.mergeBlockCharFormat(codeEnd);
            continue;
        }
        // The importer gives code spans, and nothing else, a font family of their own.
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().hasProperty(QTextFormat::FontFamily))
                spans.emplace_back(it.fragment().position(), it.fragment().length());
    }
    QTextCharFormat codeSpan = code;
    codeSpan.setBackground(ground);
    QTextCursor cursor(&document);
    for (const auto& [position, length] : spans) {
        select(cursor, position, length);
        cursor.mergeCharFormat(codeSpan);
    }
}

} // namespace

QTextDocumentFragment markdownFragment(const QString& markdown, const QColor& codeGround)
{
    QTextDocument document;
    // Raw HTML stays text: an answer is the service's, or a model's, text.
    document.setMarkdown(markdown,
        QTextDocument::MarkdownFeatures(
            QTextDocument::MarkdownDialectGitHub | QTextDocument::MarkdownNoHTML));
    replaceImages(document);
    styleCode(document, codeGround);
    // The first block of a fragment is merged into the block it is inserted into and takes that
    // block's format: an empty one goes first, so that the answer's first heading, list item or
    // code line keeps its own.
    QTextCursor start(&document);
    start.insertBlock();
    start.movePosition(QTextCursor::Start);
    start.setBlockFormat(QTextBlockFormat());
    return QTextDocumentFragment(&document);
}

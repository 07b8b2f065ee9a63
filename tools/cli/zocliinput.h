#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

/// Where zoai-chat --interactive reads its questions: the lines of standard input. Lives on the
/// thread that made it and reads without blocking its event loop.
class ZoCliInput : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    /// Ready for the next question: a terminal shows the prompt and lets the user edit the line.
    virtual void prompt() { }
    /// An answer (or a notice) is about to be written: a prompt being edited gives up the line.
    virtual void hold() { }

signals:
    void sigLine(const QString& line);
    /// The end of the input (Ctrl-D on a terminal); a last line without a line end comes first.
    void sigEnd();
};

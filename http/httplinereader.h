#pragma once

#include <QtCore/QByteArray>

/// One step of the event-stream line grammar, kept apart from the reply so that it can be fed
/// from any source.
class HttpLineReader
{
public:
    enum class Kind {
        None, ///< nothing to deliver (empty line or event line)
        Answer, ///< an ordinary unit
        Heartbeat, ///< the data line after an "event:heartbeat" line
    };
    /// Classifies one raw line (line end included or not) and returns the unit in unit.
    Kind take(const QByteArray& line, QByteArray& unit);
    /// Whether the last unit taken came from a "data:" line: a line of an event stream, whatever
    /// the reply's type says.
    bool lastWasDataLine() const { return dataLine; }

private:
    // Set by an "event:heartbeat" line, cleared by the next data line or another event line. It
    // lives as long as the reader, so one reader per reply makes the results independent of how
    // the reply's bytes were cut into reads.
    bool heartbeat = false;
    bool dataLine = false;
};

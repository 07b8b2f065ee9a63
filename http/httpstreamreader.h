#pragma once

#include "http/httplinereader.h"

#include <QtCore/QByteArray>
#include <deque>

/// Cuts what one HTTP reply brings into units, whatever pieces the bytes arrive in: the same bytes
/// give the same units, in one read or in many. Lines go through the event-stream grammar
/// (HttpLineReader), whose heartbeat mark lives as long as the reply. When the reply has ended,
/// the text after the last line end is the last line.
///
/// Every unit is handed over as soon as its line end is there, whatever the reply's type, with one
/// exception: in a single answer (a reply that is not an event stream) the first answer unit,
/// when it is not a "data:" line, may be the whole body. Only the reply's end can tell, so that
/// unit waits until another unit follows or the reply ends; a lone JSON body is then handed over
/// as the reply's final unit even when it ends with a line end. A "data:" line, and every unit
/// after the first, is a line of a stream, served under whatever type.
///
/// A line (its line end aside) may hold at most the unit limit: a longer one, complete or still
/// without its end, makes the reader overflow, and from then on it hands over nothing. So the
/// reader never holds more than the limit and the last piece appended, whatever the reply sends.
///
/// Owned by the handlers of one reply, on the engine's thread.
class HttpStreamReader
{
public:
    struct Unit
    {
        HttpLineReader::Kind kind = HttpLineReader::Kind::Answer;
        QByteArray bytes;
        /// Handed over after the reply had ended.
        bool finished = false;
        /// The line had its line end; false only for the text after the last one.
        bool complete = true;
        /// A single answer's first unit, not a "data:" line: it may be the whole body.
        bool mayBeWholeBody = false;
    };

    /// Whether the reply is a single answer, whose first unit may be its whole body (see above).
    /// Set before the first bytes; later calls with the same value change nothing.
    void setSingleAnswer(bool single) { singleAnswer = single; }
    /// The most bytes a line may hold; 0 (the default) sets no limit.
    void setUnitLimit(qint64 bytes) { unitLimitValue = bytes; }
    qint64 unitLimit() const { return unitLimitValue; }
    /// Bytes of the reply, in the order they came.
    void append(const QByteArray& bytes);
    /// The reply has ended: what is left after the last line end is one more line.
    void finish();
    /// The next unit ready to be handed over; false when there is none (yet).
    bool next(Unit& unit);

    bool hasEnded() const { return ended; }
    /// A line beyond the unit limit came: the reply is to be refused.
    bool hasOverflowed() const { return overflowed; }
    /// Bytes held: the line still waiting for its end, and the units not handed over yet.
    qint64 heldBytes() const;

private:
    /// Turns the next complete line (or, after the end, the rest) into queued units; false when
    /// there is none.
    bool readLine();

    HttpLineReader lines;
    QByteArray buffer;
    int consumed = 0;
    /// Where the search for the next line end goes on: the bytes before it hold none.
    int scanned = 0;
    qint64 unitLimitValue = 0;
    bool overflowed = false;
    std::deque<Unit> ready;
    bool singleAnswer = false;
    /// Answer units read so far.
    qint64 answers = 0;
    bool ended = false;
};

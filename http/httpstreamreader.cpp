#include "http/httpstreamreader.h"

#include <utility>

namespace {

bool isBlank(const QByteArray& bytes, int from, int to)
{
    for (int i = from; i < to; ++i) {
        const char c = bytes[i];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\v' && c != '\f')
            return false;
    }
    return true;
}

// Where the run of empty lines that starts at from ends: after the last line end before the
// first byte that is not white space.
int endOfBlankLines(const QByteArray& bytes, int from)
{
    const char* const data = bytes.constData();
    const int size = bytes.size();
    int lastLineEnd = from - 1;
    for (int i = from; i < size; ++i) {
        const char c = data[i];
        if (c == '\n')
            lastLineEnd = i;
        else if (c != ' ' && c != '\t' && c != '\r' && c != '\v' && c != '\f')
            break;
    }
    return lastLineEnd + 1;
}

} // namespace

void HttpStreamReader::append(const QByteArray& bytes)
{
    if (ended || overflowed || bytes.isEmpty())
        return;
    // What was read already goes; what is left is at most one line without its end.
    if (consumed > 0) {
        buffer.remove(0, consumed);
        scanned -= consumed;
        consumed = 0;
    }
    if (buffer.isEmpty())
        buffer = bytes;
    else
        buffer.append(bytes);
}

void HttpStreamReader::finish()
{
    ended = true;
}

qint64 HttpStreamReader::heldBytes() const
{
    qint64 held = buffer.size() - consumed;
    for (const Unit& unit : ready)
        held += unit.bytes.size();
    return held;
}

bool HttpStreamReader::next(Unit& unit)
{
    for (;;) {
        if (overflowed)
            return false;
        if (!ready.empty()) {
            const bool held = !ended && ready.size() == 1 && ready.front().mayBeWholeBody;
            if (!held) {
                unit = std::move(ready.front());
                ready.pop_front();
                unit.finished = ended;
                return true;
            }
        }
        if (!readLine())
            return false;
    }
}

bool HttpStreamReader::readLine()
{
    if (consumed >= buffer.size())
        return false;
    // A long line arrives in many pieces: each byte is looked at once, not once per piece.
    const int end = buffer.indexOf('\n', qMax(consumed, scanned));
    // The line end does not count, nor its CR, which may come in a piece before its LF.
    const int stop = end >= 0 ? end : buffer.size();
    qint64 length = stop - consumed;
    if (stop > consumed && buffer[stop - 1] == '\r')
        --length;
    if (unitLimitValue > 0 && length > unitLimitValue) {
        overflowed = true;
        ready.clear();
        buffer.clear();
        consumed = 0;
        scanned = 0;
        return false;
    }
    if (end >= 0 && isBlank(buffer, consumed, end)) {
        // Empty lines deliver nothing and leave the heartbeat mark alone: a run of them goes in
        // one step, without a copy, so a flood of them is read as fast as it can come.
        consumed = endOfBlankLines(buffer, end + 1);
        scanned = qMax(scanned, consumed);
        return true;
    }
    QByteArray line;
    if (end >= 0) {
        line = buffer.mid(consumed, end + 1 - consumed);
        consumed = end + 1;
        scanned = consumed;
    } else if (ended) {
        // A last line without a line end is still a line.
        line = buffer.mid(consumed);
        consumed = buffer.size();
        scanned = consumed;
    } else {
        scanned = buffer.size();
        return false;
    }
    Unit unit;
    unit.complete = end >= 0;
    unit.kind = lines.take(line, unit.bytes);
    if (unit.kind == HttpLineReader::Kind::Answer) {
        unit.mayBeWholeBody = singleAnswer && answers == 0 && !lines.lastWasDataLine();
        ++answers;
    }
    if (unit.kind != HttpLineReader::Kind::None)
        ready.push_back(std::move(unit));
    return true;
}

/*
 * Buffers reply bytes, cuts them at '\n' and queues the resulting units. next() reads further
 * lines only while the queue holds nothing it may release, and finish() frees both an unterminated
 * rest and a held answer. Callers therefore drain next() until it returns false, after append()
 * and again after finish().
 */
#include "http/httpstreamreader.h"

#include <utility>

void HttpStreamReader::append(const QByteArray& bytes)
{
    if (ended || bytes.isEmpty())
        return;
    // What was read already goes; what is left is at most one line without its end.
    if (consumed > 0) {
        buffer.remove(0, consumed);
        consumed = 0;
    }
    buffer.append(bytes);
}

void HttpStreamReader::finish()
{
    ended = true;
}

bool HttpStreamReader::next(Unit& unit)
{
    for (;;) {
        if (!ready.empty()) {
            // With the single answer "{}\n", next() returns false until finish(), then yields it
            // with finished set. Should a second answer line arrive first, the queue size becomes
            // 2 and the earlier one goes out.
            const bool held = singleAnswer && !ended && ready.size() == 1
                && ready.front().kind == HttpLineReader::Kind::Answer;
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
    const int end = buffer.indexOf('\n', consumed);
    QByteArray line;
    if (end >= 0) {
        line = buffer.mid(consumed, end + 1 - consumed);
        consumed = end + 1;
    } else if (ended) {
        // A last line without a line end is still a line.
        line = buffer.mid(consumed);
        consumed = buffer.size();
    } else {
        return false;
    }
    Unit unit;
    unit.complete = end >= 0;
    unit.kind = lines.take(line, unit.bytes);
    if (unit.kind != HttpLineReader::Kind::None)
        ready.push_back(std::move(unit));
    return true;
}

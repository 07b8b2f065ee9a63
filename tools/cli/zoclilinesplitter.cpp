/*
 * Cuts fed bytes at each newline and carries the unfinished tail in pending over to the next call.
 */
#include "zoclilinesplitter.h"

#include <cstring>

QList<QByteArray> ZoCliLineSplitter::feed(const char* data, int size)
{
    QList<QByteArray> lines;
    const char* const end = data + size;
    const char* from = data;
    while (from < end) {
        const void* found = std::memchr(from, '\n', static_cast<std::size_t>(end - from));
        if (!found)
            break;
        const char* newline = static_cast<const char*>(found);
        QByteArray line = pending;
        pending.clear();
        line.append(from, static_cast<int>(newline - from));
        // Tested on the joined line, so "ab\r" and "\n" arriving in two pieces still give "ab".
        if (line.endsWith('\r'))
            line.chop(1);
        lines.append(line);
        from = newline + 1;
    }
    pending.append(from, static_cast<int>(end - from));
    return lines;
}

QByteArray ZoCliLineSplitter::takeRest()
{
    QByteArray rest;
    rest.swap(pending);
    return rest;
}

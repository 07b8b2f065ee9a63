#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>

/// Cuts a byte stream into lines as it arrives, in time linear in its length however long a line
/// grows: each piece is searched for line ends only in its own bytes. A line end is "\n" or
/// "\r\n" and is not part of the line.
class ZoCliLineSplitter
{
public:
    /// The lines that piece completes, in order.
    QList<QByteArray> feed(const char* data, int size);
    /// What is left without a line end (the last line of an input that ends without one), which
    /// is then gone from the splitter.
    QByteArray takeRest();
    /// What is waiting for its line end.
    const QByteArray& rest() const { return pending; }

private:
    QByteArray pending;
};

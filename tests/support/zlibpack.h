#pragma once

#include <QtCore/QByteArray>
#include <zlib.h>

namespace zoai::test {

/// plain compressed in one go; windowBits as zlib takes them: 15 + 16 gzip, 15 zlib-wrapped
/// deflate, -15 raw deflate.
inline QByteArray zlibPack(const QByteArray& plain, int windowBits, int level = 9)
{
    z_stream z {};
    deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(int(deflateBound(&z, uLong(plain.size()))) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.constData()));
    z.avail_in = uInt(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(int(z.total_out));
    deflateEnd(&z);
    return out;
}

} // namespace zoai::test

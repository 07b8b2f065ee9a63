/*
 * Produces random AES keys of the three standard sizes, turning any failure of the system source
 * into a false result.
 */
#include "host/zoaesencrypt.h"

#include <cryptopp/osrng.h>

bool ZoAesEncrypt::generateAesKey(QByteArray& out, int length)
{
    out.clear();
    if (length != 16 && length != 24 && length != 32)
        return false;
    try {
        QByteArray bytes(length, '\0');
        // Filling a local buffer keeps partial data out of the result if Crypto++ throws.
        CryptoPP::OS_GenerateRandomBlock(
            false, reinterpret_cast<CryptoPP::byte*>(bytes.data()), static_cast<size_t>(length));
        out = bytes;
        return true;
    } catch (...) {
        return false;
    }
}

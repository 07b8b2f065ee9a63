/*
 * Selects the test or production set anew on each call and turns its two texts into cipher bytes.
 */
#include "security/fixedaeskeymaterial.h"

#include "env/zoaichatutils.h"
#include "host/zodeployment.h"

AesKeyMaterial fixedAesKeyMaterial()
{
    const bool test = isCopilotTest() || isCopilotApiBTest();
    AesKeyMaterial material;
    material.key = QByteArray::fromBase64(ZoDeployment::aesKey(test).toLatin1());
    material.iv = ZoDeployment::aesIv(test).toUtf8();
    return material;
}

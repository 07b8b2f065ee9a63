/*
 * Gives access to the guarded registration object, null once it is destroyed.
 */
#include "push/zoaipushagent.h"

#include "push/zoaipushbizsdk.h"

ZoAiPushBizSdk* ZoAiPushAgent::pushBizSdk() const
{
    return bizSdk.data();
}

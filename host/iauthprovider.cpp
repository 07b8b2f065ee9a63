/*
 * Defining the destructor here gives the interface a single home for its vtable and type
 * information.
 */
#include "host/iauthprovider.h"

IAuthProvider::~IAuthProvider() = default;

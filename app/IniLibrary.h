#pragma once
// SimpleIni as the application uses it. Values stay UTF-8 bytes, so its wide-character
// converters are not needed; Debian's header keeps the template bodies behind SI_IMPLEMENTATION.
#ifndef SI_NO_CONVERSION
#define SI_NO_CONVERSION
#endif
#ifndef SI_IMPLEMENTATION
#define SI_IMPLEMENTATION
#endif
#include <SimpleIni.h>

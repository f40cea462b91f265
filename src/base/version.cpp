// The fixed texts of this build.
#include "base/version.h"

#ifndef QEB_BUILD_DATE
#define QEB_BUILD_DATE "unknown date"
#endif
#ifndef QEB_BUILD_HOST
#define QEB_BUILD_HOST "unknown host"
#endif

const char qeb_edition_text[] = "POSIX edition";
// The numbers are typed by hand, so change them together with QEB_RELEASE, QEB_LEVEL and
// QEB_VARIANT.
const char qeb_id_text[] = "qeb release 15.1 variant 1";
const char qeb_capability_text[] =
    "lzw compression, double buffering, remote devices, raw devices, autoscan";
// sizeof counts the terminating null, so the present 26 characters take 27.
static_assert(sizeof qeb_id_text <= 64, "the id text must fit the archive header field");

// Adjacent literals join at compile time, so both macros must be quoted strings.
const char qeb_config_text[] = "configured " QEB_BUILD_DATE " on " QEB_BUILD_HOST;

// The release of this program.
#pragma once

// Release numbers and revision of this program.
constexpr int QEB_RELEASE = 15;
constexpr int QEB_LEVEL = 1;
constexpr int QEB_VARIANT = 1;

// Fixed texts of this build. The id text is also written into every archive
// header (a 64-byte field: at most 63 characters); the configuration text
// names the build's date and host.
extern const char qeb_edition_text[];
extern const char qeb_id_text[];
extern const char qeb_capability_text[];
extern const char qeb_config_text[];
